// What the environment adds to the connection string, checked (internal to db).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/settings.h"

namespace liftpass::db {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
EnvLookup ProcessEnvironment();

// What the environment adds to the connection string, checked.
struct OutsideSettings {
  std::int64_t connectTimeoutSeconds = 0;  // 0: none
  std::string targetSessionAttrs = "any";
  // The keywords the service named by PGSERVICE sets; empty without one.
  std::vector<std::string> serviceKeywords;
};

// Checks the settings and the environment the way the connection string is read:
// the service named by PGSERVICE must exist, the port must lie in 1..65535, a TLS
// mode must be one libpq knows, PGCONNECT_TIMEOUT must be a non-negative integer and
// the role (settings.targetSessionAttrs, else PGTARGETSESSIONATTRS) a known one. The
// error is "cannot parse `<string, password xxxxx>`: ...".
base::Error ReadOutsideSettings(const Settings& settings, const EnvLookup& env,
                                OutsideSettings& out);

// The keywords the service `name` sets, read the way libpq reads them: from
// PGSERVICEFILE (or ~/.pg_service.conf) when it defines the service, else from
// pg_service.conf of PGSYSCONFDIR (or the system directory). An error when neither
// defines it: "definition of service "NAME" not found".
base::Result<std::vector<std::string>> FindService(const std::string& name, const EnvLookup& env);

// Keyword/value pairs that hold libpq's options at their defaults against the
// environment: every option whose variable is set but is not one of PGAPPNAME,
// PGCONNECT_TIMEOUT, PGTARGETSESSIONATTRS, PGSERVICE, PGSERVICEFILE, PGPASSFILE.
std::vector<std::pair<std::string, std::string>> PinnedOptions(const EnvLookup& env);

}  // namespace liftpass::db
