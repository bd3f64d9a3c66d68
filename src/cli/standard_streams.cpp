// Keeping descriptors 0 to 2 open, and broken pipes from ending the service.
#include "cli/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/reason_text.h"

namespace liftpass::cli {

base::Error EnsureStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Every lower descriptor is open by now, so the lowest free number open() hands
    // out is `fd` itself.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return base::Error::New(base::SystemErrorText("open", "/dev/null", errno));
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return base::Error();
}

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace liftpass::cli
