// JSON string literals as the program writes them.
#include "base/json_quote.h"

#include "base/text_escape.h"
#include "base/utf8.h"

namespace liftpass::base {

namespace {

bool needsEscape(unsigned char c) {
  // Bytes from 0x80 up end the plain run because they must be decoded first, not because they are
  // all escaped. 0x7F counts as plain.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

}  // namespace

void AppendJsonQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the run of plain bytes in one go.
    std::size_t plain = pos;
    while (plain < text.size() && !needsEscape(static_cast<unsigned char>(text[plain]))) ++plain;
    out.append(text.data() + pos, plain - pos);
    pos = plain;
    if (pos >= text.size()) break;

    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          out += "\\u00";
          AppendLowerHex(out, c, 2);
      }
      ++pos;
      continue;
    }
    const DecodedRune r = DecodeRune(text, pos);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028) {
      out += "\\u2028";
    } else if (r.rune == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(text.data() + pos, r.size);
    }
    // Invalid input also moves on by the decoder's size, so the loop relies on that size never
    // being 0.
    pos += r.size;
  }
  out.push_back('"');
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonQuoted(out, text);
  return out;
}

}  // namespace liftpass::base
