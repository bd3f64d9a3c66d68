/*
 * Finds one parameter by consuming the raw query from the front, decoding piece by piece and
 * stopping at the first usable match, with no table built.
 */
#include "http/query_string.h"

#include "http/url_escape.h"

namespace liftpass::http {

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
    // Skipping is enough here, since rawQuery has already moved past this piece.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;

    std::string_view rawKey = piece;
    std::string_view rawValue;
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      rawKey = piece.substr(0, eq);
      rawValue = piece.substr(eq + 1);
    }
    if (!Unescape(rawKey, true, key) || key != name) continue;
    // A bad value does not end the search: for "a", "a=%zz&a=1" gives "1".
    if (!Unescape(rawValue, true, value)) continue;
    return value;
  }
  return {};
}

}  // namespace liftpass::http
