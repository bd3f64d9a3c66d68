#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/session.h"
#include "pg_test_cluster.h"

namespace liftpass::db {
namespace {

using liftpass::testing::PgTestCluster;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = "session-test-" + std::to_string(++counter_);
    ::setenv("PGAPPNAME", app_.c_str(), 1);
    // Kept for the whole test: every new connection reads it when it opens.
    const Error err = Open(PgTestCluster::Get().Settings(), session_);
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override { ::unsetenv("PGAPPNAME"); }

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

  static inline int counter_ = 0;
  std::string app_;
  std::shared_ptr<Session> session_;
};

TEST_F(SessionTest, OpenLeavesOneIdleCheckedConnection) {
  EXPECT_EQ(session_->IdleCount(), 1u);
  EXPECT_EQ(backends("1"), "1");
  EXPECT_EQ(PgTestCluster::Get().Sql("SELECT state || '|' || query FROM pg_stat_activity "
                                     "WHERE application_name = '" +
                                     app_ + "'"),
            "idle|-- ping");
  const QueryResult r = session_->Query("SELECT current_setting('TimeZone'), $1::text", {"x"});
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0][0], "Asia/Shanghai");
  EXPECT_EQ(r.rows[0][1], "x");
  EXPECT_EQ(backends("1"), "1");  // the statement reused the checked connection
}

TEST_F(SessionTest, ResultsCarryNamesNullsAndServerErrors) {
  QueryResult r = session_->Query("SELECT NULL::text AS a, '' AS b, $1 AS c", {"it's"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.ColumnIndex("c"), 2);
  EXPECT_EQ(r.ColumnIndex("z"), -1);
  EXPECT_FALSE(r.rows[0][0].has_value());
  EXPECT_EQ(r.rows[0][1], "");
  EXPECT_EQ(r.rows[0][2], "it's");

  struct Case {
    std::string sql;
    std::string text;
  };
  const Case cases[] = {
      {"SELECT * FROM no_such_table",
       "ERROR: relation \"no_such_table\" does not exist "
       "(SQLSTATE 42P01)"},
      {"CREATE TABLE (", "ERROR: syntax error at or near \"(\" (SQLSTATE 42601)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_->Query(c.sql, {}).err.Text(), c.text);
    EXPECT_EQ(session_->QuerySimple(c.sql).err.Text(), c.text);
    EXPECT_EQ(session_->Exec(c.sql).Text(), c.text);
  }
  EXPECT_FALSE(session_->Exec("-- ping"));
  EXPECT_EQ(session_->IdleCount(), 1u);  // server errors do not cost the connection
}

TEST_F(SessionTest, ConcurrentStatementsOpenConnectionsAndKeepTwoIdle) {
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<QueryResult> results(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &results] {
      results[i] = session_->Query("SELECT pg_sleep(0.5), $1::text", {std::to_string(i)});
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(results[i].err) << results[i].err.Text();
    EXPECT_EQ(results[i].rows[0][1], std::to_string(i));
  }
  EXPECT_EQ(session_->IdleCount(), Session::kMaxIdle);
  EXPECT_EQ(backends("2"), "2");
}

TEST_F(SessionTest, KilledConnectionIsReplaced) {
  const std::string killed = PgTestCluster::Get().Sql(
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
      app_ + "'");
  ASSERT_EQ(killed, "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // due for the reuse test
  const QueryResult r = session_->Query("SELECT 1", {});
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(session_->IdleCount(), 1u);
}

TEST(SessionOpen, FailedOpenStillGivesAnUnusableSession) {
  Settings s = PgTestCluster::Get().Settings();
  s.password = "not-the-password";
  std::shared_ptr<Session> session;
  const Error err = Open(s, session);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("(SQLSTATE 28P01)"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("not-the-password"), std::string::npos);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Query("SELECT 1", {}).err.Text(), err.Text());
  EXPECT_EQ(session->Exec("SELECT 1").Text(), err.Text());
}

}  // namespace
}  // namespace liftpass::db
