// Connection strings: the quoted form, the redacted string, libpq's string per attempt.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <string>

#include "db/connect.h"
#include "db/connection_string.h"

namespace liftpass::db {
namespace {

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
  const Settings s{"db.example", 5432, "u ser", "p'w", "d\\b"};
  EXPECT_EQ(RedactedConnectionString(s),
            R"(host='db.example' user='u ser' password=xxxxx dbname='d\\b' port=5432 )"
            "sslmode=disable TimeZone=Asia/Shanghai");
}

TEST(RedactedConnectionString, NegativeAndZeroPortsAreWrittenInDecimal) {
  EXPECT_NE(RedactedConnectionString({"h", -7, "u", "p", "d"}).find(" port=-7 "),
            std::string::npos);
  EXPECT_NE(RedactedConnectionString({"h", 0, "u", "p", "d"}).find(" port=0 "), std::string::npos);
}

TEST(RedactedConnectionString, ReplacesTheWholePasswordValue) {
  const std::string passwords[] = {"secret", "", "two words", R"(q'uo\te)", "k=v w"};
  for (const std::string& pw : passwords) {
    const Settings s{"127.0.0.1", 5432, "u", pw, "d"};
    const std::string redacted = RedactedConnectionString(s);
    EXPECT_EQ(redacted,
              "host='127.0.0.1' user='u' password=xxxxx dbname='d' port=5432 sslmode=disable "
              "TimeZone=Asia/Shanghai");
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
    plan.settings = {"host", 6543, v, v, v};
    plan.pinned = {{"client_encoding", ""}, {"host", "ignored"}};
    const std::string info =
        LibpqConnInfo(plan, Target{"h" + v, "127.0.0.1", "tcp", "127.0.0.1:6543"}, "any");
    char* err = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(info.c_str(), &err);
    ASSERT_NE(parsed, nullptr) << (err ? err : "") << " for " << v;
    std::map<std::string, std::string> got;
    for (PQconninfoOption* o = parsed; o->keyword != nullptr; ++o) {
      if (o->val != nullptr) got[o->keyword] = o->val;
    }
    PQconninfoFree(parsed);
    EXPECT_EQ(got["user"], v);
    EXPECT_EQ(got["password"], v);
    EXPECT_EQ(got["dbname"], v);
    EXPECT_EQ(got["host"], "h" + v);  // the pinned "host" does not override
    EXPECT_EQ(got["hostaddr"], "127.0.0.1");
    EXPECT_EQ(got["port"], "6543");
    EXPECT_EQ(got["sslmode"], "disable");
    EXPECT_EQ(got["gssencmode"], "disable");
    EXPECT_EQ(got["options"], "-c TimeZone=Asia/Shanghai");
    EXPECT_EQ(got["keepalives"], "1");
    EXPECT_EQ(got["keepalives_idle"], "300");
    EXPECT_EQ(got["target_session_attrs"], "any");
    ASSERT_TRUE(got.count("client_encoding"));
    EXPECT_EQ(got["client_encoding"], "");
  }
}

// prefer-standby is two passes over the whole address list, standby first; libpq sees
// one address per attempt and so cannot make them itself.
TEST(SessionAttrPasses, PreferStandbyIsStandbyThenAny) {
  EXPECT_EQ(SessionAttrPasses("prefer-standby"), (std::vector<std::string>{"standby", "any"}));
  for (const std::string role : {"any", "read-write", "read-only", "primary", "standby"}) {
    EXPECT_EQ(SessionAttrPasses(role), std::vector<std::string>{role});
  }
}

}  // namespace
}  // namespace liftpass::db
