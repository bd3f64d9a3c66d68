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

}  // namespace liftpass::http
