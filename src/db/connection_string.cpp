#include "db/connection_string.h"

namespace liftpass::db {

namespace {

std::string build(const Settings& settings, std::string_view passwordField) {
  std::string s;
  s += "host=" + QuoteValue(settings.host);
  s += " user=" + QuoteValue(settings.user);
  s += " password=";
  s += passwordField;
  s += " dbname=" + QuoteValue(settings.dbname);
  s += " port=" + std::to_string(settings.port);
  s += " sslmode=disable TimeZone=Asia/Shanghai";
  return s;
}

}  // namespace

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

std::string ConnectionString(const Settings& settings) {
  return build(settings, QuoteValue(settings.password));
}

std::string RedactedConnectionString(const Settings& settings) { return build(settings, "xxxxx"); }

}  // namespace liftpass::db
