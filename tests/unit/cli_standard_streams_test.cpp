// Descriptors 0 to 2 kept open, and broken pipes that no longer end the process.
// Each case runs in a child process of its own, since it changes process-wide state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "cli/standard_streams.h"

namespace liftpass::cli {
namespace {

bool isDevNull(int fd) {
  struct stat got {
  }, null{};
  return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
         got.st_rdev == null.st_rdev;
}

// Closes `closed`, runs EnsureStandardStreams and exits 0 only if every closed
// descriptor now holds /dev/null, the open ones are untouched and the next file
// opened gets a number above 2.
[[noreturn]] void ensureWith(std::initializer_list<int> closed) {
  struct stat before[3]{};
  for (int fd = 0; fd <= 2; ++fd) ::fstat(fd, &before[fd]);
  for (int fd : closed) ::close(fd);
  if (EnsureStandardStreams()) ::_exit(2);
  for (int fd = 0; fd <= 2; ++fd) {
    bool wasClosed = false;
    for (int c : closed) wasClosed = wasClosed || c == fd;
    struct stat now {};
    if (::fstat(fd, &now) != 0) ::_exit(3);
    if (wasClosed && !isDevNull(fd)) ::_exit(4);
    if (!wasClosed && (now.st_ino != before[fd].st_ino || now.st_dev != before[fd].st_dev))
      ::_exit(5);
  }
  const int next = ::open("/dev/null", O_RDONLY);
  ::_exit(next > 2 ? 0 : 6);
}

TEST(EnsureStandardStreamsDeathTest, OpensDevNullOnEveryClosedOne) {
  for (const auto& closed : {std::initializer_list<int>{}, {0}, {1}, {2}, {0, 2}, {0, 1, 2}}) {
    EXPECT_EXIT(ensureWith(closed), testing::ExitedWithCode(0), "");
  }
}

// Writes to a pipe whose read end is closed; exits 0 if the write failed with EPIPE.
[[noreturn]] void writeToGonePipe(bool ignore) {
  std::signal(SIGPIPE, SIG_DFL);  // whatever the test runner left us
  int fds[2];
  if (::pipe(fds) != 0) ::_exit(2);
  ::close(fds[0]);
  if (ignore) IgnoreBrokenPipe();
  const ssize_t n = ::write(fds[1], "x", 1);
  ::_exit(n < 0 && errno == EPIPE ? 0 : 3);
}

TEST(IgnoreBrokenPipeDeathTest, WritesFailWithEpipeInsteadOfEndingTheProcess) {
  EXPECT_EXIT(writeToGonePipe(true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(writeToGonePipe(false), testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
}  // namespace liftpass::cli
