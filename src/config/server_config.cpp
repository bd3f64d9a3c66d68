// The sample configuration that `democonfig` prints, and its indented JSON form.
#include "config/server_config.h"

#include "base/json_quote.h"

namespace liftpass::config {

// Builds a sample record and writes a record as JSON by hand, one line per key. Only the seven
// keys set here are written, so optional settings such as admin_addr don't appear in the text.
ServerConfig SampleServerConfig() {
  ServerConfig c;
  c.DBServerAddr = "127.0.0.1";
  c.DBServerPort = 5432;
  c.DBServerUser = "user1";
  c.DBServerPass = "SAMPLE_DATABASE_SECRET";
  c.DBName = "app_database";
  c.ListenAddr = "0.0.0.0:7000";
  c.LogPath = "/var/log/liftpass.log";
  return c;
}

std::string EncodeServerConfigIndented(const ServerConfig& c) {
  // The key goes in as it is, so it must need no escaping; only the value passes through
  // JsonQuote.
  auto text = [](std::string_view key, const std::string& value) {
    return "    \"" + std::string(key) + "\": " + base::JsonQuote(value);
  };
  std::string out = "{\n";
  out += text("db_addr", c.DBServerAddr) + ",\n";
  // Written without quotes, as in "db_port": 5432, because the decoder reports a string here as a
  // type error.
  out += "    \"db_port\": " + std::to_string(c.DBServerPort) + ",\n";
  out += text("db_username", c.DBServerUser) + ",\n";
  out += text("db_password", c.DBServerPass) + ",\n";
  out += text("db_name", c.DBName) + ",\n";
  out += text("listen_addr", c.ListenAddr) + ",\n";
  // Last member, so no comma: strict JSON allows none before the closing brace.
  out += text("log_path", c.LogPath) + "\n";
  out += "}";
  return out;
}

}  // namespace liftpass::config
