// The configuration keys and the members of ServerConfig they fill.
#include "config/server_config_fields.h"

#include <string>

namespace liftpass::config {

namespace {

constexpr ConfigField text(std::string_view key, std::string ServerConfig::*member) {
  return {key, FieldKind::kText, member, nullptr, false};
}
constexpr ConfigField number(std::string_view key, std::int64_t ServerConfig::*member) {
  return {key, FieldKind::kInt64, nullptr, member, false};
}
// A length of time in whole seconds; 0 means none.
constexpr ConfigField seconds(std::string_view key, std::int64_t ServerConfig::*member) {
  return {key, FieldKind::kInt64, nullptr, member, true};
}

constexpr ConfigField kFields[] = {
    text("db_addr", &ServerConfig::DBServerAddr),
    number("db_port", &ServerConfig::DBServerPort),
    text("db_username", &ServerConfig::DBServerUser),
    text("db_password", &ServerConfig::DBServerPass),
    text("db_name", &ServerConfig::DBName),
    text("listen_addr", &ServerConfig::ListenAddr),
    text("log_path", &ServerConfig::LogPath),
    // Optional keys.
    text("admin_addr", &ServerConfig::AdminAddr),
    seconds("header_timeout_seconds", &ServerConfig::HeaderTimeoutSeconds),
    seconds("idle_timeout_seconds", &ServerConfig::IdleTimeoutSeconds),
    seconds("body_timeout_seconds", &ServerConfig::BodyTimeoutSeconds),
    text("db_sslmode", &ServerConfig::DBSSLMode),
    text("db_sslrootcert", &ServerConfig::DBSSLRootCert),
    text("db_sslcert", &ServerConfig::DBSSLCert),
    text("db_sslkey", &ServerConfig::DBSSLKey),
    seconds("db_timeout_seconds", &ServerConfig::DBTimeoutSeconds),
    seconds("shutdown_grace_seconds", &ServerConfig::ShutdownGraceSeconds),
};

}  // namespace

std::span<const ConfigField> ServerConfigFields() { return kFields; }

base::Error CheckServerConfig(const ServerConfig& config) {
  for (const ConfigField& f : kFields) {
    if (f.notNegative && config.*f.number < 0) {
      return base::Error::New(std::string(f.key) + " is " + std::to_string(config.*f.number) +
                              ": it may not be negative (0 or no key means no limit)");
    }
  }
  return {};
}

}  // namespace liftpass::config
