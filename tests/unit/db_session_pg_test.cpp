// The database session against a real server: the pool, results, errors and their kinds,
// statements that wait at the server, and connections that break.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/session.h"
#include "pg_test_cluster.h"
#include "run_loop.h"

namespace liftpass::db {
namespace {

namespace asio = boost::asio;
using liftpass::testing::PgTestCluster;
using liftpass::testing::RunLoop;

// A session-level advisory lock that the tests hold while a statement waits for it.
constexpr const char* kLockKey = "4242";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = "session-test-" + std::to_string(++counter_);
    session_ = open(app_);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override { ::unsetenv("PGAPPNAME"); }

  // A session whose connections show `app` as their application name.
  std::shared_ptr<Session> open(const std::string& app) {
    ::setenv("PGAPPNAME", app.c_str(), 1);
    std::shared_ptr<Session> session;
    const base::Error err = RunLoop(ioc_, Open(PgTestCluster::Get().Settings(), session));
    // Connections opened later by the test's own session keep the test's name.
    ::setenv("PGAPPNAME", app_.c_str(), 1);
    EXPECT_FALSE(err) << err.Text();
    return err ? nullptr : session;
  }

  // Backends of this test's session as the server sees them, once they settle.
  std::string backends(const std::string& expected) const {
    std::string got;
    for (int i = 0; i < 50; ++i) {
      got = PgTestCluster::Get().Sql(
          "SELECT count(*) FROM pg_stat_activity WHERE application_name = '" + app_ + "'");
      if (got == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return got;
  }

  // The server process of this test's statement that waits for a lock; "" if none.
  std::string lockWaiter() const {
    return PgTestCluster::Get().Sql("SELECT pid FROM pg_stat_activity WHERE application_name = '" +
                                    app_ + "' AND wait_event_type = 'Lock'");
  }

  // Ends the server processes of this test still sleeping in a statement the session gave
  // up on (the server notices a closed client only when the sleep ends), so that later
  // tests, which share the application name, do not count them.
  void endSleepers() const {
    const std::string where = " FROM pg_stat_activity WHERE application_name = '" + app_ +
                              "' AND query LIKE '%pg_sleep%'";
    PgTestCluster::Get().Sql("SELECT count(pg_terminate_backend(pid))" + where);
    for (int i = 0; i < 50 && PgTestCluster::Get().Sql("SELECT count(*)" + where) != "0"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Suspends the calling coroutine until `done` holds, polling; fails after ten seconds.
  // The loop keeps running other coroutines meanwhile.
  static asio::awaitable<bool> until(std::function<bool()> done) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 200; ++i) {
      if (done()) co_return true;
      timer.expires_after(std::chrono::milliseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
    }
    ADD_FAILURE() << "gave up waiting";
    co_return false;
  }

  // Runs `task` to completion on the test's loop.
  template <class T>
  T run(asio::awaitable<T> task) {
    return RunLoop(ioc_, std::move(task));
  }

  static inline int counter_ = 0;
  std::string app_;
  // Declared before the sessions: their connections are watched through it.
  asio::io_context ioc_;
  std::shared_ptr<Session> session_;
};

TEST_F(SessionTest, OpenLeavesOneIdleCheckedConnection) {
  EXPECT_EQ(session_->IdleCount(), 1u);
  EXPECT_EQ(backends("1"), "1");
  EXPECT_EQ(PgTestCluster::Get().Sql("SELECT state || '|' || query FROM pg_stat_activity "
                                     "WHERE application_name = '" +
                                     app_ + "'"),
            "idle|-- ping");
  const QueryResult r = run(session_->Query("SELECT current_setting('TimeZone'), $1::text", {"x"}));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], "Asia/Shanghai");
  EXPECT_EQ(r.rows[0][1], "x");
  EXPECT_EQ(backends("1"), "1");  // the statement reused the checked connection
}

TEST_F(SessionTest, ResultsCarryNamesNullsAndServerErrors) {
  QueryResult r = run(session_->Query("SELECT NULL::text AS a, '' AS b, $1 AS c", {"it's"}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(r.rows[0][0].has_value());
  EXPECT_EQ(r.rows[0][1], "");
  EXPECT_EQ(r.rows[0][2], "it's");

  struct Case {
    std::string sql;
    std::string text;
    std::string sqlstate;
  };
  const Case cases[] = {
      {"SELECT * FROM no_such_table",
       "ERROR: relation \"no_such_table\" does not exist "
       "(SQLSTATE 42P01)",
       "42P01"},
      {"CREATE TABLE (", "ERROR: syntax error at or near \"(\" (SQLSTATE 42601)", "42601"},
  };
  for (const Case& c : cases) {
    const base::Error errors[] = {run(session_->Query(c.sql, {})).err,
                                  run(session_->QuerySimple(c.sql)).err,
                                  run(session_->Exec(c.sql))};
    for (const base::Error& err : errors) {
      EXPECT_EQ(err.Text(), c.text);
      EXPECT_TRUE(err.IsServer()) << err.Text();
      EXPECT_EQ(err.SqlState(), c.sqlstate);
      EXPECT_FALSE(err.IsNotFound() || err.IsIO() || err.IsInvalidArgument());
    }
  }
  EXPECT_FALSE(run(session_->Exec("-- ping")));
  EXPECT_EQ(session_->IdleCount(), 1u);  // server errors do not cost the connection
}

TEST_F(SessionTest, ConcurrentStatementsOpenConnectionsAndKeepTwoIdle) {
  constexpr int kStatements = 6;
  std::vector<QueryResult> results(kStatements);
  for (int i = 0; i < kStatements; ++i) {
    asio::co_spawn(
        ioc_,
        [this, i, &results]() -> asio::awaitable<void> {
          std::vector<std::string> params{std::to_string(i)};
          results[i] = co_await session_->Query("SELECT pg_sleep(0.5), $1::text", params);
        },
        asio::detached);
  }
  ioc_.restart();
  ioc_.run();
  for (int i = 0; i < kStatements; ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err.Text();
    EXPECT_EQ(results[i].rows[0][1], std::to_string(i));
  }
  // Each statement had a connection of its own: six were open at once.
  EXPECT_EQ(session_->IdleCount(), Session::kMaxIdle);
  EXPECT_EQ(backends("2"), "2");
}

TEST_F(SessionTest, AStatementWaitingAtTheServerDoesNotHoldUpOthers) {
  const std::shared_ptr<Session> holder = open(app_ + "-holder");
  ASSERT_NE(holder, nullptr);
  ASSERT_FALSE(
      run(holder->Query(std::string("SELECT pg_advisory_lock(") + kLockKey + ")", {})).err);

  QueryResult waiting, other;
  bool waitingDone = false, otherFirst = false;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> params{"w"};
        waiting = co_await session_->Query(
            std::string("SELECT pg_advisory_lock(") + kLockKey + "), $1::text", params);
        waitingDone = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        if (!co_await until([&] { return !lockWaiter().empty(); })) co_return;
        std::vector<std::string> params{"other"};
        other = co_await session_->Query("SELECT $1::text", params);
        otherFirst = !waitingDone;
        co_await holder->Query(std::string("SELECT pg_advisory_unlock(") + kLockKey + ")",
                               std::vector<std::string>());
      },
      asio::detached);
  ioc_.restart();
  ioc_.run();

  ASSERT_FALSE(other.err) << other.err.Text();
  EXPECT_EQ(other.rows[0][0], "other");
  EXPECT_TRUE(otherFirst);
  ASSERT_FALSE(waiting.err) << waiting.err.Text();
  EXPECT_EQ(waiting.rows[0][1], "w");
}

TEST_F(SessionTest, StatementWhoseConnectionIsTerminatedFailsWithTheServersErrorOnce) {
  const std::shared_ptr<Session> holder = open(app_ + "-holder");
  ASSERT_NE(holder, nullptr);
  ASSERT_FALSE(
      run(holder->Query(std::string("SELECT pg_advisory_lock(") + kLockKey + ")", {})).err);

  QueryResult waiting;
  bool waitingDone = false;
  std::string waitersAfter = "?";
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        waiting = co_await session_->Query(std::string("SELECT pg_advisory_lock(") + kLockKey + ")",
                                           std::vector<std::string>());
        waitingDone = true;
      },
      asio::detached);
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        std::string pid;
        if (!co_await until([&] { return !(pid = lockWaiter()).empty(); })) co_return;
        PgTestCluster::Get().Sql("SELECT pg_terminate_backend(" + pid + ")");
        // Sent again, the statement would wait for the lock again and never finish here.
        co_await until([&] { return waitingDone; });
        waitersAfter = lockWaiter();
        co_await holder->Query(std::string("SELECT pg_advisory_unlock(") + kLockKey + ")",
                               std::vector<std::string>());
      },
      asio::detached);
  ioc_.restart();
  ioc_.run();

  ASSERT_TRUE(waitingDone);
  EXPECT_EQ(waiting.err.Text(),
            "FATAL: terminating connection due to administrator command (SQLSTATE 57P01)");
  EXPECT_TRUE(waiting.err.IsServer());
  EXPECT_EQ(waiting.err.SqlState(), "57P01");
  EXPECT_EQ(waitersAfter, "");
  EXPECT_EQ(session_->IdleCount(), 0u);  // the broken connection was dropped

  const QueryResult next = run(session_->Query("SELECT 1", {}));
  EXPECT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(session_->IdleCount(), 1u);
}

