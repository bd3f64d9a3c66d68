// The configuration keys: what each fills, accepts and means when absent, and the value
// the packaged configurations give it.
#include "config/server_config_fields.h"

#include <string>

#include "base/json_quote.h"

namespace liftpass::config {

namespace {

using Text = std::string ServerConfig::*;
using Number = std::int64_t ServerConfig::*;

// The seven keys of the original file: any value of their kind passes to the part that
// uses it. `container` only where the image's value differs from the unit's.
constexpr ConfigField text(std::string_view key, Text member, std::string_view packaged,
                           std::string_view container = {}) {
  return {.key = key,
          .kind = FieldKind::kText,
          .text = member,
          .packaged = packaged,
          .container = container};
}
constexpr ConfigField number(std::string_view key, Number member, std::string_view packaged) {
  return {.key = key, .kind = FieldKind::kInt64, .number = member, .packaged = packaged};
}

// Optional keys: off when absent, null, "" or 0.
constexpr ConfigField optionalText(std::string_view key, Text member, std::string_view off,
                                   std::string_view packaged,
                                   std::span<const std::string_view> choices = {},
                                   std::string_view container = {}) {
  return {.key = key,
          .kind = FieldKind::kText,
          .text = member,
          .off = off,
          .choices = choices,
          .packaged = packaged,
          .container = container};
}
constexpr ConfigField optionalNumber(std::string_view key, Number member, std::string_view off,
                                     std::int64_t min, std::int64_t max,
                                     std::string_view packaged) {
  return {.key = key,
          .kind = FieldKind::kInt64,
          .number = member,
          .off = off,
          .min = min,
          .max = max,
          .packaged = packaged};
}
// A length of time in whole seconds, off at 0; negative or past kMaxSeconds is refused.
constexpr ConfigField seconds(std::string_view key, Number member, std::string_view off,
                              std::string_view packaged) {
  return optionalNumber(key, member, off, 0, kMaxSeconds, packaged);
}

// A key that a hangup reads again: it is read where it takes effect, per request or query.
constexpr ConfigField live(ConfigField f) {
  f.live = true;
  return f;
}

// Not live: the listeners and the log file are opened once; the database's address and
// account are fixed too, since a reload cannot fail the way a start does when they are wrong,
// and moving to another server is a restart (docs/configuration.md, Reloading).
constexpr ConfigField kFields[] = {
    text("db_addr", &ServerConfig::DBServerAddr, "\"127.0.0.1\""),
    number("db_port", &ServerConfig::DBServerPort, "5432"),
    text("db_username", &ServerConfig::DBServerUser, "\"liftpass\""),
    text("db_password", &ServerConfig::DBServerPass, "\"CHANGE_ME\""),
    text("db_name", &ServerConfig::DBName, "\"liftpass\""),
    // In a container, published ports reach only what listens on every interface, and
    // the journal is the container's standard output.
    text("listen_addr", &ServerConfig::ListenAddr, "\"127.0.0.1:7000\"", "\"0.0.0.0:7000\""),
    text("log_path", &ServerConfig::LogPath, "\"/var/log/liftpass/liftpass.log\"", "\"/dev/null\""),
    // Optional keys.
    optionalText("admin_addr", &ServerConfig::AdminAddr, "none", "\"127.0.0.1:9100\"", {},
                 "\"0.0.0.0:9100\""),
    live(seconds("header_timeout_seconds", &ServerConfig::HeaderTimeoutSeconds, "no limit", "60")),
    live(seconds("idle_timeout_seconds", &ServerConfig::IdleTimeoutSeconds, "no limit", "75")),
    live(seconds("body_timeout_seconds", &ServerConfig::BodyTimeoutSeconds, "no limit", "60")),
    live(seconds("db_timeout_seconds", &ServerConfig::DBTimeoutSeconds, "no limit", "10")),
    // The mode is judged where libpq's are, with the connection string's other settings.
    optionalText("db_sslmode", &ServerConfig::DBSSLMode, "no TLS", "\"\""),
    optionalText("db_sslrootcert", &ServerConfig::DBSSLRootCert, "libpq's default", "\"\""),
    optionalText("db_sslcert", &ServerConfig::DBSSLCert, "libpq's default", "\"\""),
    optionalText("db_sslkey", &ServerConfig::DBSSLKey, "libpq's default", "\"\""),
    // A query always waits one hold (4 s), so a lower limit would turn every one away.
    // 40 s stays below the minute clients behind nginx wait by default (proxy_read_timeout).
    live(optionalNumber("gate_max_wait_seconds", &ServerConfig::GateMaxWaitSeconds, "no limit",
                        4, kMaxSeconds, "40")),
    live(optionalNumber("gate_drop_abandoned", &ServerConfig::GateDropAbandoned,
                        "the query stays at the gate", 1, 1, "1")),
    // The role is judged where libpq's are, with PGTARGETSESSIONATTRS.
    optionalText("db_target_session_attrs", &ServerConfig::DBTargetSessionAttrs,
                 "PGTARGETSESSIONATTRS decides", "\"\""),
    live(seconds("db_retry_seconds", &ServerConfig::DBRetrySeconds, "one try", "30")),
    // A container runtime's stop time-out must exceed the drain's bound, this plus one
    // db_timeout_seconds plus a second (docs/deployment.md).
    live(seconds("shutdown_grace_seconds", &ServerConfig::ShutdownGraceSeconds, "no drain",
                 "30")),
};

// What a number may be, for the check's message about `v`. A seconds key's cap is far
// beyond any value meant, so it is named only to a value past it.
std::string numberRule(const ConfigField& f, std::int64_t v) {
  constexpr std::int64_t kNoMax = std::numeric_limits<std::int64_t>::max();
  if (f.min == f.max) return "it must be " + std::to_string(f.min);
  if (f.max == kNoMax || f.max == kMaxSeconds) {
    if (v > f.max) return "it must be at most " + std::to_string(f.max) + " (2^31 s)";
    if (f.min <= 1) return "it may not be negative";
    return "it must be at least " + std::to_string(f.min);
  }
  return "it must be from " + std::to_string(f.min) + " to " + std::to_string(f.max);
}

std::string textRule(const ConfigField& f) {
  std::string rule = "it must be one of ";
  for (std::size_t i = 0; i < f.choices.size(); ++i) {
    if (i > 0) rule += ", ";
    rule += f.choices[i];
  }
  return rule;
}

}  // namespace

std::span<const ConfigField> ServerConfigFields() { return kFields; }

base::Error CheckField(const ConfigField& f, const ServerConfig& config) {
  if (!f.Optional()) return {};
  if (f.kind == FieldKind::kInt64) {
    const std::int64_t v = config.*f.number;
    if (v == 0 || (v >= f.min && v <= f.max)) return {};
    return base::Error::InvalidArgument(std::string(f.key) + " is " + std::to_string(v) + ": " +
                                        numberRule(f, v) + " (0 or no key means " +
                                        std::string(f.off) + ")");
  }
  const std::string& v = config.*f.text;
  if (v.empty() || f.choices.empty()) return {};
  for (std::string_view choice : f.choices) {
    if (v == choice) return {};
  }
  return base::Error::InvalidArgument(std::string(f.key) + " is " + base::JsonQuote(v) + ": " +
                                      textRule(f) + " (empty or no key means " +
                                      std::string(f.off) + ")");
}

ConfigReload ReloadServerConfig(const ServerConfig& running, const ServerConfig& read) {
  ConfigReload out{running, {}, {}};
  for (const ConfigField& f : kFields) {
    const bool text = f.kind == FieldKind::kText;
    const bool same = text ? running.*f.text == read.*f.text : running.*f.number == read.*f.number;
    if (same) continue;
    if (!f.live) {
      out.kept.push_back(f.key);
      continue;
    }
    if (text) {
      out.config.*f.text = read.*f.text;
      out.applied.push_back(std::string(f.key) + " " + base::JsonQuote(running.*f.text) + " -> " +
                            base::JsonQuote(read.*f.text));
    } else {
      out.config.*f.number = read.*f.number;
      out.applied.push_back(std::string(f.key) + " " + std::to_string(running.*f.number) + " -> " +
                            std::to_string(read.*f.number));
    }
  }
  return out;
}

base::Error CheckServerConfig(const ServerConfig& config) {
  for (const ConfigField& f : kFields) {
    if (base::Error err = CheckField(f, config)) return err;
  }
  return {};
}

}  // namespace liftpass::config
