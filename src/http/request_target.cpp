#include "http/request_target.h"

#include "http/url_escape.h"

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
  if (i == 0 || target.substr(i, 3) != "://") return 0;
  const std::size_t end = target.find_first_of("/?", i + 3);
  return end == std::string_view::npos ? target.size() : end;
}

}  // namespace

bool ParseRequestTarget(std::string_view target, RequestTarget& out) {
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
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    out.rawQuery = rest.substr(q + 1);
  }
  return Unescape(rawPath, false, out.path);
}

}  // namespace liftpass::http
