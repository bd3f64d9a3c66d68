#pragma once

#include <string>
#include <string_view>

#include "db/settings.h"

namespace liftpass::db {

// The keyword/value quoted form: the value between single quotes, each backslash
// and single quote inside escaped with a backslash, every other byte unchanged.
std::string QuoteValue(std::string_view value);

// The session's connection string: host, user, password, dbname (quoted), port,
// sslmode=disable and TimeZone=Asia/Shanghai, separated by single blanks.
// Holds the password: never log it.
std::string ConnectionString(const Settings& settings);

// The same string with the password's whole value replaced by xxxxx; the only
// form of it that may appear in an error text.
std::string RedactedConnectionString(const Settings& settings);

}  // namespace liftpass::db
