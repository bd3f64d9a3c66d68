// Reading a request target: its decoded path, its raw query, and values from the query.
#pragma once

#include <string>
#include <string_view>

namespace liftpass::http {

// The parts of a request target that routing and handlers use.
struct RequestTarget {
  std::string path;           // percent-decoded
  std::string_view rawQuery;  // after the first "?", as received
};

// Reads an origin-form ("/a?b"), absolute-form ("http://host/a?b") or "*" target.
// Returns false for any other form and for a path with a "%" that does not start a
// two-digit hexadecimal escape; such a request is malformed.
bool ParseRequestTarget(std::string_view target, RequestTarget& out);

// The value of the first valid piece named `name` in a raw query string, or "" when
// there is none. The query is split at every "&"; empty pieces and pieces holding a
// ";" are ignored; a piece is split at its first "=" (no "=": empty value); name and
// value are decoded as query components ("+" is a blank, %XX a byte) and a piece
// with any other "%" is ignored. Names compare exactly, after decoding.
std::string QueryValue(std::string_view rawQuery, std::string_view name);

// Decodes %XX escapes of `text` into `out` (replacing its content); with
// `plusIsSpace`, as in a query component, "+" becomes a blank. Returns false when a
// "%" is not followed by two hexadecimal digits; `out` is then unspecified.
bool Unescape(std::string_view text, bool plusIsSpace, std::string& out);

}  // namespace liftpass::http
