// The trailing-slash redirect and the lexical path cleaning it uses.
#pragma once

#include <string>
#include <string_view>

namespace liftpass::http {

// What a trailing-slash redirect answers.
struct TrailingSlashRedirect {
  std::string location;  // the Location header
  std::string body;      // <a href="location">Moved Permanently</a>.\n\n
};

// Builds the redirect for a GET whose decoded `path` differs from a route by one
// trailing slash. A non-empty X-Forwarded-Prefix (`forwardedPrefix`, "" when absent)
// is cleaned, stripped to letters, digits, "/" and "-", has its repeated slashes
// collapsed and goes in front; then the trailing slash is removed (or added when the
// path has none), the path is cleaned once more (keeping a trailing slash), the raw
// query is appended and non-ASCII bytes become %XX. The body links the Location.
TrailingSlashRedirect MakeTrailingSlashRedirect(std::string_view path, std::string_view rawQuery,
                                                std::string_view forwardedPrefix);

// Escapes & < > " ' for use inside an HTML attribute.
std::string HtmlEscape(std::string_view text);

// The shortest path equivalent to `path` by pure text processing: repeated slashes
// collapsed, "." segments removed, ".." segments removed with the segment before
// them ("/.." at the root stays "/"), no trailing slash except for the root; an
// empty result is ".".
std::string CleanPath(std::string_view path);

}  // namespace liftpass::http
