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

// Cleans the path part of a same-site location, keeping a trailing slash; a location
// relative to nothing is taken relative to the directory of `base`.
std::string cleanLocation(std::string url, std::string_view base) {
  // "//name..." names another host: such a location is passed on as it stands.
  if (url.size() > 2 && url[0] == '/' && url[1] == '/' && url[2] != '/' && url[2] != '?') {
    return url;
  }
  if (url.empty() || url[0] != '/') {
    std::string_view oldPath = base.empty() ? std::string_view("/") : base;
    const std::size_t slash = oldPath.rfind('/');
    std::string_view dir =
        slash == std::string_view::npos ? std::string_view() : oldPath.substr(0, slash + 1);
    url = std::string(dir) + url;
  }
  std::string query;
  if (const std::size_t q = url.find('?'); q != std::string::npos) {
    query = url.substr(q);
    url.resize(q);
  }
  const bool trailing = !url.empty() && url.back() == '/';
  std::string cleaned = CleanPath(url);
  if (trailing && cleaned.back() != '/') cleaned.push_back('/');
  return cleaned + query;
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
  std::string url = p;
  if (!rawQuery.empty()) {
    url.push_back('?');
    url.append(rawQuery);
  }
  url = cleanLocation(std::move(url), p);
  TrailingSlashRedirect r;
  r.location = HexEscapeNonAscii(url);
  r.body = "<a href=\"" + HtmlEscape(url) + "\">Moved Permanently</a>.\n\n";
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