TEST_F(SessionTest, KilledConnectionIsReplaced) {
  const std::string killed = PgTestCluster::Get().Sql(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
      app_ + "'");
  ASSERT_EQ(killed, "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // due for the reuse test
  const QueryResult r = run(session_->Query("SELECT 1", {}));
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(session_->IdleCount(), 1u);
}

// Reads leave nothing prepared on their connection: a pooler in transaction mode may
// give the next statement another server session.
TEST_F(SessionTest, ReadsLeaveNoPreparedStatementBehind) {
  for (int i = 0; i < 3; ++i) {
    const QueryResult r = run(session_->Query(
        "SELECT count(*)::text, $1::text FROM pg_prepared_statements", {std::to_string(i)}));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.rows[0][0], "0");
    EXPECT_EQ(r.rows[0][1], std::to_string(i));
  }
  EXPECT_EQ(backends("1"), "1");  // all on the one connection
}

// With a time limit, a statement the server does not answer in time fails with a text
// saying so, its connection is dropped (never reused) and the next statement gets a
// fresh one; the count of running statements comes back to 0.
TEST_F(SessionTest, AStatementPastTheTimeLimitFailsAndDropsItsConnection) {
  Settings s = PgTestCluster::Get().Settings();
  s.timeoutSeconds = 1;
  std::shared_ptr<Session> limited;
  ASSERT_FALSE(RunLoop(ioc_, Open(s, limited)));

  const QueryResult slow = run(limited->Query("SELECT pg_sleep(5), $1::text", {"x"}));
  EXPECT_TRUE(slow.err.IsIO()) << slow.err.Text();
  EXPECT_EQ(slow.err.Text(), "the statement timed out after 1 s (db_timeout_seconds)");
  EXPECT_EQ(limited->IdleCount(), 0u);
  EXPECT_EQ(limited->BusyCount(), 0u);
  EXPECT_EQ(run(limited->Exec("SELECT pg_sleep(5)")).Text(),
            "the statement timed out after 1 s (db_timeout_seconds)");
  endSleepers();

  const QueryResult next = run(limited->Query("SELECT $1::text", {"after"}));
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(next.rows[0][0], "after");
  EXPECT_EQ(limited->IdleCount(), 1u);
}

