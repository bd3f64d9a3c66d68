// Reading a request target: its decoded path, its raw query, and values from the query.
#include "http/request_target.h"

#include "base/text_escape.h"

namespace liftpass::http {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Length of "scheme://authority" at the start of an absolute-form target, or 0.
std::size_t absolutePrefix(std::string_view target) {
  std::size_t i = 0;
  while (i < target.size() && isSchemeChar(target[i], i == 0)) ++i;
  // At least one scheme character must come before "://"; near the end of the target substr
  // returns fewer than three characters, which compare unequal.
  if (i == 0 || target.substr(i, 3) != "://") return 0;
  const std::size_t end = target.find_first_of("/?", i + 3);
  return end == std::string_view::npos ? target.size() : end;
}

}  // namespace

bool ParseRequestTarget(std::string_view target, RequestTarget& out) {
  // rawQuery is a view into the target's bytes and must not outlive them; it is reset here so that
  // a reused `out` keeps no earlier query.
  out.rawQuery = {};
  if (target == "*") {
    out.path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty() || rest[0] != '/') {
    const std::size_t prefix = absolutePrefix(rest);
    if (prefix == 0) return false;
    rest.remove_prefix(prefix);
  }
  std::string_view rawPath = rest;
  // Split before decoding, so an escaped "%3F" stays part of the path.
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    out.rawQuery = rest.substr(q + 1);
  }
  return Unescape(rawPath, false, out.path);
}

std::string QueryValue(std::string_view rawQuery, std::string_view name) {
  std::string key;
  std::string value;
  while (!rawQuery.empty()) {
    std::string_view piece;
    const std::size_t amp = rawQuery.find('&');
    if (amp == std::string_view::npos) {
      piece = rawQuery;
      rawQuery = {};
    } else {
      piece = rawQuery.substr(0, amp);
      rawQuery.remove_prefix(amp + 1);
    }
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    std::string_view rawKey = piece;
    std::string_view rawValue;
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      rawKey = piece.substr(0, eq);
      rawValue = piece.substr(eq + 1);
    }
    if (!Unescape(rawKey, true, key) || key != name) continue;
    // A value that fails to decode does not end the search: "a=%zz&a=1" gives "1" for "a".
    if (!Unescape(rawValue, true, value)) continue;
    return value;
  }
  return {};
}

bool Unescape(std::string_view text, bool plusIsSpace, std::string& out) {
  // Cleared before `text` is read, so `text` must not point into `out`.
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (text.size() - i < 3) return false;  // fewer than two characters follow
      const int hi = base::HexDigitValue(text[i + 1]);
      const int lo = base::HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not scanned again, so "%2541" becomes
      // "%41", not "A".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace liftpass::http
