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

config::ServerConfig LoadServerConfig(std::string_view path) {
  log::Println(notice::kReadingConfig.text, path);
  const base::Result<std::string> bytes = ReadFileUpTo(std::string(path), kConfigSizeLimit);
  if (bytes.err) log::Fatalf(notice::kConfigReadFailed.text, bytes.err);
  config::DecodedConfig decoded = config::DecodeServerConfig(bytes.value);
  if (decoded.err) log::Fatalf(notice::kConfigParseFailed.text, decoded.err);
  if (base::Error err = config::CheckServerConfig(decoded.value))
    log::Fatalf(notice::kConfigParseFailed.text, err);
  return decoded.value;
}

}  // namespace liftpass::cli
