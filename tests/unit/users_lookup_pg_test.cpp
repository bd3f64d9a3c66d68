// The primary-key lookup against a real server: found, not found and failed.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/session.h"
#include "pg_test_cluster.h"
#include "run_loop.h"
#include "users/migration.h"
#include "users/user_lookup.h"

namespace liftpass::users {
namespace {

using testing::PgTestCluster;
using testing::RunLoop;

// GoogleTest builds a new fixture for each test, so SetUp gives each one its own database,
// migrated and seeded with five rows. That is why a test may alter or drop user_infos without
// upsetting the others. The server behind PgTestCluster::Get() is shared.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PgTestCluster& cluster = PgTestCluster::Get();
    dbname_ = cluster.CreateDatabase();
    // An empty error text counts as success here. A failed ASSERT in SetUp also keeps the test
    // body from running, so no test dereferences a session that did not open.
    ASSERT_FALSE(RunLoop(ioc_, db::Open(cluster.Settings(dbname_), session_)).Text().size())
        << "open failed";
    ASSERT_FALSE(RunLoop(ioc_, MigrateUserInfos(*session_)));
    // The doubled quote is SQL escaping, so the stored id starts with q'" and has one single
    // quote. The blank id is two spaces.
    cluster.Sql(
        "INSERT INTO user_infos (id, name, user_data) VALUES "
        "('1001', '张伟', 'A座 12层'), ('abc', 'Lower', 'x'), ('nulls', NULL, NULL), "
        "('q''\"; DROP TABLE user_infos; --', 'Quote', 'y'), ('  ', 'Blank', '')",
        dbname_);
  }

  // The key goes in through user.ID and the row comes back in the same object.
  LookupResult find(UserInfo& user) { return RunLoop(ioc_, FindUserByID(*session_, user)); }

  std::string dbname_;
  boost::asio::io_context ioc_;  // before the session, whose connections it watches
  std::shared_ptr<db::Session> session_;
};

TEST_F(LookupTest, FindsByExactIdentifier) {
  struct Case {
    std::string id;
    std::string name;
    std::string data;
  };
  // A NULL column and an empty string both read back as "", as the nulls and blank rows show.
  const Case cases[] = {{"1001", "张伟", "A座 12层"},
                        {"abc", "Lower", "x"},
                        {"nulls", "", ""},
                        {"q'\"; DROP TABLE user_infos; --", "Quote", "y"},
                        {"  ", "Blank", ""}};
  for (const Case& c : cases) {
    UserInfo user;
    user.ID = c.id;
    const LookupResult r = find(user);
    EXPECT_FALSE(r.err) << c.id << ": " << r.err.Text();
    EXPECT_EQ(r.rowsRead, 1);
    EXPECT_EQ(user.ID, c.id);
    EXPECT_EQ(user.Name, c.name);
    EXPECT_EQ(user.UserData, c.data);
  }
  // Still five rows: the id holding DROP TABLE was matched as plain data and never run.
  EXPECT_EQ(PgTestCluster::Get().Sql("SELECT count(*) FROM user_infos", dbname_), "5");
}

TEST_F(LookupTest, NearMissesAreNotFound) {
  // Each id is one step from a stored key: case, padding, a prefix (100), an extension (10010),
  // one space against the stored two, or a LIKE wildcard.
  const std::string ids[] = {"ABC",   "Abc", "abc ",        " abc",    "1001 ", "100",
                             "10010", " ",   "' OR '1'='1", "nulls\t", "%",     "abc'--"};
  for (const std::string& id : ids) {
    UserInfo user;
    user.ID = id;
    const LookupResult r = find(user);
    EXPECT_TRUE(r.err.IsNotFound()) << id << ": " << r.err.Text();
    EXPECT_FALSE(r.err.IsServer() || r.err.IsIO());
    EXPECT_EQ(r.err.Text(), "record not found");
    EXPECT_EQ(r.rowsRead, 0);
    EXPECT_EQ(user.ID, id);
    EXPECT_TRUE(user.Name.empty());
  }
  // Same text, another kind: the kind decides, never the text.
  EXPECT_FALSE(base::Error::New("record not found").IsNotFound());
}

TEST_F(LookupTest, InvalidBytesFailWithTheServersError) {
  UserInfo user;
  // The explicit length keeps the NUL byte; without it the string would end at "a".
  user.ID = std::string("a\0b", 3);
  LookupResult r = find(user);
  EXPECT_NE(r.err.Text().find("(SQLSTATE 22021)"), std::string::npos) << r.err.Text();
  // Neither byte can occur in UTF-8. Reusing the session also shows that it survives the first
  // rejection.
  user.ID = "\xff\xfe";
  r = find(user);
  EXPECT_NE(r.err.Text().find("(SQLSTATE 22021)"), std::string::npos) << r.err.Text();
  EXPECT_EQ(r.err.SqlState(), "22021");
  EXPECT_FALSE(r.err.IsNotFound());
  EXPECT_EQ(r.rowsRead, 0);
}

TEST_F(LookupTest, ExtraColumnsAreIgnoredAndNewColumnsSeen) {
  UserInfo before;
  before.ID = "abc";
  // This lookup must precede the ALTER, so that a statement is already held when the table
  // changes.
  ASSERT_FALSE(find(before).err);
  // The held statement's row type changes under it.
  PgTestCluster::Get().Sql("ALTER TABLE user_infos ADD COLUMN age integer DEFAULT 3", dbname_);
  UserInfo user;
  user.ID = "abc";
  const LookupResult r = find(user);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(user.Name, "Lower");
}

TEST_F(LookupTest, MissingTableFailsWithUndefinedRelation) {
  PgTestCluster::Get().Sql("DROP TABLE user_infos", dbname_);
  UserInfo user;
  user.ID = "1001";
  for (int i = 0; i < 2; ++i) {  // repeatable at once
    const LookupResult r = find(user);
    EXPECT_EQ(r.err.Text(), "ERROR: relation \"user_infos\" does not exist (SQLSTATE 42P01)");
    EXPECT_EQ(r.err.SqlState(), "42P01");
    EXPECT_EQ(r.rowsRead, 0);
    EXPECT_TRUE(user.Name.empty());
  }
}

TEST_F(LookupTest, ServerRestartBetweenLookups) {
  UserInfo user;
  user.ID = "1001";
  // Leaves the session with a connection from before the restart, which the next lookups must get
  // past without an error.
  ASSERT_FALSE(find(user).err);
  PgTestCluster::Get().Restart();
  // Straight after the restart (no reuse test within a second) and again later.
  for (int i = 0; i < 2; ++i) {
    // A fresh object each pass, so the name cannot be left over from an earlier lookup.
    UserInfo again;
    again.ID = "1001";
    const LookupResult r = find(again);
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(again.Name, "张伟");
  }
}

}  // namespace
}  // namespace liftpass::users
