#include "http/redirect.h"

#include <optional>

#include "http/clean_path.h"
#include "http/url_escape.h"

namespace liftpass::http {

namespace {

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
  r.location = HexEscapeNonAscii(url);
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

}  // namespace liftpass::http
