#include "cli/config_load.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/output.h"
#include "log/process_log.h"

namespace liftpass {

namespace {

// Reads a whole file. On failure returns the system's error text for the step that failed.
Error readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::New(SystemErrorText("open", path, errno));
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;  // e.g. EISDIR: a directory opens fine but cannot be read
      ::close(fd);
      return Error::New(SystemErrorText("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Error();
}

}  // namespace

ServerConfig LoadServerConfig(std::string_view path) {
  plog::Println("读取配置文件：", path);
  std::string bytes;
  if (Error e = readWholeFile(std::string(path), bytes)) plog::Fatalf("读取配置文件失败: %s", e);
  DecodedConfig decoded = DecodeServerConfig(bytes);
  if (decoded.err) plog::Fatalf("解析配置文件失败: %s", decoded.err);
  return decoded.config;
}

}  // namespace liftpass
