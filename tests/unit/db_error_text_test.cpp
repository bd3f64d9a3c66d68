// The database layer's error texts and kinds.
#include <gtest/gtest.h>

#include <string>

#include "db/error_text.h"

namespace liftpass::db {
namespace {

// The verbose form is severity, two blanks, SQLSTATE, then the message. The text puts the code at
// the end in parentheses and drops the LOCATION line.
TEST(ParseVerboseServerError, ReadsSeverityCodeAndMessage) {
  struct Case {
    std::string line;
    std::string text;  // "" when not a server error
  };
  // A colon alone does not make a server error: "fe_sendauth: no password supplied" has one but no
  // SQLSTATE. "FATAL:  28P0" is refused too, as its code has four characters instead of five and
  // no message follows.
  const Case cases[] = {
      {"FATAL:  28P01: password authentication failed for user \"u\"\nLOCATION:  auth_failed",
       "FATAL: password authentication failed for user \"u\" (SQLSTATE 28P01)"},
      {"FATAL:  3D000: database \"nodb\" does not exist",
       "FATAL: database \"nodb\" does not exist (SQLSTATE 3D000)"},
      {"ERROR:  42P01: relation \"x\" does not exist",
       "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)"},
      {"FATAL:  42501: permission denied for database \"d\"",
       "FATAL: permission denied for database \"d\" (SQLSTATE 42501)"},
      {"FATAL:  28000: a: b: c", "FATAL: a: b: c (SQLSTATE 28000)"},
      // Not server errors: libpq's own texts and the terse form without a code.
      {"Connection refused", ""},
      {"FATAL:  password authentication failed for user \"u\"", ""},
      {"server closed the connection unexpectedly", ""},
      {"fe_sendauth: no password supplied", ""},
      {"", ""},
      {"FATAL:  28P0", ""},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseVerboseServerError(c.line);
    // An empty expected text stands for "no result", so the parser must return an empty optional
    // and not an error with blank fields.
    if (c.text.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.line;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.line;
      EXPECT_EQ(ServerErrorText(*parsed), c.text);
    }
  }
}

// Both the TCP and the socket wording of libpq's prefix are cut off up to "failed: ". A text
// without that prefix, such as "timeout expired", comes back as it is.
TEST(LibpqFailureLine, TakesTheLineAfterFailed) {
  EXPECT_EQ(LibpqFailureLine("connection to server at \"127.0.0.1\", port 5999 failed: Connection "
                             "refused\n\tIs the server running on that host?\n"),
            "Connection refused");
  EXPECT_EQ(LibpqFailureLine("timeout expired"), "timeout expired");
  EXPECT_EQ(LibpqFailureLine("connection to server on socket \"/x/.s.PGSQL.5\" failed: No such "
                             "file or directory\n"),
            "No such file or directory");
}

TEST(ClassifyConnectFailure, ReasonFollowsWhatFailedAndWhen) {
  struct Case {
    std::string message;
    ConnectPhase phase;
    std::string network;
    std::string address;
    std::string reason;
    std::string detail;
    std::string sqlstate;
  };
  // The cases that need another wording, such as the socket one, spell out their own message.
  const std::string prefix = "connection to server at \"127.0.0.1\", port 5432 failed: ";
  const Case cases[] = {
      {prefix + "Connection refused\n\tIs the server running?\n", ConnectPhase::kDial, "tcp",
       "127.0.0.1:5999", "dial error", "dial tcp 127.0.0.1:5999: connect: connection refused", ""},
      {"connection to server on socket \"/s/.s.PGSQL.1\" failed: No such file or directory\n",
       ConnectPhase::kDial, "unix", "/s/.s.PGSQL.1", "dial error",
       "dial unix /s/.s.PGSQL.1: connect: no such file or directory", ""},
      {prefix + "FATAL:  28P01: password authentication failed for user \"u\"\nLOCATION:  x\n",
       ConnectPhase::kStartup, "tcp", "127.0.0.1:5432", "server error",
       "FATAL: password authentication failed for user \"u\" (SQLSTATE 28P01)", "28P01"},
      {prefix + "server closed the connection unexpectedly\n\tThis probably means\n",
       ConnectPhase::kStartup, "tcp", "[::1]:5432", "failed to receive message",
       "server closed the connection unexpectedly", ""},
      {prefix + "none of the server's SASL authentication mechanisms are supported\n",
       ConnectPhase::kStartup, "tcp", "127.0.0.1:5432", "failed SASL auth",
       "server does not support SCRAM-SHA-256", ""},
  };
  for (const Case& c : cases) {
    // The phase is passed in by the caller, and the network and address are used for the detail of
    // a dial error.
    const ConnectFailure f = ClassifyConnectFailure(c.message, c.phase, c.network, c.address);
    EXPECT_EQ(f.reason, c.reason) << c.message;
    EXPECT_EQ(f.detail, c.detail) << c.message;
    EXPECT_EQ(f.sqlstate, c.sqlstate) << c.message;
  }
}

TEST(ConnectFailureError, ServerRefusalsCarryTheirCodeOtherFailuresAreIO) {
  const Settings s{"db", 5432, "u", "secret", "d"};
  // The SQLSTATE is given twice, inside the detail for the reader and as a field of its own, which
  // is what SqlState() returns.
  const base::Error refused = ConnectFailureError(
      s, {"server error", "FATAL: password authentication failed (SQLSTATE 28P01)", "28P01"});
  EXPECT_TRUE(refused.IsServer());
  EXPECT_EQ(refused.SqlState(), "28P01");
  EXPECT_EQ(refused.Text(),
            "failed to connect to `host=db user=u database=d`: server error (FATAL: password "
            "authentication failed (SQLSTATE 28P01))");
  // Without an SQLSTATE the failure counts as I/O, and SqlState() stays empty.
  const base::Error dial = ConnectFailureError(s, {"dial error", "dial tcp 1.2.3.4:5432: x", ""});
  EXPECT_TRUE(dial.IsIO());
  EXPECT_EQ(dial.SqlState(), "");

  // Settings that cannot be parsed are an invalid argument, not I/O, since no connection was
  // tried. The text quotes the redacted connection string, so the password "secret" shows as
  // xxxxx.
  const base::Error parse = CannotParseError(s, "invalid port (outside range)");
  EXPECT_TRUE(parse.IsInvalidArgument());
  EXPECT_EQ(parse.Text(),
            "cannot parse `host='db' user='u' password=xxxxx dbname='d' port=5432 "
            "sslmode=disable TimeZone=Asia/Shanghai`: invalid port (outside range)");
  // Only the first line of libpq's message is kept, so "more" is cut off and the error stays on
  // one line.
  EXPECT_EQ(LibpqParseError(s, "invalid connection option \"x\"\nmore\n").Text(),
            "cannot parse `host='db' user='u' password=xxxxx dbname='d' port=5432 "
            "sslmode=disable TimeZone=Asia/Shanghai`: invalid connection option \"x\"");
  EXPECT_TRUE(BadConnectionError().IsIO());
  EXPECT_EQ(BadConnectionError().Text(), "driver: bad connection");
}

TEST(ConnectFailureText, NamesHostUserAndDatabaseAsConfigured) {
  // The blank after "root" is deliberate: it has to show up in the text, as a stray blank in the
  // configured user can be the very cause of a failure.
  const Settings s{"", 5432, "root ", "hunter2", ""};
  const std::string text = ConnectFailureText(s, {"hostname resolving error", "lookup : x", ""});
  EXPECT_EQ(text,
            "failed to connect to `host= user=root  database=`: hostname resolving error "
            "(lookup : x)");
  // The password is part of the settings handed in, so its absence is checked on its own.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace liftpass::db
