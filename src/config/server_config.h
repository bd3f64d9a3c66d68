// ServerConfig: the configuration record, its strict decoding and its sample.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace liftpass::config {

// The program's settings, read from one JSON file; read-only once loaded.
struct ServerConfig {
  std::string DBServerAddr;       // db_addr
  std::int64_t DBServerPort = 0;  // db_port
  std::string DBServerUser;       // db_username
  std::string DBServerPass;       // db_password
  std::string DBName;             // db_name
  std::string ListenAddr;         // listen_addr
  std::string LogPath;            // log_path
  // admin_addr: host:port of the optional admin listener (health and metrics); empty
  // means none. Not part of the sample, which stays as it always was.
  std::string AdminAddr;
  // header_timeout_seconds, idle_timeout_seconds, body_timeout_seconds: how long a
  // connection of listen_addr may take to send a request's head, to start a request,
  // and to send an announced body; absent or 0 means no limit, a negative value is
  // refused. Not part of the sample.
  std::int64_t HeaderTimeoutSeconds = 0;
  std::int64_t IdleTimeoutSeconds = 0;
  std::int64_t BodyTimeoutSeconds = 0;
  // db_sslmode: libpq's TLS mode towards the database (disable, allow, prefer, require,
  // verify-ca, verify-full); empty keeps TLS off. db_sslrootcert, db_sslcert,
  // db_sslkey: the CA, client certificate and key files it uses; empty leaves libpq's
  // default. Not part of the sample.
  std::string DBSSLMode;
  std::string DBSSLRootCert;
  std::string DBSSLCert;
  std::string DBSSLKey;
  // db_timeout_seconds: the longest one exchange with the database may take (an open,
  // the reuse test, a statement); 0 means no limit. Not part of the sample.
  std::int64_t DBTimeoutSeconds = 0;
  // gate_max_wait_seconds: a floor query predicted to wait longer at the pacing gate is
  // turned away at once with 503; absent or 0: every query waits its turn. At least 4 (one
  // hold). gate_drop_abandoned: 1 makes a query whose client goes while it waits leave the
  // gate; absent or 0: it stays and is served to nobody. Not part of the sample.
  std::int64_t GateMaxWaitSeconds = 0;
  std::int64_t GateDropAbandoned = 0;
  // db_target_session_attrs: libpq's role for the server (any, read-write, read-only,
  // primary, standby, prefer-standby); empty leaves it to PGTARGETSESSIONATTRS. Not
  // part of the sample.
  std::string DBTargetSessionAttrs;
  // db_retry_seconds: how long a failed lookup by primary key is tried again on a new
  // connection when the failure may pass (the server gone, no primary yet); 0 means
  // one try, a negative value is refused. Not part of the sample.
  std::int64_t DBRetrySeconds = 0;
  // shutdown_grace_seconds: on SIGTERM or SIGINT, how long the queries already read may
  // take to be answered before the rest are turned away and the process ends; 0 means
  // the signal ends the process at once. Not part of the sample.
  std::int64_t ShutdownGraceSeconds = 0;
};

// The record, or the decoder's description of the first problem (the record is then
// never to be used).
using DecodedConfig = base::Result<ServerConfig>;

// Strict decoding of a whole configuration file.
DecodedConfig DecodeServerConfig(std::string_view bytes);

// Values that decode but that the program cannot use (a negative time-out); the error
// names the key and the value.
base::Error CheckServerConfig(const ServerConfig& config);

// One reading of the configuration file: the record, or the error of the read (`readErr`:
// no such file, no permission) or of the decoding and its check (`parseErr`).
struct ConfigReading {
  ServerConfig config;
  base::Error readErr;
  base::Error parseErr;
};

// What reading the file again while the service runs (a hangup) makes of the running
// record: the live keys of the key table take the values read, every other key keeps its
// running value.
struct ConfigReload {
  // The record to run with from now on.
  ServerConfig config;
  // Each live key whose value changed, as "key old -> new", in the table's order.
  std::vector<std::string> applied;
  // Each other key whose value in the file differs from the running one, in the table's
  // order: it keeps its running value until a restart.
  std::vector<std::string_view> kept;
};
ConfigReload ReloadServerConfig(const ServerConfig& running, const ServerConfig& read);

// The sample record printed by `democonfig`.
ServerConfig SampleServerConfig();
// The indented JSON form of a record, byte-exact, no trailing newline.
std::string EncodeServerConfigIndented(const ServerConfig& config);

}  // namespace liftpass::config
