#include "users/user_lookup.h"

#include <string>
#include <vector>

namespace liftpass {

const Error ErrRecordNotFound = Error::New("record not found");

namespace {

constexpr const char* kByPrimaryKey =
    "SELECT * FROM \"user_infos\" WHERE \"user_infos\".\"id\" = $1 ORDER BY \"user_infos\".\"id\" "
    "LIMIT $2";

}  // namespace

LookupResult FindUserByID(db::Session& session, UserInfo& user) {
  const db::QueryResult result = session.Query(kByPrimaryKey, {user.ID, "1"});
  if (result.err) return {result.err, 0};
  if (result.rows.empty()) return {ErrRecordNotFound, 0};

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
  return {{}, 1};
}

}  // namespace liftpass
