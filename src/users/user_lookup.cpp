// The primary-key lookup of one user record.
#include "users/user_lookup.h"

#include <string>
#include <vector>

#include "db/retry.h"

namespace liftpass::users {

namespace {

constexpr const char* kRecordNotFound = "record not found";
// The statement text, its ORDER BY and its LIMIT parameter included, is part of the
// service's interface with database administrators: keep it as it is.
constexpr const char* kByPrimaryKey =
    "SELECT * FROM \"user_infos\" WHERE \"user_infos\".\"id\" = $1 ORDER BY \"user_infos\".\"id\" "
    "LIMIT $2";

}  // namespace

boost::asio::awaitable<LookupResult> FindUserByID(db::Session& session, UserInfo& user,
                                                  std::int64_t retrySeconds,
                                                  std::function<void()> onRetry,
                                                  base::WayOut* stopRetrying) {
  // The read by primary key changes nothing, so it is safe to send again.
  const std::string id = user.ID;
  const auto read = [&session, &id]() -> boost::asio::awaitable<db::QueryResult> {
    // Built before the co_await: g++ 12 cannot hold a braced list across it.
    std::vector<std::string> params{id, "1"};
    co_return co_await session.Query(kByPrimaryKey, std::move(params));
  };
  const db::RetriedRead tried =
      co_await db::RetryRead(retrySeconds, read, std::move(onRetry), stopRetrying);
  const db::QueryResult& result = tried.result;
  if (result.err) co_return LookupResult{result.err, 0};
  if (result.rows.empty()) {
    co_return LookupResult{base::Error::NotFound(kRecordNotFound), 0};
  }

  const db::Row& row = result.rows.front();
  UserInfo found = user;
  for (std::size_t i = 0; i < result.columns.size() && i < row.size(); ++i) {
    if (!row[i]) continue;  // NULL keeps what the record held
    const std::string& column = result.columns[i];
    if (column == "id") {
      found.ID = *row[i];
    } else if (column == "name") {
      found.Name = *row[i];
    } else if (column == "user_data") {
      found.UserData = *row[i];
    }
  }
  user = std::move(found);
  co_return LookupResult{base::Error{}, 1};
}

}  // namespace liftpass::users
