/*
 * Checks how connection settings and PG* environment variables are turned into libpq options, and
 * how bad values are refused. Each test copies a valid base configuration, changes one input, and
 * passes it to ReadOutsideSettings with a lookup backed by a map, so the process environment plays
 * no part. Accepted input is checked through the error state or the filled result, and refused
 * input mostly through the exact error text, which repeats the connection string with the password
 * masked. The service tests also write real files under the temporary directory and remove them at
 * the end. The last test covers PinnedOptions, which works from the environment lookup alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/outside_settings.h"

namespace liftpass::db {
namespace {

// The map is moved into the returned closure, so the lookup owns its data and may outlive the
// argument. A missing name gives nullopt, which is distinct from a variable set to the empty
// string.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Base configuration that ReadOutsideSettings accepts when the environment is empty. The port test
// searches error texts for part of this password, so it must not occur in any other field.
const Settings kSettings{"127.0.0.1", 5432, "u", "s3cret pw", "d"};
// Must stay in step with kSettings, since it spells out the same host, user, database and port.
// Tests that change the port, sslmode or configured role write out their own text, because the
// quoted connection string changes with them.
const std::string kParsePrefix =
    "cannot parse `host='127.0.0.1' user='u' password=xxxxx dbname='d' port=5432 "
    "sslmode=disable TimeZone=Asia/Shanghai`: ";

TEST(ReadOutsideSettings, PortMustLieInOneTo65535) {
  // 0 and 65536 lie just outside the range, 1 and 65535 just inside. The 64-bit type keeps 65536
  // from wrapping to 0 before it is checked.
  const std::pair<std::int64_t, bool> cases[] = {{0, false},    {-1, false},    {1, true},
                                                 {65535, true}, {65536, false}, {5432, true}};
  for (const auto& [port, ok] : cases) {
    Settings s = kSettings;
    s.port = port;
    OutsideSettings out;
    const base::Error err = ReadOutsideSettings(s, fakeEnv({}), out);
    EXPECT_EQ(!err, ok) << port;
    if (err) {
      EXPECT_NE(err.Text().find("password=xxxxx"), std::string::npos);
      EXPECT_NE(err.Text().find("`: invalid port (outside range)"), std::string::npos);
      EXPECT_EQ(err.Text().find("s3cret"), std::string::npos);
    }
  }
  Settings zero = kSettings;
  zero.port = 0;
  OutsideSettings out;
  // The loop above looks only for fragments; this pins the whole text once, including the refused
  // port shown as port=0.
  EXPECT_EQ(ReadOutsideSettings(zero, fakeEnv({}), out).Text(),
            "cannot parse `host='127.0.0.1' user='u' password=xxxxx dbname='d' port=0 "
            "sslmode=disable TimeZone=Asia/Shanghai`: invalid port (outside range)");
}

TEST(ReadOutsideSettings, ConnectTimeoutMustBeANonNegativeInteger) {
  struct Case {
    std::string value;
    std::int64_t seconds;  // -1: refused
  };
  // An empty value is accepted and reads as 0, and a leading plus is allowed, but a leading space
  // is not. The last value, about 1e20, is beyond the 64-bit maximum of about 9.2e18 and must be
  // refused, not wrapped or clamped.
  const Case cases[] = {{"5", 5},    {"0", 0},   {"+3", 3},
                        {"", 0},     {"-1", -1}, {"abc", -1},
                        {"1.5", -1}, {" 2", -1}, {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    OutsideSettings out;
    const base::Error err =
        ReadOutsideSettings(kSettings, fakeEnv({{"PGCONNECT_TIMEOUT", c.value}}), out);
    if (c.seconds < 0) {
      // ASSERT ends the test if a bad value was accepted, before back() is called on a text that
      // could then be empty.
      ASSERT_TRUE(err) << c.value;
      // rfind with position 0 can match only at the start, so this is a prefix test. The reason
      // inside the parentheses is left open; only the closing one is checked.
      EXPECT_EQ(err.Text().rfind(kParsePrefix + "invalid connect_timeout (", 0), 0u) << err.Text();
      EXPECT_EQ(err.Text().back(), ')');
    } else {
      EXPECT_FALSE(err) << c.value << ": " << err.Text();
      EXPECT_EQ(out.connectTimeoutSeconds, c.seconds);
    }
  }
}

TEST(ReadOutsideSettings, TargetSessionAttrsMustBeAKnownRole) {
  for (std::string role :
       {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}) {
    OutsideSettings out;
    EXPECT_FALSE(ReadOutsideSettings(kSettings, fakeEnv({{"PGTARGETSESSIONATTRS", role}}), out));
    EXPECT_EQ(out.targetSessionAttrs, role);
  }
  // Matching is exact: upper case, an underscore for the hyphen and a trailing space are each
  // refused. The value is echoed unquoted, so for the last one the error text ends in that space.
  for (std::string role : {"ANY", "master", "read_write", "any "}) {
    OutsideSettings out;
    const base::Error err =
        ReadOutsideSettings(kSettings, fakeEnv({{"PGTARGETSESSIONATTRS", role}}), out);
    EXPECT_EQ(err.Text(), kParsePrefix + "unknown target_session_attrs value: " + role);
  }
}

TEST(ReadOutsideSettings, ConfiguredTargetSessionAttrsWinsOverTheEnvironment) {
  struct Case {
    std::string configured;
    std::string env;   // "" : not set
    std::string role;  // "" : refused
  };
  // A non-empty configured role decides alone. In the fifth row the environment's "bogus" causes
  // no error because the configured role is used; in the last, a valid environment value does not
  // rescue a misspelt configured one. With neither given, the role is "any".
  const Case cases[] = {
      {"read-write", "standby", "read-write"},
      {"read-write", "", "read-write"},
      {"", "standby", "standby"},
      {"", "", "any"},
      {"prefer-standby", "bogus", "prefer-standby"},
      {"Read-Write", "read-write", ""},
  };
  for (const Case& c : cases) {
    Settings s = kSettings;
    s.targetSessionAttrs = c.configured;
    std::map<std::string, std::string> vars;
    // An empty env is left out of the map, so the lookup reports the variable as unset, not as set
    // to "".
    if (!c.env.empty()) vars["PGTARGETSESSIONATTRS"] = c.env;
    OutsideSettings out;
    const base::Error err = ReadOutsideSettings(s, fakeEnv(vars), out);
    if (c.role.empty()) {
      EXPECT_TRUE(err.IsInvalidArgument()) << c.configured;
      // A configured role appears in the quoted connection string, between sslmode and TimeZone.
      // One from the environment does not, as the previous test's use of kParsePrefix shows.
      EXPECT_EQ(
          err.Text(),
          "cannot parse `host='127.0.0.1' user='u' password=xxxxx dbname='d' port=5432 "
          "sslmode=disable target_session_attrs='" +
              c.configured +
              "' TimeZone=Asia/Shanghai`: unknown target_session_attrs value: " + c.configured);
    } else {
      EXPECT_FALSE(err) << c.configured << ": " << err.Text();
      EXPECT_EQ(out.targetSessionAttrs, c.role) << c.configured << " / " << c.env;
    }
  }
}

TEST(ReadOutsideSettings, ServiceMustBeDefinedInAServiceFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("liftpass-service-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "services.conf";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before it is read. The indented header and the one with trailing spaces must both be
  // recognised.
  std::ofstream(file) << "# comment\n  [other]\nport=1\n[mine]  \nhost=x\n";
  // Never created, so no system-wide service file can supply a definition and only services.conf
  // counts.
  const auto none = dir / "nowhere";
  struct Case {
    std::string service;
    bool ok;
  };
  // "min" is a prefix of "mine" and must not match it: section names are compared whole.
  const Case cases[] = {{"mine", true}, {"other", true}, {"absent", false}, {"min", false}};
  for (const Case& c : cases) {
    OutsideSettings out;
    const base::Error err = ReadOutsideSettings(kSettings,
                                                fakeEnv({{"PGSERVICE", c.service},
                                                         {"PGSERVICEFILE", file.string()},
                                                         {"PGSYSCONFDIR", none.string()}}),
                                                out);
    EXPECT_EQ(!err, c.ok) << c.service;
    if (err) {
      EXPECT_EQ(err.Text(), kParsePrefix + "failed to read service (definition of service \"" +
                                c.service + "\" not found)");
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ReadOutsideSettings, SslModeMustBeOneLibpqKnows) {
  // An empty mode is accepted and shows as sslmode=disable in the connection string, as in
  // kParsePrefix. A refused mode is quoted there instead, exactly as given.
  const std::pair<std::string, bool> cases[] = {{"", true},
                                                {"disable", true},
                                                {"allow", true},
                                                {"prefer", true},
                                                {"require", true},
                                                {"verify-ca", true},
                                                {"verify-full", true},
                                                {"VERIFY-FULL", false},
                                                {"verify_full", false},
                                                {"on", false},
                                                {" require", false}};
  for (const auto& [mode, ok] : cases) {
    Settings s = kSettings;
    s.sslmode = mode;
    OutsideSettings out;
    const base::Error err = ReadOutsideSettings(s, fakeEnv({}), out);
    EXPECT_EQ(!err, ok) << mode;
    if (err) {
      EXPECT_TRUE(err.IsInvalidArgument());
      EXPECT_EQ(err.Text(),
                "cannot parse `host='127.0.0.1' user='u' password=xxxxx dbname='d' "
                "port=5432 sslmode='" +
                    mode +
                    "' TimeZone=Asia/Shanghai`: "
                    "invalid sslmode value: \"" +
                    mode + "\"");
    }
  }
}

TEST(ReadOutsideSettings, ServiceKeywordsAreThoseOfTheNamedSection) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("liftpass-svckeys-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto user = dir / "user.conf";
  // libpq looks for this file name in the directory given by PGSYSCONFDIR, so the name is not free
  // to change.
  const auto sys = dir / "pg_service.conf";
  // In section a, the commented-out keepalives must not be reported, and the spaces around the
  // tcp_user_timeout line must not end up in its keyword.
  std::ofstream(user) << "[a]\nkeepalives_idle=60\n# keepalives=0\n  tcp_user_timeout=9000  \n"
                         "[b]\nhost=x\n";
  // Section a is here too, with a keyword the user's file lacks; if the two files were merged,
  // keepalives would show up in the first case.
  std::ofstream(sys) << "[a]\nkeepalives=0\n[c]\nkeepalives_interval=5\n";
  struct Case {
    std::string service;
    std::vector<std::string> keywords;
  };
  const Case cases[] = {
      {"a", {"keepalives_idle", "tcp_user_timeout"}},  // the user's file wins as a whole
      {"b", {"host"}},
      {"c", {"keepalives_interval"}},  // only the system file has it
  };
  for (const Case& c : cases) {
    OutsideSettings out;
    const base::Error err = ReadOutsideSettings(kSettings,
                                                fakeEnv({{"PGSERVICE", c.service},
                                                         {"PGSERVICEFILE", user.string()},
                                                         {"PGSYSCONFDIR", dir.string()}}),
                                                out);
    EXPECT_FALSE(err) << err.Text();
    // Vectors are compared, so the keywords must also come in file order.
    EXPECT_EQ(out.serviceKeywords, c.keywords) << c.service;
  }
  // With no service named, the read succeeds and reports no keywords.
  OutsideSettings none;
  EXPECT_FALSE(ReadOutsideSettings(kSettings, fakeEnv({}), none));
  EXPECT_TRUE(none.serviceKeywords.empty());
  std::filesystem::remove_all(dir);
}

// The result is keyed by libpq option name, not by variable name. PGAPPNAME, the timeout, the role
// and the service and password file variables are set here too, but must not be pinned.
TEST(PinnedOptions, PinsEveryOtherSetVariableToItsDefault) {
  const auto pinned = PinnedOptions(fakeEnv({{"PGHOST", "junk"},
                                             {"PGUSER", "junk"},
                                             {"PGOPTIONS", "-c work_mem=junk"},
                                             {"PGCLIENTENCODING", "junk"},
                                             {"PGKRBSRVNAME", "junk"},
                                             {"PGAPPNAME", "app"},
                                             {"PGCONNECT_TIMEOUT", "3"},
                                             {"PGTARGETSESSIONATTRS", "any"},
                                             {"PGSERVICE", "s"},
                                             {"PGSERVICEFILE", "f"},
                                             {"PGPASSFILE", "p"}}));
  // Copied into a map so that the comparison does not depend on the order of the pinned options.
  std::map<std::string, std::string> got(pinned.begin(), pinned.end());
  // A pinned option takes its default in place of the variable's value. That is empty for four of
  // these, but "postgres" for krbsrvname.
  const std::map<std::string, std::string> want = {{"host", ""},
                                                   {"user", ""},
                                                   {"options", ""},
                                                   {"client_encoding", ""},
                                                   {"krbsrvname", "postgres"}};
  EXPECT_EQ(got, want);
  // Variables that are not set give no entry, so an empty environment pins nothing.
  EXPECT_TRUE(PinnedOptions(fakeEnv({})).empty());
}

}  // namespace
}  // namespace liftpass::db
