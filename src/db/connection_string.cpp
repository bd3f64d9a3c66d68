// The quoted form of connection-string values and the redacted string error texts show.
#include "db/connection_string.h"

namespace liftpass::db {

std::string QuoteValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '\'';
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string RedactedConnectionString(const Settings& settings) {
  std::string s;
  s += "host=" + QuoteValue(settings.host);
  s += " user=" + QuoteValue(settings.user);
  s += " password=xxxxx";
  s += " dbname=" + QuoteValue(settings.dbname);
  s += " port=" + std::to_string(settings.port);
  s += " sslmode=disable TimeZone=Asia/Shanghai";
  return s;
}

}  // namespace liftpass::db
