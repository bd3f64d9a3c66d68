// UTF-8 decoding and encoding, one code point at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace liftpass::base {

// The code point that stands in for bytes that are not valid UTF-8.
inline constexpr char32_t kReplacementRune = 0xFFFD;

// One step of UTF-8 decoding.
struct DecodedRune {
  char32_t rune;     // the code point; kReplacementRune when !valid
  std::size_t size;  // bytes consumed: 1 to 4; always 1 for an invalid byte
  bool valid;
};

// Decodes the code point starting at text[pos] (pos < text.size()). Overlong forms,
// surrogates and values above U+10FFFF are invalid; an invalid or truncated sequence
// consumes exactly one byte, so that every bad byte can be dealt with on its own.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point; a surrogate or a value above U+10FFFF is
// written as U+FFFD.
void AppendRune(std::string& out, char32_t rune);

}  // namespace liftpass::base
