// Connection strings: the quoted form, the redacted string, libpq's string per attempt.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <string>

#include "db/connect.h"
#include "db/connection_string.h"

namespace liftpass::db {
namespace {

// Every value is quoted, even a plain or empty one. After an equals sign libpq skips blanks, so a
// bare empty value would take the next pair as its own. In the sixth case each of the four bytes
// needs a backslash, giving eight between the quotes; double quotes, tabs, line breaks and UTF-8
// pass unchanged.
TEST(QuoteValue, EscapesOnlyBackslashAndSingleQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"with space", "'with space'"},
      {"it's", R"('it\'s')"},
      {R"(back\slash)", R"('back\\slash')"},
      {R"(\'\')", R"('\\\'\\\'')"},
      {"a=b c='d'", R"('a=b c=\'d\'')"},
      {"\"double\"", "'\"double\"'"},
      {"密码\t\n", "'密码\t\n'"},
  };
  for (const auto& [value, quoted] : cases) {
    EXPECT_EQ(QuoteValue(value), quoted) << value;
  }
}

TEST(RedactedConnectionString, SevenPairsInOrder) {
  // The user, password and database name each hold a character that needs quoting or escaping, so
  // a value written raw would show up in the comparison.
  const Settings s{"db.example", 5432, "u ser", "p'w", "d\\b"};
  EXPECT_EQ(RedactedConnectionString(s),
            R"(host='db.example' user='u ser' password=xxxxx dbname='d\\b' port=5432 )"
            "sslmode=disable TimeZone=Asia/Shanghai");
}

// No range check happens at this point: the number is shown as configured. The blanks around the
// searched text make sure that the whole value matches, without quotes.
TEST(RedactedConnectionString, NegativeAndZeroPortsAreWrittenInDecimal) {
  EXPECT_NE(RedactedConnectionString({"h", -7, "u", "p", "d"}).find(" port=-7 "),
            std::string::npos);
  EXPECT_NE(RedactedConnectionString({"h", 0, "u", "p", "d"}).find(" port=0 "), std::string::npos);
}

TEST(RedactedConnectionString, ReplacesTheWholePasswordValue) {
  // One expected string serves all five, so the output does not even tell an empty password from a
  // set one.
  const std::string passwords[] = {"secret", "", "two words", R"(q'uo\te)", "k=v w"};
  for (const std::string& pw : passwords) {
    const Settings s{"127.0.0.1", 5432, "u", pw, "d"};
    const std::string redacted = RedactedConnectionString(s);
    EXPECT_EQ(redacted,
              "host='127.0.0.1' user='u' password=xxxxx dbname='d' port=5432 sslmode=disable "
              "TimeZone=Asia/Shanghai");
    // Searching for an empty string succeeds at position 0, so the empty password has to be left
    // out of this check.
    if (!pw.empty()) {
      EXPECT_EQ(redacted.find(pw), std::string::npos);
    }
  }
}

// What libpq reads back from the string handed to it must be the configured bytes.
TEST(LibpqConnInfo, RoundTripsAwkwardValuesThroughLibpq) {
  const std::string values[] = {"",       "simple",    "with space", R"(it's)",
                                R"(a\b)", R"(\'\\'')", "k=v x='y'",  "密码"};
  for (const std::string& v : values) {
    ConnectPlan plan;
    // The same awkward value serves as user, password and database name, so an escaping mistake in
    // one would spill into the pairs after it.
    plan.settings = {"host", 6543, v, v, v};
    // One pin carries an empty value that must still be written; the other collides with a keyword
    // that the target sets.
    plan.pinned = {{"client_encoding", ""}, {"host", "ignored"}};
    const std::string info =
        LibpqConnInfo(plan, Target{"h" + v, "127.0.0.1", "tcp", "127.0.0.1:6543"}, "any");
    char* err = nullptr;
    // PQconninfoParse reads only the string and fills in no defaults or environment variables, so
    // the result does not depend on the machine running the test.
    PQconninfoOption* parsed = PQconninfoParse(info.c_str(), &err);
    ASSERT_NE(parsed, nullptr) << (err ? err : "") << " for " << v;
    std::map<std::string, std::string> got;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      // A null value means that the string did not set the keyword. Skipping it lets the map tell
      // "set to empty" from "not set".
      if (o->val != nullptr) got[o->keyword] = o->val;
    }
    // The map holds copies, so it stays valid after the array is freed.
    PQconninfoFree(parsed);
    EXPECT_EQ(got["user"], v);
    EXPECT_EQ(got["password"], v);
    EXPECT_EQ(got["dbname"], v);
    EXPECT_EQ(got["host"], "h" + v);  // the pinned "host" does not override
    EXPECT_EQ(got["hostaddr"], "127.0.0.1");
    EXPECT_EQ(got["port"], "6543");
    EXPECT_EQ(got["sslmode"], "disable");
    EXPECT_EQ(got["gssencmode"], "disable");
    // Nothing in `options`: poolers refuse it at start-up; the time zone goes as PGTZ.
    EXPECT_EQ(got["options"], "");
    EXPECT_EQ(got["keepalives"], "1");
    EXPECT_EQ(got["keepalives_idle"], "300");
    EXPECT_EQ(got["target_session_attrs"], "any");
    // This must come before the lookup below: operator[] would create a missing entry with an
    // empty value, and the comparison would then pass without the keyword.
    ASSERT_TRUE(got.count("client_encoding"));
    EXPECT_EQ(got["client_encoding"], "");
  }
}

