// Pieces of backslash quoting shared by the JSON texts, the access log and configuration errors.
#include "base/text_escape.h"

namespace liftpass::base {

// The views returned refer to string literals, so they stay valid for the life of the process.
std::string_view ControlLetterEscape(unsigned char byte) {
  switch (byte) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return "\\v";
    default:
      return {};
  }
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendLowerHex(std::string& out, std::uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest digit asked for: 0x3C with 2 digits shifts by 4 for `3`, then by 0 for
  // `c`. `digits` must not exceed 8, the width of the value.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

std::string EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // `c` is unsigned so that UTF-8 bytes compare as 0x80 and above and pass; a signed char would
    // make them negative.
    if ((c >= 0x20 && c != 0x7F) || c == '\t') {
      out.push_back(ch);
    } else if (c == '\r' || c == '\n') {
      out += ControlLetterEscape(c);
    } else {
      out += "\\x";
      AppendLowerHex(out, c, 2);
    }
  }
  return out;
}

}  // namespace liftpass::base
