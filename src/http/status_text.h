#pragma once

#include <string>
#include <string_view>

namespace liftpass::http {

// The reason phrase of an HTTP status ("Not Found"), or "status code N" for a code
// without one.
std::string StatusText(int status);

// The reason phrase of a registered status, "" for any other code.
std::string_view KnownStatusText(int status);

}  // namespace liftpass::http
