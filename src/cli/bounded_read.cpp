// Whole-file reads with an upper bound on what they take into memory.
#include "cli/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/reason_text.h"

namespace liftpass::cli {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kChunk = 64 * 1024;

std::string sizeText(std::size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

base::Error tooLong(const std::string& path, std::size_t limit) {
  return base::Error::New("read " + path + ": longer than " + sizeText(limit));
}

}  // namespace

base::Result<std::string> ReadFileUpTo(const std::string& path, std::size_t limit) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Error::New(base::SystemErrorText("open", path, errno))};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file says its size: refuse a large one without reading it, and take a
    // small one in a single allocation. The loop below still holds to the limit
    // should the file grow meanwhile.
    if (static_cast<std::size_t>(st.st_size) > limit) {
      ::close(fd);
      return {{}, tooLong(path, limit)};
    }
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  for (;;) {
    // One byte beyond the limit tells a source of exactly `limit` bytes from a longer one.
    const std::size_t want = std::min(kChunk, limit + 1 - out.size());
    const std::size_t have = out.size();
    out.resize(have + want);
    const ssize_t n = ::read(fd, out.data() + have, want);
    out.resize(have + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;  // e.g. EISDIR: a directory opens fine but cannot be read
      ::close(fd);
      return {{}, base::Error::New(base::SystemErrorText("read", path, err))};
    }
    if (n == 0) break;
    if (out.size() > limit) {
      ::close(fd);
      return {{}, tooLong(path, limit)};
    }
  }
  ::close(fd);
  return {std::move(out), base::Error()};
}

}  // namespace liftpass::cli