// The time limit changed on a running session (a reload of db_timeout_seconds): the next
// statement keeps the new one, on the connection the pool kept from before as on a new one.
TEST_F(SessionTest, ATimeLimitChangedLiveHoldsTheNextStatement) {
  struct Case {
    const char* name;
    std::int64_t before;
    std::int64_t after;
    bool timesOut;
  };
  const Case cases[] = {{"set", 0, 1, true}, {"removed", 1, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = PgTestCluster::Get().Settings();
    s.timeoutSeconds = c.before;
    std::shared_ptr<Session> session;
    ASSERT_FALSE(RunLoop(ioc_, Open(s, session)));
    ASSERT_EQ(session->IdleCount(), 1u);
    session->SetTimeoutSeconds(c.after);
    // On the pooled connection, opened under the old limit.
    const QueryResult pooled = run(session->Query("SELECT pg_sleep(1.5), $1::text", {"x"}));
    // And on a new one, as the first was dropped or is busy.
    const base::Error fresh = run(session->Exec("SELECT pg_sleep(1.5)"));
    if (c.timesOut) {
      EXPECT_EQ(pooled.err.Text(), "the statement timed out after 1 s (db_timeout_seconds)");
      EXPECT_EQ(fresh.Text(), "the statement timed out after 1 s (db_timeout_seconds)");
    } else {
      ASSERT_FALSE(pooled.err) << pooled.err.Text();
      EXPECT_EQ(pooled.rows[0][1], "x");
      EXPECT_FALSE(fresh) << fresh.Text();
    }
    endSleepers();
  }
}

// A caller that gives up on a statement (here: a race with a timer, which cancels the
// loser) ends it by an exception inside the session. The statement's connection goes with
// it, closed, and the count of running statements stays right.
TEST_F(SessionTest, AStatementAbandonedMidwayLeavesTheBusyCountRight) {
  using namespace asio::experimental::awaitable_operators;
  const auto race = [this]() -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    std::vector<std::string> params{"x"};
    const auto winner = co_await (session_->Query("SELECT pg_sleep(2), $1::text", params) ||
                                  timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(run(race()), 1u);  // the timer won
  EXPECT_EQ(session_->BusyCount(), 0u);
  EXPECT_EQ(session_->IdleCount(), 0u);  // left mid-statement: closed, not pooled
  endSleepers();

  const QueryResult next = run(session_->Query("SELECT $1::text", {"next"}));
  ASSERT_FALSE(next.err) << next.err.Text();
  EXPECT_EQ(next.rows[0][0], "next");
  EXPECT_EQ(session_->BusyCount(), 0u);
  EXPECT_EQ(session_->IdleCount(), 1u);
}

// The configuration refuses a negative db_timeout_seconds; handed one directly, the
// session takes it as no limit, as it does 0.
TEST(SessionOpen, NegativeTimeLimitMeansNone) {
  asio::io_context ioc;
  Settings s = PgTestCluster::Get().Settings();
  s.timeoutSeconds = -1;
  std::shared_ptr<Session> session;
  const base::Error err = RunLoop(ioc, Open(s, session));
  ASSERT_FALSE(err) << err.Text();
  const QueryResult r = RunLoop(ioc, session->Query("SELECT pg_sleep(1.2), 'slept'", {}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows[0][1], "slept");
}

TEST(SessionOpen, FailedOpenStillGivesAnUnusableSession) {
  asio::io_context ioc;
  Settings s = PgTestCluster::Get().Settings();
  s.password = "not-the-password";
  std::shared_ptr<Session> session;
  const base::Error err = RunLoop(ioc, Open(s, session));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("(SQLSTATE 28P01)"), std::string::npos) << err.Text();
  EXPECT_TRUE(err.IsServer());
  EXPECT_EQ(err.SqlState(), "28P01");
  EXPECT_EQ(err.Text().find("not-the-password"), std::string::npos);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(RunLoop(ioc, session->Query("SELECT 1", {})).err.Text(), err.Text());
  EXPECT_EQ(RunLoop(ioc, session->Exec("SELECT 1")).Text(), err.Text());
}

TEST(SessionOpen, HostNamesAreResolvedToEveryAddress) {
  asio::io_context ioc;
  Settings s = PgTestCluster::Get().Settings();
  // Resolved on a helper thread; whichever of its addresses comes first, one of them is
  // the server's.
  s.host = "localhost,127.0.0.1";
  std::shared_ptr<Session> session;
  const base::Error err = RunLoop(ioc, Open(s, session));
  EXPECT_FALSE(err) << err.Text();
}

TEST(SessionOpen, FailureKindsFollowTheCause) {
  asio::io_context ioc;
  Settings badPort = PgTestCluster::Get().Settings();
  badPort.port = 0;
  Settings noServer = PgTestCluster::Get().Settings();
  noServer.host = "127.0.0.1";
  noServer.port = 1;
  Settings noHost = PgTestCluster::Get().Settings();
  noHost.host = "";
  std::shared_ptr<Session> session;

  const base::Error parse = RunLoop(ioc, Open(badPort, session));
  EXPECT_TRUE(parse.IsInvalidArgument()) << parse.Text();
  EXPECT_NE(parse.Text().find("invalid port (outside range)"), std::string::npos);
  for (const Settings& s : {noServer, noHost}) {
    const base::Error err = RunLoop(ioc, Open(s, session));
    EXPECT_TRUE(err.IsIO()) << err.Text();
    EXPECT_EQ(err.SqlState(), "");
    EXPECT_EQ(err.Text().rfind("failed to connect to `host=" + s.host + " ", 0), 0u) << err.Text();
  }
}

// A hot standby of the test cluster on the same port of another loopback address,
// made with pg_basebackup; removed again at the end of the test.
class Standby {
 public:
  static constexpr const char* kAddress = "127.0.0.2";

  Standby() {
    PgTestCluster& primary = PgTestCluster::Get();
    const std::string socket = primary.Sql("SHOW unix_socket_directories");
    port_ = primary.Sql("SHOW port");
    dir_ =
        std::filesystem::temp_directory_path() / ("liftpass-standby-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    asPostgres_ = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    if (::geteuid() == 0) shell("chown postgres '" + dir_.string() + "'");
    shell(asPostgres_ + kBin + "pg_basebackup -R -c fast -D '" + data() + "' -h '" + socket +
          "' -p " + port_ + " -U postgres");
    shell(asPostgres_ + "sh -c \"echo 'host all all 127.0.0.0/8 scram-sha-256' >> '" + data() +
          "/pg_hba.conf'\"");
    shell(asPostgres_ + kBin + "pg_ctl -D '" + data() + "' -w -l '" + dir_.string() +
          "/server.log' start -o \"-c listen_addresses=" + kAddress +
          " -c unix_socket_directories='" + dir_.string() + "' -p " + port_ + "\"");
  }
  ~Standby() {
    std::system(
        (asPostgres_ + kBin + "pg_ctl -D '" + data() + "' -m immediate stop >/dev/null").c_str());
    std::filesystem::remove_all(dir_);
  }

 private:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
  std::string data() const { return (dir_ / "data").string(); }
  static void shell(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null").c_str()) != 0) {
      throw std::runtime_error("failed: " + cmd);
    }
  }

  std::filesystem::path dir_;
  std::string port_;
  std::string asPostgres_;
};

// libpq, given one address at a time, cannot make its two passes for prefer-standby
// itself: with the primary listed first it would take the primary at once.
TEST(SessionOpen, PreferStandbyTriesEveryAddressForAStandbyFirst) {
  const Standby standby;
  asio::io_context ioc;
  Settings s = PgTestCluster::Get().Settings();
  ASSERT_EQ(s.host, "127.0.0.1");
  struct Case {
    std::string hosts;
    std::string role;
    std::string inRecovery;  // of the server the session reached
  };
  const Case cases[] = {
      {"127.0.0.1,127.0.0.2", "prefer-standby", "true"},
      {"127.0.0.2,127.0.0.1", "prefer-standby", "true"},
      {"127.0.0.1", "prefer-standby", "false"},
      {"127.0.0.1,127.0.0.2", "standby", "true"},
      {"127.0.0.2,127.0.0.1", "primary", "false"},
      {"127.0.0.2,127.0.0.1", "any", "true"},
  };
  for (const Case& c : cases) {
    ::setenv("PGTARGETSESSIONATTRS", c.role.c_str(), 1);
    s.host = c.hosts;
    std::shared_ptr<Session> session;
    const base::Error err = RunLoop(ioc, Open(s, session));
    ASSERT_FALSE(err) << c.hosts << " " << c.role << ": " << err.Text();
    const QueryResult r = RunLoop(ioc, session->Query("SELECT pg_is_in_recovery()::text", {}));
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.rows[0][0], c.inRecovery) << c.hosts << " " << c.role;
  }
  ::unsetenv("PGTARGETSESSIONATTRS");
}

// The configuration's role is asked for over every address, whatever the environment says.
// An address that takes connections and never answers, before the server's in db_addr:
// the try's one limit is shared out, so the silent address has its part and the server
// still answers within the limit, in one pass or in prefer-standby's two.
TEST(SessionOpen, ASilentAddressLeavesTheNextOneItsShareOfTheTry) {
  asio::io_context ioc;
  Settings s = PgTestCluster::Get().Settings();
  ASSERT_EQ(s.host, "127.0.0.1");
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(s.port));
  ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.3", &address.sin_addr), 1);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  s.host = "127.0.0.3,127.0.0.1";
  s.timeoutSeconds = 4;
  for (const char* role : {"any", "prefer-standby"}) {
    ::setenv("PGTARGETSESSIONATTRS", role, 1);
    std::shared_ptr<Session> session;
    const auto began = std::chrono::steady_clock::now();
    const base::Error err = RunLoop(ioc, Open(s, session));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_FALSE(err) << role << ": " << err.Text();
    EXPECT_LT(took, std::chrono::seconds(s.timeoutSeconds)) << role;
  }
  ::unsetenv("PGTARGETSESSIONATTRS");
  ::close(silent);
}

TEST(SessionOpen, ConfiguredReadWriteSkipsTheStandby) {
  const Standby standby;
  asio::io_context ioc;
  Settings s = PgTestCluster::Get().Settings();
  s.host = "127.0.0.2,127.0.0.1";
  s.targetSessionAttrs = "read-write";
  ::setenv("PGTARGETSESSIONATTRS", "standby", 1);
  std::shared_ptr<Session> session;
  const base::Error err = RunLoop(ioc, Open(s, session));
  ::unsetenv("PGTARGETSESSIONATTRS");
  ASSERT_FALSE(err) << err.Text();
  const QueryResult r = RunLoop(ioc, session->Query("SELECT pg_is_in_recovery()::text", {}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.rows[0][0], "false");
}

}  // namespace
}  // namespace liftpass::db