TEST(RedactedConnectionString, TlsModeAndPathsOnlyWhenConfigured) {
  Settings s{"db", 5432, "u", "secret", "d"};
  const std::string plain = RedactedConnectionString(s);
  EXPECT_EQ(plain,
            "host='db' user='u' password=xxxxx dbname='d' port=5432 sslmode=disable "
            "TimeZone=Asia/Shanghai");
  // Paths without a mode change nothing: TLS stays off.
  s.sslrootcert = "/etc/ca.crt";
  EXPECT_EQ(RedactedConnectionString(s), plain);

  struct Case {
    std::string mode, rootcert, cert, key, tail;
  };
  // Paths are quoted and empty ones left out. A mode libpq knows is written bare, an unknown one
  // in quotes, so that its blank cannot be read as the end of the value.
  const Case cases[] = {
      {"require", "", "", "", "sslmode=require TimeZone=Asia/Shanghai"},
      {"verify-full", "/etc/ca.crt", "", "",
       "sslmode=verify-full sslrootcert='/etc/ca.crt' "
       "TimeZone=Asia/Shanghai"},
      {"verify-ca", "/a b/ca", "/c'rt", "/k",
       "sslmode=verify-ca sslrootcert='/a b/ca' "
       "sslcert='/c\\'rt' sslkey='/k' TimeZone=Asia/Shanghai"},
      {"bogus mode", "", "", "", "sslmode='bogus mode' TimeZone=Asia/Shanghai"},
  };
  for (const Case& c : cases) {
    // The settings object is reused, so all four fields are set each time; otherwise a path from
    // an earlier case would carry over.
    s.sslmode = c.mode;
    s.sslrootcert = c.rootcert;
    s.sslcert = c.cert;
    s.sslkey = c.key;
    EXPECT_EQ(RedactedConnectionString(s),
              "host='db' user='u' password=xxxxx dbname='d' port=5432 " + c.tail);
  }
}

// The match is exact: case, hyphens and trailing blanks count. The empty mode is not a known one
// either, although the connection strings treat it as "disable".
TEST(IsKnownSslMode, LibpqsSixModesOnly) {
  for (const char* mode : {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}) {
    EXPECT_TRUE(IsKnownSslMode(mode)) << mode;
  }
  for (const char* mode : {"", "Require", "verify_full", "require ", "on"}) {
    EXPECT_FALSE(IsKnownSslMode(mode)) << mode;
  }
}

// libpq's reading of the string for one attempt: TLS as configured (pinned environment
// variables cannot undo it), and the keep-alive defaults only where the service file
// says nothing.
TEST(LibpqConnInfo, TlsSettingsAndServiceKeepAlives) {
  const auto parse = [](const std::string& info) {
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(info.c_str(), &err);
    std::map<std::string, std::string> got;
    // ASSERT cannot be used in a lambda that returns a value, hence EXPECT and an explicit return
    // of the empty map.
    EXPECT_NE(parsed, nullptr) << (err ? err : "");
    if (parsed == nullptr) return got;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) got[o->keyword] = o->val;
    }
    PQconninfoFree(parsed);
    return got;
  };
  const Target target{"db.example", "10.0.0.1", "tcp", "10.0.0.1:5432"};
  ConnectPlan plan;
  plan.settings = {"db.example", 5432, "u", "p", "d"};
  // Pinning sslmode to empty must not displace the "disable" that stands for an unconfigured mode.
  plan.pinned = {{"sslrootcert", ""}, {"sslmode", ""}, {"sslkey", ""}};

  auto got = parse(LibpqConnInfo(plan, target, "any"));
  EXPECT_EQ(got["sslmode"], "disable");
  EXPECT_EQ(got["sslrootcert"], "");
  EXPECT_EQ(got["keepalives"], "1");
  EXPECT_EQ(got["keepalives_idle"], "300");
  EXPECT_EQ(got["keepalives_interval"], "300");
  // Unlike the keep-alive settings, this one gets no default. The count is taken because a lookup
  // would insert the key.
  EXPECT_EQ(got.count("tcp_user_timeout"), 0u);

  plan.settings.sslmode = "verify-full";
  plan.settings.sslrootcert = "/etc/liftpass/ca dir/root.crt";
  plan.settings.sslcert = "/etc/liftpass/client.crt";
  // Being listed here holds back only the defaults: keepalives_idle is left out, while host is
  // still written from the target.
  plan.outside.serviceKeywords = {"host", "keepalives_idle", "tcp_user_timeout"};
  got = parse(LibpqConnInfo(plan, target, "any"));
  EXPECT_EQ(got["sslmode"], "verify-full");
  EXPECT_EQ(got["sslrootcert"], "/etc/liftpass/ca dir/root.crt");
  EXPECT_EQ(got["sslcert"], "/etc/liftpass/client.crt");
  EXPECT_EQ(got["sslkey"], "");          // pinned against PGSSLKEY, libpq's own default
  EXPECT_EQ(got["host"], "db.example");  // verify-full checks the certificate against it
  EXPECT_EQ(got["keepalives"], "1");
  EXPECT_EQ(got.count("keepalives_idle"), 0u);  // the service's value is used
  EXPECT_EQ(got["keepalives_interval"], "300");
}

// prefer-standby is two passes over the whole address list, standby first; libpq sees
// one address per attempt and so cannot make them itself.
TEST(SessionAttrPasses, PreferStandbyIsStandbyThenAny) {
  // The order matters: with "any" first, a primary would be accepted before a standby had been
  // looked for.
  EXPECT_EQ(SessionAttrPasses("prefer-standby"), (std::vector<std::string>{"standby", "any"}));
  // Every other role is a single pass under its own name.
  for (const std::string role : {"any", "read-write", "read-only", "primary", "standby"}) {
    EXPECT_EQ(SessionAttrPasses(role), std::vector<std::string>{role});
  }
}

}  // namespace
}  // namespace liftpass::db
