/*
 * Checks how libpq's connection failure messages become the program's own error texts. One line is
 * first cut out of libpq's message; if it has the verbose server form, it is split into severity,
 * SQLSTATE and message, otherwise the phase and the target address shape the text. The final text
 * names host, user and database around the reason and detail. The tests are tables of literal
 * messages and need no server.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/connect_error.h"
#include "db/server_error.h"

namespace liftpass::db {
namespace {

TEST(ParseVerboseServerError, ReadsSeverityCodeAndMessage) {
  struct Case {
    std::string line;
    std::string text;  // "" when not a server error
  };
  // Only the first two separators split the line: "FATAL:  28000: a: b: c" gives the code 28000
  // and keeps "a: b: c" whole as the message.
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
    if (c.text.empty()) {
      EXPECT_FALSE(parsed.has_value()) << c.line;
    } else {
      // ASSERT leaves the test here, because the next line dereferences the optional.
      ASSERT_TRUE(parsed.has_value()) << c.line;
      EXPECT_EQ(ServerErrorText(*parsed), c.text);
    }
  }
}

// The result ends at the first line break, so libpq's hint on the following line is dropped. A
// message without "failed: " is taken from its start.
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
    // The SQLSTATE is filled only for the server's own refusal; the dial, lost connection and SASL
    // cases leave it empty.
    const ConnectFailure f = ClassifyConnectFailure(c.message, c.phase, c.network, c.address);
    EXPECT_EQ(f.reason, c.reason) << c.message;
    EXPECT_EQ(f.detail, c.detail) << c.message;
    EXPECT_EQ(f.sqlstate, c.sqlstate) << c.message;
  }
}

TEST(ConnectFailureText, NamesHostUserAndDatabaseAsConfigured) {
  // Values go in unquoted and untrimmed: the user "root " leaves two spaces before "database=",
  // and the empty host and database leave nothing after their equals signs.
  const Settings s{"", 5432, "root ", "hunter2", ""};
  const std::string text = ConnectFailureText(s, {"hostname resolving error", "lookup : x", ""});
  EXPECT_EQ(text,
            "failed to connect to `host= user=root  database=`: hostname resolving error "
            "(lookup : x)");
  // The password must not reach an error text, which may end up in a log.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace liftpass::db
