// Recovery from a failing handler: the report on standard error and the 500 reply.
#pragma once

#include "http/engine.h"

namespace liftpass::http {

// The recovery hook: an exception escaping the rest of the chain is reported on
// standard error (two line breaks, ESC[31m, "[Recovery] ", the date and time, the
// failure's text, the stack trace, ESC[0m and a line break; no request headers, as
// they may carry credentials), the status becomes 500 with an empty body unless the handler
// already replied, and the rest of the chain is skipped. The report's stack trace
// is the one of the throw (headed "raised at:"); for an exception that is not a
// std::exception, or one raised on another thread, it is where the hook caught it
// (headed "caught at:").
Hook Recovery();
// As Recovery(), reporting to `fd` (for tests).
Hook Recovery(int fd);

}  // namespace liftpass::http
