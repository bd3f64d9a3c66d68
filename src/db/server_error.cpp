/*
 * Splits the first line of libpq's verbose error text into severity, code and message, and joins
 * such parts into one line of text; the two functions share no state.
 */
#include "db/server_error.h"

#include <cctype>

namespace liftpass::db {

std::string ServerErrorText(const ServerError& error) {
  return error.severity + ": " + error.message + " (SQLSTATE " + error.code + ")";
}

std::optional<ServerError> ParseVerboseServerError(std::string_view line) {
  line = line.substr(0, line.find('\n'));
  // libpq separates the severity with two blanks, the code with one.
  const std::size_t sevEnd = line.find(":  ");
  if (sevEnd == std::string_view::npos || sevEnd == 0) return std::nullopt;
  const std::string_view severity = line.substr(0, sevEnd);
  // One character other than a capital rejects the line, so ordinary prose before a colon is not
  // taken for a severity.
  for (char c : severity) {
    if (!std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string_view rest = line.substr(sevEnd + 3);
  constexpr std::size_t kCodeLength = 5;
  // The length is tested first because substr throws when it starts past the end.
  if (rest.size() < kCodeLength + 2 || rest.substr(kCodeLength, 2) != ": ") return std::nullopt;
  const std::string_view code = rest.substr(0, kCodeLength);
  for (char c : code) {
    if (!std::isdigit(static_cast<unsigned char>(c)) &&
        !std::isupper(static_cast<unsigned char>(c))) {
      return std::nullopt;
    }
  }
  return ServerError{std::string(severity), std::string(code),
                     std::string(rest.substr(kCodeLength + 2))};
}

}  // namespace liftpass::db
