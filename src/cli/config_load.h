// The configuration load of start and updatedb: read, decode, or end with a fatal line.
#pragma once

#include <string_view>

#include "config/server_config.h"

namespace liftpass::cli {

// Logs the path, reads the whole file and decodes it. On a read or decode failure,
// or a value the program cannot use (a negative time-out), writes the fatal log line
// and ends the process with status 1.
config::ServerConfig LoadServerConfig(std::string_view path);

// The same reading without the path line and without ending the process: the record, or
// the error of the read or of the decoding and its check.
config::ConfigReading ReadServerConfig(std::string_view path);

}  // namespace liftpass::cli
