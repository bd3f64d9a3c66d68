#include "config/json_text.h"

#include <cstdio>

namespace liftpass {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads "\uXXXX" at `pos` (pointing at the backslash); -1 when not such an escape.
long readU4(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int h = hexValue(s[i]);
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

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || isSurrogate(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t ReadUtf8(std::string_view s, std::size_t pos, std::size_t& width) {
  width = 1;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = at(pos);
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kReplacement;
  }
  if (pos + need >= s.size()) return kReplacement;  // truncated sequence
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = at(pos + i);
    if ((b & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, encoded surrogates and code points past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || isSurrogate(cp)) return kReplacement;
  width = need + 1;
  return cp;
}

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
            AppendUtf8(out,
                       static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00)));
            i += 6;
            continue;
          }
        }
        AppendUtf8(out, isSurrogate(cp) ? kReplacement : static_cast<char32_t>(cp));
        continue;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t width;
    char32_t cp = ReadUtf8(s, i, width);
    if (cp == kReplacement && width == 1) {
      AppendUtf8(out, kReplacement);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

std::string QuoteJsonString(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t width;
    char32_t cp = ReadUtf8(s, i, width);
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (cp == kReplacement && width == 1) {
      out += "\\ufffd";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string DescribeJsonByte(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\'':
      out += "\\'";
      break;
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
    default: {
      char buf[8];
      if (c < 0x20 || c == 0x7F) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else if ((c >= 0x80 && c <= 0xA0) || c == 0xAD) {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        AppendUtf8(out, c);
      }
    }
  }
  out += '\'';
  return out;
}

}  // namespace liftpass
