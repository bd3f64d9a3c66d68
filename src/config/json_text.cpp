// Small pieces of JSON text handling for the configuration decoder.
#include "config/json_text.h"

#include "base/text_escape.h"
#include "base/utf8.h"

namespace liftpass::config {

namespace {

// Reads "\uXXXX" at `pos` (pointing at the backslash); -1 when not such an escape.
long readU4(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = base::HexDigitValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isSurrogate(long cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// The byte that a one-letter escape stands for; 0 when the letter is not one of them.
char simpleEscape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

std::string DecodeJsonStringBody(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      if (const char plain = simpleEscape(e)) {
        out += plain;
        i += 2;
        continue;
      }
      if (e == 'u') {
        long cp = readU4(s, i);
        if (cp < 0) {  // cannot happen on checked input; keep the byte rather than guess
          out += static_cast<char>(c);
          ++i;
          continue;
        }
        i += 6;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          long low = readU4(s, i);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            base::AppendRune(
                out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
            i += 6;
            continue;
          }
        }
        base::AppendRune(out, isSurrogate(cp) ? base::kReplacementRune : static_cast<char32_t>(cp));
        continue;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      base::AppendRune(out, base::kReplacementRune);
    }
    i += r.size;
  }
  return out;
}

std::string DescribeJsonByte(unsigned char c) {
  std::string out = "'";
  if (c == '\'') {
    out += "\\'";
  } else if (const std::string_view letter = base::ControlLetterEscape(c); !letter.empty()) {
    out += letter;
  } else if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    base::AppendLowerHex(out, c, 2);
  } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
    out += "\\u";
    base::AppendLowerHex(out, c, 4);
  } else {
    base::AppendRune(out, c);
  }
  out += '\'';
  return out;
}

}  // namespace liftpass::config
