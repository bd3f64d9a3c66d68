// Where and as whom the database layer connects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace liftpass::db {

// The time zone of every session: sent at start-up, shown in the connection string.
inline constexpr std::string_view kSessionTimeZone = "Asia/Shanghai";

// Where and as whom to connect: the five database settings of the configuration, then
// the optional ones, each off when empty or 0.
struct Settings {
  std::string host;  // a host name, an address, a comma-separated list, or a socket directory
  std::int64_t port = 0;
  std::string user;
  std::string password;
  std::string dbname;
  // TLS: libpq's sslmode ("" keeps TLS off: sslmode=disable) and the certificate files
  // it uses ("" leaves libpq's own default).
  // (Initialised here so that the five-setting aggregate form stays warning-free.)
  std::string sslmode{};
  std::string sslrootcert{};
  std::string sslcert{};
  std::string sslkey{};
  // The longest one exchange with the server may take: opening a connection to one
  // address, the reuse test, a statement. 0 or less: no limit (the configuration's load
  // refuses a negative db_timeout_seconds, so none gets here from the file).
  std::int64_t timeoutSeconds = 0;
  // libpq's target_session_attrs (any, read-write, read-only, primary, standby,
  // prefer-standby); "" leaves it to PGTARGETSESSIONATTRS.
  std::string targetSessionAttrs{};
};

}  // namespace liftpass::db
