#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace liftpass::db {

// An error reported by the server: severity, SQLSTATE code and primary message.
struct ServerError {
  std::string severity;
  std::string code;
  std::string message;
};

// The text form of a server error: "SEVERITY: message (SQLSTATE code)".
std::string ServerErrorText(const ServerError& error);

// Reads the first line of libpq's verbose form of a server error,
// "FATAL:  28P01: password authentication failed ...". Anything else is not one.
std::optional<ServerError> ParseVerboseServerError(std::string_view line);

}  // namespace liftpass::db
