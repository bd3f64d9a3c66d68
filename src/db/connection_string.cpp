// The quoted form of connection-string values and the redacted string error texts show.
#include "db/connection_string.h"

#include <array>
#include <utility>

namespace liftpass::db {

namespace {

constexpr std::array<std::string_view, 6> kSslModes = {"disable", "allow",     "prefer",
                                                       "require", "verify-ca", "verify-full"};

}  // namespace

// For example, it's becomes 'it\'s', and an empty value becomes '', so it still stands as a value.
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

// The match is exact and case-sensitive: "Require" is not known.
bool IsKnownSslMode(std::string_view mode) {
  for (std::string_view known : kSslModes) {
    if (known == mode) return true;
  }
  return false;
}

std::string RedactedConnectionString(const Settings& settings) {
  std::string s;
  s += "host=" + QuoteValue(settings.host);
  s += " user=" + QuoteValue(settings.user);
  // A fixed text, so neither the length of the password nor its absence shows.
  s += " password=xxxxx";
  s += " dbname=" + QuoteValue(settings.dbname);
  s += " port=" + std::to_string(settings.port);
  // Without a mode the certificate paths are left out too, even when they are set.
  if (settings.sslmode.empty()) {
    s += " sslmode=disable";
  } else {
    s += " sslmode=";
    // The known modes hold no blank, quote or backslash and can stand bare; other text is quoted
    // so that it remains one value.
    s += IsKnownSslMode(settings.sslmode) ? settings.sslmode : QuoteValue(settings.sslmode);
    // The pairs refer to the strings in `settings` without copying them, so they must not outlive
    // it.
    const std::pair<std::string_view, const std::string&> paths[] = {
        {"sslrootcert", settings.sslrootcert},
        {"sslcert", settings.sslcert},
        {"sslkey", settings.sslkey}};
    for (const auto& [key, path] : paths) {
      if (path.empty()) continue;
      s += ' ';
      s += key;
      s += '=';
      s += QuoteValue(path);
    }
  }
  if (!settings.targetSessionAttrs.empty()) {
    s += " target_session_attrs=" + QuoteValue(settings.targetSessionAttrs);
  }
  s += " TimeZone=";
  s += kSessionTimeZone;
  return s;
}

}  // namespace liftpass::db
