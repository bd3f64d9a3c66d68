// The configuration keys and the members of ServerConfig they fill.
#include "config/server_config_fields.h"

namespace liftpass::config {

namespace {

constexpr ConfigField text(std::string_view key, std::string ServerConfig::*member) {
  return {key, FieldKind::kText, member, nullptr};
}
constexpr ConfigField number(std::string_view key, std::int64_t ServerConfig::*member) {
  return {key, FieldKind::kInt64, nullptr, member};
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
    text("db_sslmode", &ServerConfig::DBSSLMode),
    text("db_sslrootcert", &ServerConfig::DBSSLRootCert),
    text("db_sslcert", &ServerConfig::DBSSLCert),
    text("db_sslkey", &ServerConfig::DBSSLKey),
    number("db_timeout_seconds", &ServerConfig::DBTimeoutSeconds),
};

}  // namespace

std::span<const ConfigField> ServerConfigFields() { return kFields; }

}  // namespace liftpass::config
