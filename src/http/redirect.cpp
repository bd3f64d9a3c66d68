// The trailing-slash redirect and the lexical path cleaning it uses.
#include "http/redirect.h"

#include <optional>

namespace liftpass::http {

namespace {

// Writes every byte at or above 0x80 as %XX (upper-case hex); the rest unchanged.
std::string hexEscapeNonAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

bool isPrefixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '-';
}

// The X-Forwarded-Prefix value made safe, or nothing when it cleans to ".".
std::optional<std::string> safePrefix(std::string_view header) {
  std::string cleaned = CleanPath(header);
  if (cleaned == ".") return std::nullopt;
  std::string out;
  out.reserve(cleaned.size());
  for (const char c : cleaned) {
    if (!isPrefixChar(c)) continue;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

TrailingSlashRedirect MakeTrailingSlashRedirect(std::string_view path, std::string_view rawQuery,
                                                std::string_view forwardedPrefix) {
  std::string p(path);
  if (const std::optional<std::string> prefix = safePrefix(forwardedPrefix)) {
    p = *prefix + "/" + p;
  }
  if (p.size() > 1 && p.back() == '/') {
    p.pop_back();
  } else {
    p.push_back('/');
  }
  // Cleaned as a path, so that no prefix can turn the location into "//host"; a
  // trailing slash stays.
  std::string url = CleanPath(p);
  if (p.back() == '/' && url.back() != '/') url.push_back('/');
  if (!rawQuery.empty()) {
    url.push_back('?');
    url.append(rawQuery);
  }
  TrailingSlashRedirect r;
  r.location = hexEscapeNonAscii(url);
  r.body = "<a href=\"" + HtmlEscape(r.location) + "\">Moved Permanently</a>.\n\n";
  return r;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where a ".." may stop backing up: after the root or after a kept "..".
  std::size_t dotdotFloor = out.size();
  std::size_t i = rooted ? 1 : 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
    } else if (path[i] == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      ++i;
    } else if (path[i] == '.' && path[i + 1] == '.' &&
               (i + 2 == path.size() || path[i + 2] == '/')) {
      i += 2;
      if (out.size() > dotdotFloor) {
        // Back up to the previous slash.
        std::size_t w = out.size() - 1;
        while (w > dotdotFloor && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdotFloor = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (i < path.size() && path[i] != '/') out.push_back(path[i++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace liftpass::http
