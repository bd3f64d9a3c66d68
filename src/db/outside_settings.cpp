// Checking the port and the PostgreSQL variables of the environment before connecting.
#include "db/outside_settings.h"

#include <libpq-fe.h>
#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "db/connection_string.h"
#include "db/error_text.h"

namespace liftpass::db {

namespace {

// The only PostgreSQL variables the program lets through; libpq reads them itself.
constexpr std::array<std::string_view, 6> kHonouredVariables = {
    "PGAPPNAME", "PGCONNECT_TIMEOUT", "PGTARGETSESSIONATTRS",
    "PGSERVICE", "PGSERVICEFILE",     "PGPASSFILE"};

// Compared whole and case-sensitively by ReadOutsideSettings, so "Primary" is refused.
constexpr std::array<std::string_view, 6> kSessionRoles = {
    "any", "read-write", "read-only", "primary", "standby", "prefer-standby"};

// Where libpq looks for pg_service.conf when PGSYSCONFDIR is not set.
constexpr const char* kSystemConfigDir = "/etc/postgresql-common";

// True for whatever stat can reach, a directory included. Any failure of stat counts as absent, so
// FindService moves on to its next place instead of reporting an error.
bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Same reading as libpq's: blank-trimmed lines, '#' comments, "[name]" sections whose
// lines are keyword=value up to the next section. Fills `keywords` when the section
// of `name` is found.
bool serviceInFile(const std::string& path, const std::string& name,
                   std::vector<std::string>& keywords) {
  // A file that cannot be opened yields no lines, so it ends as "section not found" with no error
  // of its own.
  std::ifstream in(path);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    std::size_t start = line.find_first_not_of(" \t\r");
    // Past this check `l` holds at least one character that is not blank, which the calls to
    // front() below depend on.
    if (start == std::string::npos) continue;
    std::string_view l(line);
    l.remove_prefix(start);
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) {
      l.remove_suffix(1);
    }
    if (l.front() == '#') continue;
    if (l.front() == '[') {
      // The next header ends the section whatever its name, so a second section of the same name
      // adds nothing.
      if (inSection) break;
      // The 2 counts the brackets: for "shop" only a line of 6 characters can match, which keeps
      // "[shop2]" from passing as a prefix match.
      inSection =
          l.size() == name.size() + 2 && l.back() == ']' && l.substr(1, name.size()) == name;
      continue;
    }
    if (inSection) {
      const std::size_t eq = l.find('=');
      // Only the keyword is kept: "host=db1" adds "host". A line without '=' adds nothing.
      if (eq != std::string_view::npos) keywords.emplace_back(l.substr(0, eq));
    }
  }
  // Still true when the section ran to the end of the file, and also when it set no keyword: found
  // and empty is not the same as missing.
  return inSection;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // A variable set to nothing comes back as an empty string, not nullopt; FindService and
    // PinnedOptions count it as set. The copy also outlives later changes to the environment.
    return std::string(v);
  };
}

base::Result<std::vector<std::string>> FindService(const std::string& name, const EnvLookup& env) {
  std::vector<std::string> keywords;
  std::string userFile;
  // A set PGSERVICEFILE replaces the file under HOME even when it is empty or names no file; the
  // search then goes straight to the system directory.
  if (auto f = env("PGSERVICEFILE")) {
    userFile = *f;
  } else if (auto home = env("HOME")) {
    userFile = *home + "/.pg_service.conf";
  }
  if (!userFile.empty() && fileExists(userFile) && serviceInFile(userFile, name, keywords)) {
    return {std::move(keywords), base::Error()};
  }
  keywords.clear();
  const std::string sysDir = env("PGSYSCONFDIR").value_or(kSystemConfigDir);
  const std::string sysFile = sysDir + "/pg_service.conf";
  if (fileExists(sysFile) && serviceInFile(sysFile, name, keywords)) {
    return {std::move(keywords), base::Error()};
  }
  return {{}, base::Error::New("definition of service \"" + name + "\" not found")};
}

base::Error ReadOutsideSettings(const Settings& settings, const EnvLookup& env,
                                OutsideSettings& out) {
  // Clears what an earlier call left. The checks below stop at the first failure, so after an
  // error `out` may hold the results of those that passed.
  out = OutsideSettings{};
  // libpq looks a set PGSERVICE up even when it is empty, so do the same.
  if (auto service = env("PGSERVICE")) {
    base::Result<std::vector<std::string>> found = FindService(*service, env);
    if (found.err) {
      return CannotParseError(settings, "failed to read service (" + found.err.Text() + ")");
    }
    out.serviceKeywords = std::move(found.value);
  }
  if (settings.port < 1 || settings.port > 65535) {
    return CannotParseError(settings, "invalid port (outside range)");
  }
  // An empty mode counts as not set and passes unchecked.
  if (!settings.sslmode.empty() && !IsKnownSslMode(settings.sslmode)) {
    return CannotParseError(settings, "invalid sslmode value: \"" + settings.sslmode + "\"");
  }
  if (auto timeout = env("PGCONNECT_TIMEOUT"); timeout && !timeout->empty()) {
    std::string_view digits(*timeout);
    // from_chars takes a minus sign but no plus sign, so "+10" is read from its "10".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // Tested before the syntax check, which would otherwise claim this case too, as it accepts no
    // error code at all.
    if (ec == std::errc::result_out_of_range) {
      return CannotParseError(settings,
                              "invalid connect_timeout (value out of range: \"" + *timeout + "\")");
    }
    // from_chars stops at the first character it cannot use: "10s" gives 10 with `end` at the "s",
    // so the whole text must have been consumed.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
      return CannotParseError(settings,
                              "invalid connect_timeout (invalid syntax: \"" + *timeout + "\")");
    }
    // "-5" is valid syntax for a signed number and gets this far, so the sign needs a check of its
    // own.
    if (seconds < 0)
      return CannotParseError(settings, "invalid connect_timeout (negative timeout)");
    out.connectTimeoutSeconds = seconds;
  }
  // The configuration's role wins over the environment's, as a connection string's
  // keyword wins over its variable.
  std::optional<std::string> attrs = env("PGTARGETSESSIONATTRS");
  if (!settings.targetSessionAttrs.empty()) attrs = settings.targetSessionAttrs;
  // With no role from either side, or an empty one, `out` keeps its default "any".
  if (attrs && !attrs->empty()) {
    bool known = false;
    for (std::string_view role : kSessionRoles) known = known || role == *attrs;
    if (!known) return CannotParseError(settings, "unknown target_session_attrs value: " + *attrs);
    out.targetSessionAttrs = *attrs;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> PinnedOptions(const EnvLookup& env) {
  std::vector<std::pair<std::string, std::string>> pinned;
  // libpq allocates this array and ends it with an entry whose keyword is null. A null result
  // means it could not be allocated, and then nothing is pinned.
  PQconninfoOption* options = PQconndefaults();
  if (options == nullptr) return pinned;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // Options without a variable cannot be changed by the environment, and those whose variable is
    // not set need no pin.
    if (o->envvar == nullptr || !env(o->envvar)) continue;
    bool honoured = false;
    for (std::string_view v : kHonouredVariables) honoured = honoured || v == o->envvar;
    if (honoured) continue;
    // An explicit value wins over the variable; an empty one means "not set".
    pinned.emplace_back(o->keyword, o->compiled != nullptr ? o->compiled : "");
  }
  // The pairs hold their own copies of keyword and value, so they stay valid once the array is
  // freed.
  PQconninfoFree(options);
  return pinned;
}

}  // namespace liftpass::db
