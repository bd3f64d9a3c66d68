// UTF-8 decoding and encoding, one code point at a time.
#include "base/utf8.h"

namespace liftpass::base {

// The lead byte fixes the length, the first payload bits and the range allowed for the second
// byte. That range check alone rules out overlong forms, surrogates and values past U+10FFFF, so
// the finished rune needs no test.
DecodedRune DecodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = byte(0);
  const DecodedRune bad{kReplacementRune, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  if (b0 < 0xC2 || b0 > 0xF4) return bad;  // continuation, overlong lead or out of range

  std::size_t size;
  char32_t rune;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 < 0xE0) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 < 0xF0) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  }
  // Must come before byte(1) and the loop below, because indexing a string_view does not check
  // bounds.
  if (left < size) {
    // A truncated sequence is still one bad byte, whatever follows.
    return bad;
  }
  const unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return bad;
  // Each continuation byte adds six low bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  rune = (rune << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const unsigned char b = byte(i);
    if (b < 0x80 || b > 0xBF) return bad;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size, true};
}

void AppendRune(std::string& out, char32_t rune) {
  // Replaced before the length is chosen, so a bad value takes the three-byte branch and comes out
  // as EF BF BD.
  if (rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementRune;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    // The top three bits go in the lead byte, then six per byte: U+1F600 becomes F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

}  // namespace liftpass::base
