// The database session: a pool of PostgreSQL connections shared by every task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/query_result.h"
#include "db/settings.h"

namespace liftpass::db {

class Connection;
struct ConnectPlan;

// The pool: no upper limit on open connections, a new one whenever a statement finds
// none idle; at most kMaxIdle kept idle; a connection that served before is tested with
// "-- ping" (at most once a second) before it serves again, and one that fails the test
// is dropped for another. A statement, once sent, is never sent again: if its
// connection breaks, the statement's error is the answer and the connection is dropped.
//
// Statements are coroutines of one event loop, any number at once; each suspends its
// caller until the server has answered, and the loop goes on serving meanwhile. Without
// a time limit (Settings::timeoutSeconds 0) nothing is given up on; with one, a statement's
// whole try (the reuse tests of idle connections, the name lookup and the opening over
// every address and pass, the statement itself) ends within it: what runs over drops
// its connection, and the statement fails with a text saying what timed out. A reuse test
// that fails in time hands over to the next connection in what is left. Use the session
// from that loop only.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A read with parameters $1, $2, ... sent as text values (the unnamed prepared
  // statement: parsed, bound and executed in one exchange).
  // The result holds the rows, or the error: a server error with its SQLSTATE, or an
  // I/O error when no connection could be had or the link broke.
  boost::asio::awaitable<QueryResult> Query(std::string_view sql, std::vector<std::string> params);
  // A read sent as one simple query, for statements with their values in the text.
  boost::asio::awaitable<QueryResult> QuerySimple(std::string_view sql);
  // A statement without rows (a schema change), sent as one simple query.
  boost::asio::awaitable<base::Error> Exec(std::string_view sql);

  // The time limit of each exchange from now on (Settings::timeoutSeconds): the next open,
  // reuse test or statement keeps it, whether on a new connection or an idle one; an
  // exchange under way keeps the one it began with.
  void SetTimeoutSeconds(std::int64_t seconds);

  // Connections kept idle in the pool right now.
  std::size_t IdleCount() const { return idle_.size(); }
  // Connections running a statement right now.
  std::size_t BusyCount() const { return busy_; }

  static constexpr std::size_t kMaxIdle = 2;

 private:
  friend boost::asio::awaitable<base::Error> Open(Settings settings, std::shared_ptr<Session>& out);
  Session(std::unique_ptr<ConnectPlan> plan, base::Error openError);

  // An idle connection that is still open and passes the reuse test, or a new one.
  // All of it by `tryEnd`.
  boost::asio::awaitable<base::Error> acquire(std::unique_ptr<Connection>& out,
                                              std::chrono::steady_clock::time_point tryEnd);
  // Back to the pool, or closed when it broke or kMaxIdle are idle already.
  void release(std::unique_ptr<Connection> conn);
  // One statement on a connection of the pool: `statement(connection, tryEnd)` is awaited,
  // then the connection goes back.
  template <class Statement>
  boost::asio::awaitable<QueryResult> run(Statement statement);

  // Fixed at the open, but for the time limit.
  const std::unique_ptr<ConnectPlan> plan_;
  const base::Error openError_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t busy_ = 0;
};

// Reads the settings and the environment, creates the pool, opens one connection and
// checks it with "-- ping"; that connection stays idle in the pool. `out` is set on
// every path (unusable after a failure: every statement then fails with the open's
// error). Errors: an invalid argument ("cannot parse ..."), a
// server error ("failed to connect ...: server error (... (SQLSTATE 28P01))"), an I/O
// error (resolving, dialling, a broken start-up, "driver: bad connection", a time
// limit run out). Nothing is logged; errors never hold the password.
boost::asio::awaitable<base::Error> Open(Settings settings, std::shared_ptr<Session>& out);

}  // namespace liftpass::db
