// The migration of the table "user_infos": create it, or complete an existing one.
#include "users/migration.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace liftpass::users {

namespace asio = boost::asio;

namespace {

constexpr const char* kTable = "user_infos";
constexpr const char* kIndex = "idx_user_infos_id";
// The record's columns in field order; all of them text.
const std::vector<std::string> kColumns = {"id", "name", "user_data"};
constexpr const char* kKeyColumn = "id";

// Every statement of the migration, and the order they run in, is part of the service's
// interface with database administrators, who see them in the server's logs, statistics
// and permission checks: keep them as they are. Some results go unused (the sample row,
// the full types, the column comments, the columns read again before an adjustment);
// their statements still run.
constexpr const char* kTableTest =
    "SELECT count(*) FROM information_schema.tables WHERE table_schema = CURRENT_SCHEMA() AND "
    "table_name = $1 AND table_type = $2";
constexpr const char* kCreateTable =
    "CREATE TABLE \"user_infos\" (\"id\" text,\"name\" text,\"user_data\" text,PRIMARY KEY "
    "(\"id\"))";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS \"idx_user_infos_id\" ON \"user_infos\" (\"id\")";
constexpr const char* kIndexTest =
    "SELECT count(*) FROM pg_indexes WHERE tablename = $1 AND indexname = $2 AND schemaname = "
    "CURRENT_SCHEMA()";

constexpr const char* kCurrentDatabase = "SELECT CURRENT_DATABASE()";
constexpr const char* kColumnsRead =
    "SELECT c.column_name, c.is_nullable = 'YES', COALESCE(t.typname, c.udt_name), "
    "c.character_maximum_length, c.numeric_precision, c.numeric_scale, c.column_default, "
    "d.description "
    "FROM information_schema.columns c "
    "LEFT JOIN pg_catalog.pg_namespace n ON n.nspname = c.table_schema "
    "LEFT JOIN pg_catalog.pg_class r ON r.relname = c.table_name AND r.relnamespace = n.oid "
    "LEFT JOIN pg_catalog.pg_attribute a ON a.attrelid = r.oid AND a.attname = c.column_name "
    "LEFT JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_catalog.pg_description d ON d.objoid = r.oid AND d.objsubid = a.attnum "
    "WHERE c.table_catalog = $1 AND c.table_schema = CURRENT_SCHEMA() AND c.table_name = $2 "
    "ORDER BY c.ordinal_position";
constexpr const char* kSampleRow = "SELECT * FROM \"user_infos\" LIMIT 1";
constexpr const char* kConstraintsRead =
    "SELECT u.column_name, t.constraint_name, t.constraint_type, "
    "(SELECT count(*) FROM information_schema.constraint_column_usage o "
    "WHERE o.constraint_schema = t.constraint_schema AND o.constraint_name = t.constraint_name "
    "AND o.table_name = t.table_name) "
    "FROM information_schema.table_constraints t "
    "JOIN information_schema.constraint_column_usage u ON u.constraint_schema = "
    "t.constraint_schema AND u.constraint_name = t.constraint_name AND u.table_name = "
    "t.table_name "
    "WHERE t.table_schema = CURRENT_SCHEMA() AND t.table_name = $1 AND t.constraint_type IN "
    "('PRIMARY KEY', 'UNIQUE')";
constexpr const char* kFullTypesRead =
    "SELECT a.attname, format_type(a.atttypid, a.atttypmod) FROM pg_catalog.pg_attribute a "
    "JOIN pg_catalog.pg_class r ON r.oid = a.attrelid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = r.relnamespace "
    "WHERE n.nspname = CURRENT_SCHEMA() AND r.relname = $1 AND a.attnum > 0 AND NOT "
    "a.attisdropped";
constexpr const char* kCommentRead =
    "SELECT d.description FROM pg_catalog.pg_description d "
    "JOIN pg_catalog.pg_class r ON r.oid = d.objoid "
    "JOIN pg_catalog.pg_namespace n ON n.oid = r.relnamespace "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = r.oid AND a.attnum = d.objsubid "
    "WHERE n.nspname = CURRENT_SCHEMA() AND r.relname = $1 AND a.attname = $2";

std::string quoted(const std::string& identifier) { return "\"" + identifier + "\""; }

// A statement's parameters. Built outside the coroutines: g++ 12 cannot hold a braced
// list of texts across a co_await.
template <class... T>
std::vector<std::string> params(const T&... values) {
  return {std::string(values)...};
}

// What the catalog says about one column of the table.
struct ColumnFacts {
  bool nullable = true;
  std::string typeName;
  bool hasDefault = false;
  bool hasComment = false;
  bool ownUnique = false;  // a unique constraint on this column alone
};

// A count from a one-value read; nullopt when the read failed.
asio::awaitable<std::optional<long long>> readCount(db::Session& session, const char* sql,
                                                    std::vector<std::string> params) {
  const db::QueryResult r = co_await session.Query(sql, std::move(params));
  if (r.err || r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) co_return std::nullopt;
  try {
    co_return std::stoll(*r.rows[0][0]);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Reads the table's columns the way every adjustment decision needs them.
asio::awaitable<base::Error> readColumns(db::Session& session,
                                         std::map<std::string, ColumnFacts>& out) {
  out.clear();
  const db::QueryResult database = co_await session.Query(kCurrentDatabase, params());
  if (database.err) co_return database.err;
  const std::string dbName =
      !database.rows.empty() && database.rows[0][0] ? *database.rows[0][0] : std::string();

  const db::QueryResult columns = co_await session.Query(kColumnsRead, params(dbName, kTable));
  if (columns.err) co_return columns.err;
  for (const db::Row& row : columns.rows) {
    if (!row[0]) continue;
    ColumnFacts& facts = out[*row[0]];
    facts.nullable = row[1] && (*row[1] == "t" || *row[1] == "true");
    facts.typeName = row[2].value_or("");
    facts.hasDefault = row[6].has_value();
    facts.hasComment = row[7].has_value() && !row[7]->empty();
  }

  const db::QueryResult sample = co_await session.QuerySimple(kSampleRow);
  if (sample.err) co_return sample.err;

  const db::QueryResult constraints = co_await session.Query(kConstraintsRead, params(kTable));
  if (constraints.err) co_return constraints.err;
  for (const db::Row& row : constraints.rows) {
    if (!row[0] || !row[2]) continue;
    auto it = out.find(*row[0]);
    if (it == out.end()) continue;
    if (*row[2] == "UNIQUE" && row[3] && *row[3] == "1") it->second.ownUnique = true;
  }

  const db::QueryResult fullTypes = co_await session.Query(kFullTypesRead, params(kTable));
  co_return fullTypes.err;
}

// Brings one present column of the record to a nullable text column.
asio::awaitable<base::Error> adjustColumn(db::Session& session, const std::string& column,
                                          const ColumnFacts& facts) {
  const bool isText = facts.typeName == "text";
  if (!isText || facts.hasDefault || facts.hasComment) {
    std::map<std::string, ColumnFacts> again;
    base::Error err = co_await readColumns(session, again);
    if (err) co_return err;
    if (!isText) {
      const std::string sql = "ALTER TABLE " + quoted(kTable) + " ALTER COLUMN " + quoted(column) +
                              " TYPE text USING " + quoted(column) + "::text";
      err = co_await session.Exec(sql);
      if (err) co_return err;
    }
    if (!facts.nullable) {
      const std::string sql =
          "ALTER TABLE " + quoted(kTable) + " ALTER COLUMN " + quoted(column) + " DROP NOT NULL";
      err = co_await session.Exec(sql);
      if (err) co_return err;
    }
  }
  if (facts.ownUnique) {
    const std::string sql = "ALTER TABLE " + quoted(kTable) + " DROP CONSTRAINT " +
                            quoted("uni_" + std::string(kTable) + "_" + column);
    co_return co_await session.Exec(sql);
  }
  co_return base::Error{};
}

}  // namespace

asio::awaitable<base::Error> MigrateUserInfos(db::Session& session) {
  // A failed test counts as absence; the creating statement then reports.
  const std::optional<long long> tables =
      co_await readCount(session, kTableTest, params(kTable, "BASE TABLE"));
  if (!tables || *tables <= 0) {
    base::Error err = co_await session.Exec(kCreateTable);
    if (err) co_return err;
    co_return co_await session.Exec(kCreateIndex);
  }

  std::map<std::string, ColumnFacts> columns;
  base::Error err = co_await readColumns(session, columns);
  if (err) co_return err;
  for (const std::string& column : kColumns) {
    auto it = columns.find(column);
    if (it == columns.end()) {
      const std::string sql = "ALTER TABLE " + quoted(kTable) + " ADD " + quoted(column) + " text";
      err = co_await session.Exec(sql);
      if (err) co_return err;
      continue;
    }
    if (column != kKeyColumn) {
      err = co_await adjustColumn(session, column, it->second);
      if (err) co_return err;
    }
    (void)co_await session.Query(kCommentRead, params(kTable, column));  // result unused
  }

  const std::optional<long long> indexes =
      co_await readCount(session, kIndexTest, params(kTable, kIndex));
  if (!indexes || *indexes == 0) co_return co_await session.Exec(kCreateIndex);
  co_return base::Error{};
}

}  // namespace liftpass::users
