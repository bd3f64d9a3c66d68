// Quoted connection-string values and the redacted string error texts show (internal to db).
#pragma once

#include <string>
#include <string_view>

#include "db/settings.h"

namespace liftpass::db {

// The keyword/value quoted form: the value between single quotes, each backslash
// and single quote inside escaped with a backslash, every other byte unchanged.
std::string QuoteValue(std::string_view value);

// Whether libpq knows `mode` as an sslmode: disable, allow, prefer, require,
// verify-ca, verify-full.
bool IsKnownSslMode(std::string_view mode);

// The session's connection string as error texts show it: host, user, password,
// dbname (quoted), port, sslmode=disable and TimeZone=Asia/Shanghai, separated by
// single blanks, with the password's whole value replaced by xxxxx. With a TLS mode
// configured, sslmode carries it (quoted unless libpq knows it) and the certificate
// paths that are set follow the port, quoted; a configured target_session_attrs
// follows them, quoted. The form with the password is never built: libpq gets its own
// string (LibpqConnInfo).
std::string RedactedConnectionString(const Settings& settings);

}  // namespace liftpass::db
