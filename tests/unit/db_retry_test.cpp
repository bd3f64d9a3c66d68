// Which failures a read is repeated for, and how often within its budget.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/way_out.h"
#include "db/error_text.h"
#include "db/retry.h"
#include "run_loop.h"

namespace liftpass::db {
namespace {

namespace asio = boost::asio;
using liftpass::testing::RunLoop;

const Settings kSettings{"db1,db2", 5432, "u", "secret", "d"};

// A failed connection attempt as libpq words it, made into the error the session returns.
base::Error attemptFailure(std::string libpqMessage, ConnectPhase phase) {
  return ConnectFailureError(kSettings,
                             ClassifyConnectFailure(libpqMessage, phase, "tcp", "10.0.0.1:5432"));
}

base::Error serverError(const std::string& code, const std::string& message) {
  return base::Error::Server(code, ServerErrorText({"ERROR", code, message}));
}

TEST(NewConnectionMayCure, TheLinkAndTheServersStateYesTheQueryAndTheSettingsNo) {
  struct Case {
    std::string what;
    base::Error err;
    bool retry;
  };
  const std::string at = "connection to server at \"10.0.0.1\", port 5432 failed: ";
  const Case cases[] = {
      // The link: refused, reset, closed, cut.
      {"refused",
       attemptFailure(at + "Connection refused\n\tIs the server running", ConnectPhase::kDial),
       true},
      {"reset at start-up",
       attemptFailure(at + "server closed the connection unexpectedly", ConnectPhase::kStartup),
       true},
      {"closed under a statement", base::Error::IO("server closed the connection unexpectedly"),
       true},
      {"no words for it", BadConnectionError(), true},
      {"statement deadline", TimeoutError("the statement", 10), true},
      {"open deadline", TimeoutError("opening the connection to 10.0.0.1:5432", 10), true},
      {"name not resolved", ConnectFailureError(kSettings, {"hostname resolving error", "x", ""}),
       true},
      // No server of the role asked for (read-write while a standby is promoted).
      {"read-only session", attemptFailure(at + "session is read-only", ConnectPhase::kStartup),
       true},
      // The server going down, crashed, or not yet taking connections.
      {"starting up",
       attemptFailure(at + "FATAL:  57P03: the database system is starting up",
                      ConnectPhase::kStartup),
       true},
      {"shutting down",
       attemptFailure(at + "FATAL:  57P03: the database system is shutting down",
                      ConnectPhase::kStartup),
       true},
      {"terminated", serverError("57P01", "terminating connection due to administrator command"),
       true},
      {"crash of another process", serverError("57P02", "terminating connection because of crash"),
       true},
      {"connection failure", serverError("08006", "connection failure"), true},
      {"read-only transaction", serverError("25006", "cannot execute in a read-only transaction"),
       true},
      {"conflict with recovery", serverError("40001", "canceling statement due to conflict"), true},
      // Errors of the query, the rights or the settings: the same on any connection.
      {"missing table", serverError("42P01", "relation \"user_infos\" does not exist"), false},
      {"no permission", serverError("42501", "permission denied for table user_infos"), false},
      {"wrong password",
       attemptFailure(at + "FATAL:  28P01: password authentication failed for user \"u\"",
                      ConnectPhase::kStartup),
       false},
      {"no such database",
       attemptFailure(at + "FATAL:  3D000: database \"d\" does not exist", ConnectPhase::kStartup),
       false},
      {"protocol violation", serverError("08P01", "invalid message"), false},
      {"too many connections", serverError("53300", "too many clients already"), false},
      {"certificate",
       attemptFailure(at + "SSL error: certificate verify failed", ConnectPhase::kStartup), false},
      {"no SCRAM",
       attemptFailure(at + "none of the server's SASL authentication mechanisms are "
                           "supported",
                      ConnectPhase::kStartup),
       false},
      {"bad port", CannotParseError(kSettings, "invalid port (outside range)"), false},
      {"not found", base::Error::NotFound("record not found"), false},
      {"no error", base::Error{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewConnectionMayCure(c.err), c.retry) << c.what << ": " << c.err.Text();
  }
}

// A read that gives the errors of `script` in turn, then rows.
struct ScriptedRead {
  std::vector<base::Error> script;
  int calls = 0;

  std::function<asio::awaitable<QueryResult>()> Read() {
    return [this]() -> asio::awaitable<QueryResult> {
      QueryResult r;
      if (static_cast<std::size_t>(calls) < script.size()) {
        r.err = script[calls];
      } else {
        r.columns = {"id"};
        r.rows = {{std::string("1")}};
      }
      ++calls;
      co_return r;
    };
  }
};

TEST(RetryRead, RepeatsPassingFailuresUntilTheReadSucceeds) {
  asio::io_context ioc;
  ScriptedRead read{{BadConnectionError(), serverError("57P03", "starting up"),
                     TimeoutError("the statement", 1)}};
  int told = 0;
  const RetriedRead out = RunLoop(ioc, RetryRead(30, read.Read(), [&told] { ++told; }));
  EXPECT_FALSE(out.result.err) << out.result.err.Text();
  EXPECT_EQ(out.result.rows.size(), 1u);
  EXPECT_EQ(out.retries, 3);
  EXPECT_EQ(told, 3);
  EXPECT_EQ(read.calls, 4);
}

TEST(RetryRead, StopsAtOnceOnAFailureANewConnectionCannotCure) {
  asio::io_context ioc;
  ScriptedRead read{{BadConnectionError(), serverError("42P01", "no table"), BadConnectionError()}};
  const RetriedRead out = RunLoop(ioc, RetryRead(30, read.Read()));
  EXPECT_EQ(out.result.err.SqlState(), "42P01");
  EXPECT_EQ(out.retries, 1);
  EXPECT_EQ(read.calls, 2);
}

TEST(RetryRead, WithoutABudgetTriesOnce) {
  for (const std::int64_t budget : {0, -1}) {
    asio::io_context ioc;
    ScriptedRead read{{BadConnectionError()}};
    const RetriedRead out = RunLoop(ioc, RetryRead(budget, read.Read()));
    EXPECT_TRUE(out.result.err.IsIO()) << budget;
    EXPECT_EQ(out.retries, 0) << budget;
    EXPECT_EQ(read.calls, 1) << budget;
  }
}

TEST(RetryRead, GivesTheLastErrorWhenTheBudgetRunsOut) {
  asio::io_context ioc;
  ScriptedRead read{std::vector<base::Error>(100, BadConnectionError())};
  const auto start = std::chrono::steady_clock::now();
  const RetriedRead out = RunLoop(ioc, RetryRead(1, read.Read()));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.result.err.IsIO());
  // Backoffs of 0.1, 0.2 and 0.4 s fit into the second; the next, 0.8 s, would not.
  EXPECT_EQ(out.retries, 3);
  EXPECT_EQ(read.calls, 4);
  EXPECT_GE(took, std::chrono::milliseconds(700));
}

// A read that fails with a broken link, each try held in flight until the test lets it end.
struct HeldRead {
  asio::io_context& ioc;
  int calls = 0;
  std::unique_ptr<asio::steady_timer> held;

