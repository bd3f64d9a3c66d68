#include "http/quoted_text.h"

#include "http/printable.h"
#include "http/utf8.h"

namespace liftpass::http {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          out += "\\x";
          appendHex(out, c, 2);
      }
      ++pos;
      continue;
    }
    const DecodedRune r = DecodeRune(text, pos);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (IsPrintable(r.rune)) {
      out.append(text.data() + pos, r.size);
    } else if (r.rune < 0x10000) {
      out += "\\u";
      appendHex(out, r.rune, 4);
    } else {
      out += "\\U";
      appendHex(out, r.rune, 8);
    }
    pos += r.size;
  }
  out.push_back('"');
}

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace liftpass::http
