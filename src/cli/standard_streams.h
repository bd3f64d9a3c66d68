// The process's standard streams: kept open, and a reader that goes away costs only output.
#pragma once

// The process's standard streams: safe to use from the first line of the program on,
// and under `start` a reader that goes away costs only the output, not the service.

#include "base/error.h"

namespace liftpass::cli {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that no file,
// socket or internal descriptor opened later takes one of those numbers and receives
// what is meant for a standard stream. Fails only if /dev/null cannot be opened.
base::Error EnsureStandardStreams();

// From now on a write to a pipe or socket whose reader has gone fails with EPIPE
// instead of ending the process with SIGPIPE.
void IgnoreBrokenPipe();

}  // namespace liftpass::cli