  std::function<asio::awaitable<QueryResult>()> Read() {
    return [this]() -> asio::awaitable<QueryResult> {
      ++calls;
      held = std::make_unique<asio::steady_timer>(ioc, asio::steady_timer::time_point::max());
      co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
      QueryResult r;
      r.err = BadConnectionError();
      co_return r;
    };
  }
  void EndTry() { held->cancel(); }
};

// Once stopped, no new try begins and a backoff under way ends at once; the try in flight
// is never cut. The stop may come while a try runs, during the backoff, or while the next
// try runs: the loop is driven step by step through each.
TEST(RetryRead, BeginsNoNewTryOnceStopped) {
  enum class When { kDuringFirstTry, kDuringBackoff, kDuringSecondTry };
  struct Case {
    const char* what;
    When when;
    int wantCalls;
    std::int64_t wantRetries;
  };
  const Case cases[] = {
      {"during the first try", When::kDuringFirstTry, 1, 0},
      {"during the backoff", When::kDuringBackoff, 1, 0},
      {"during the second try", When::kDuringSecondTry, 2, 1},
  };
  for (const Case& c : cases) {
    asio::io_context ioc;
    HeldRead read{ioc, 0, nullptr};
    base::WayOut stop;
    std::optional<RetriedRead> out;
    asio::co_spawn(ioc, RetryRead(30, read.Read(), {}, &stop),
                   [&out](std::exception_ptr, RetriedRead r) { out = std::move(r); });
    ioc.poll();
    ASSERT_EQ(read.calls, 1) << c.what;
    switch (c.when) {
      case When::kDuringFirstTry:
        stop.Take();
        read.EndTry();
        break;
      case When::kDuringBackoff:
        read.EndTry();
        ioc.poll();
        ASSERT_FALSE(out.has_value()) << c.what << ": it waits out its backoff";
        stop.Take();
        break;
      case When::kDuringSecondTry:
        read.EndTry();
        while (read.calls < 2 && ioc.run_one() > 0) {
        }
        ASSERT_EQ(read.calls, 2) << c.what;
        stop.Take();
        // The try in flight goes on to its own end.
        ioc.poll();
        ASSERT_FALSE(out.has_value()) << c.what;
        read.EndTry();
        break;
    }
    // Answered from the loop's ready work alone: no backoff is waited out.
    ioc.poll();
    ASSERT_TRUE(out.has_value()) << c.what;
    EXPECT_EQ(read.calls, c.wantCalls) << c.what;
    EXPECT_EQ(out->retries, c.wantRetries) << c.what;
    EXPECT_EQ(out->result.err.Text(), BadConnectionError().Text()) << c.what;
  }
}

// One stop for every read (the drain's): each read's backoff ends with it.
TEST(RetryRead, OneStopEndsEveryReadsBackoff) {
  asio::io_context ioc;
  base::WayOut stop;
  HeldRead first{ioc, 0, nullptr};
  HeldRead second{ioc, 0, nullptr};
  int answered = 0;
  for (HeldRead* read : {&first, &second}) {
    asio::co_spawn(ioc, RetryRead(30, read->Read(), {}, &stop),
                   [&answered](std::exception_ptr, RetriedRead) { ++answered; });
  }
  ioc.poll();
  first.EndTry();
  second.EndTry();
  ioc.poll();
  ASSERT_EQ(answered, 0);
  stop.Take();
  ioc.poll();
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(first.calls + second.calls, 2);
}

}  // namespace
}  // namespace liftpass::db
