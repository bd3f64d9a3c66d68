// Recovery from a failing handler: the report on standard error and the 500 reply.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/engine.h"

namespace liftpass::http {

// The report of a failed handler: two line breaks, ESC[31m, "[Recovery] " and the
// date and time, the failure's text, the stack trace, ESC[0m and a line break. No
// request headers: they may carry credentials.
std::string FormatRecoveryReport(const std::tm& when, std::string_view failure,
                                 std::string_view stackTrace);

// The recovery hook: an exception escaping the rest of the chain is reported on
// standard error, the status becomes 500 with an empty body unless the handler
// already replied, and the rest of the chain is skipped. The report's stack trace
// is the one of the throw (headed "raised at:"); for an exception that is not a
// std::exception, or one raised on another thread, it is where the hook caught it
// (headed "caught at:").
Hook Recovery();
// As Recovery(), reporting to `fd` (for tests).
Hook Recovery(int fd);

}  // namespace liftpass::http
