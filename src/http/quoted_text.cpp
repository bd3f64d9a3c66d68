/*
 * Quotes text in one pass over its bytes: ASCII is settled byte by byte, and anything from 0x80 up
 * is decoded as UTF-8 first and then kept or escaped.
 */
#include "http/quoted_text.h"

#include "base/text_escape.h"
#include "base/utf8.h"
#include "http/printable.h"

namespace liftpass::http {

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
      // Control bytes and 0x7F land here; one without a letter escape becomes hex, so 0x1B gives
      // \x1b.
      if (const std::string_view letter = ControlLetterEscape(c); !letter.empty()) {
        out += letter;
      } else {
        out += "\\x";
        AppendLowerHex(out, c, 2);
      }
      ++pos;
      continue;
    }
    const DecodedRune r = DecodeRune(text, pos);
    if (!r.valid) {
      out += "\\x";
      AppendLowerHex(out, c, 2);
    } else if (IsPrintable(r.rune)) {
      out.append(text.data() + pos, r.size);
    } else if (r.rune < 0x10000) {
      out += "\\u";
      AppendLowerHex(out, r.rune, 4);
    } else {
      out += "\\U";
      AppendLowerHex(out, r.rune, 8);
    }
    pos += r.size;
  }
  out.push_back('"');
}

std::string Quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes may still make it grow.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text);
  return out;
}

}  // namespace liftpass::http
