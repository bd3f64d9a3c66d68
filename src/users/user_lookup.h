// The primary-key lookup of one user record.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/way_out.h"
#include "db/session.h"
#include "users/user_info.h"

namespace liftpass::users {

// The outcome of a lookup, exactly one of:
//   found      err empty;                                    rowsRead 1; `user` filled
//   not found  err.IsNotFound(), text "record not found";    rowsRead 0; `user` unchanged
//   failed     the statement's error (see db::Session), e.g.
//              err.IsServer() with SqlState() "42P01" for a
//              missing table, or an I/O error;               rowsRead 0; `user` unchanged
// A failed lookup changes nothing and may be repeated at once.
struct LookupResult {
  base::Error err;
  std::int64_t rowsRead = 0;
};

// Reads the row whose id equals user.ID byte for byte (no trimming or case folding)
// and fills ID, Name and UserData from it; a NULL leaves its field as it was; columns
// of other names are ignored. Logs nothing. Runs on the session's event loop; any
// number of lookups may run at once.
//
// With `retrySeconds` above 0, a read that fails for a reason a new connection may
// cure (db::NewConnectionMayCure: the server gone or restarting, no primary yet, a
// time limit run out) is sent again, the same statement on another connection, after a
// short backoff, for as long as the budget lasts (db::RetryRead); the last error is the
// outcome. 0: one try. `onRetry`, when set, is called as each repetition begins; once
// `stopRetrying` (when given) is taken, no new try begins (see db::RetryRead).
boost::asio::awaitable<LookupResult> FindUserByID(db::Session& session, UserInfo& user,
                                                  std::int64_t retrySeconds = 0,
                                                  std::function<void()> onRetry = {},
                                                  base::WayOut* stopRetrying = nullptr);

}  // namespace liftpass::users
