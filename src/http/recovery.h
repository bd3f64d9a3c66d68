#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "http/context.h"

namespace liftpass::http {

// The report of a failed handler: two line breaks, ESC[31m, "[Recovery] " and the
// date and time, the failure's text, the stack trace, ESC[0m and a line break. No
// request headers: they may carry credentials.
std::string FormatRecoveryReport(const std::tm& when, std::string_view failure,
                                 std::string_view stackTrace);

// The current call stack, one frame a line.
std::string CurrentStackTrace();

// The recovery hook: an exception escaping the rest of the chain is reported on
// standard error, the status becomes 500 with an empty body unless the handler
// already replied, and the rest of the chain is skipped.
Hook Recovery();
// As Recovery(), reporting to `fd` (for tests).
Hook Recovery(int fd);

}  // namespace liftpass::http
