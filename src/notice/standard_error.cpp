// Lines to standard error beside the two logs.
#include "notice/standard_error.h"

#include <unistd.h>

#include <atomic>

#include "base/write_all.h"

namespace liftpass::notice {

namespace {
std::atomic<int> destination{STDERR_FILENO};
}  // namespace

void Tell(std::string_view text) { base::WriteAll(destination.load(), text); }

int TellTo(int fd) { return destination.exchange(fd); }

}  // namespace liftpass::notice
