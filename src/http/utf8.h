#pragma once

#include <cstddef>
#include <string_view>

namespace liftpass::http {

// One step of UTF-8 decoding.
struct DecodedRune {
  char32_t rune;     // the code point; meaningless when !valid
  std::size_t size;  // bytes consumed: 1 to 4; always 1 for an invalid byte
  bool valid;
};

// Decodes the code point starting at text[pos] (pos < text.size()). Overlong forms,
// surrogates and values above U+10FFFF are invalid; an invalid sequence consumes
// exactly one byte so that every bad byte can be reported on its own.
DecodedRune DecodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t rune);

}  // namespace liftpass::http
