#pragma once

#include <ctime>
#include <string_view>

namespace liftpass::http {

// The IMF-fixdate of `when` (UTC), e.g. "Fri, 17 Jan 2025 09:15:30 GMT".
std::string_view FormatHttpDate(std::time_t when, char (&buffer)[32]);

// The Date header value for now. Rebuilt at most once per second per thread; the
// view stays valid until the next call on the same thread.
std::string_view CurrentHttpDate();

}  // namespace liftpass::http
