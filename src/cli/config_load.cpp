// The configuration load of start and updatedb: read, decode, or end with a fatal line.
#include "cli/config_load.h"

#include <cstddef>
#include <string>

#include "cli/bounded_read.h"
#include "log/process_log.h"
#include "notice/catalogue.h"

namespace liftpass::cli {

namespace {

// Far beyond any real configuration, and small enough that a source that never ends
// (/dev/zero, a pipe whose writer keeps writing) is stopped long before memory runs out.
constexpr std::size_t kConfigSizeLimit = std::size_t{64} << 20;

}  // namespace

config::ConfigReading ReadServerConfig(std::string_view path) {
  config::ConfigReading out;
  const base::Result<std::string> bytes = ReadFileUpTo(std::string(path), kConfigSizeLimit);
  if (bytes.err) {
    out.readErr = bytes.err;
    return out;
  }
  config::DecodedConfig decoded = config::DecodeServerConfig(bytes.value);
  if (decoded.err) {
    out.parseErr = decoded.err;
    return out;
  }
  out.parseErr = config::CheckServerConfig(decoded.value);
  if (!out.parseErr) out.config = std::move(decoded.value);
  return out;
}

config::ServerConfig LoadServerConfig(std::string_view path) {
  log::Println(notice::kReadingConfig.text, path);
  config::ConfigReading read = ReadServerConfig(path);
  if (read.readErr) log::Fatalf(notice::kConfigReadFailed.text, read.readErr);
  if (read.parseErr) log::Fatalf(notice::kConfigParseFailed.text, read.parseErr);
  return std::move(read.config);
}

}  // namespace liftpass::cli
