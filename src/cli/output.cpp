#include "cli/output.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace liftpass {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string SystemErrorText(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string reason = strerror_r(errnum, buf, sizeof buf);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += reason;
  return out;
}

}  // namespace liftpass
