#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/connection.h"
#include "db/query_result.h"
#include "db/settings.h"

namespace liftpass::db {

// The database session: a pool of server connections shared by every task.
// Thread-safe; every call blocks until the server has answered, without time-out.
// No upper limit on open connections, at most two kept idle; a connection that
// served before is tested with "-- ping" (at most once a second) before reuse.
class Session {
 public:
  // A session that opens connections according to `plan`; `openError`, when set,
  // makes it unusable: every statement fails with that error.
  Session(ConnectPlan plan, Error openError);
  ~Session();

  // A read with parameters $1, $2, ... sent as text values (prepared statement).
  QueryResult Query(std::string_view sql, const std::vector<std::string>& params);
  // A read sent as one simple query, for statements with their values in the text.
  QueryResult QuerySimple(std::string_view sql);
  // A statement without rows (a schema change), sent as one simple query.
  Error Exec(std::string_view sql);

  // Connections kept idle in the pool right now.
  std::size_t IdleCount() const;

  static constexpr std::size_t kMaxIdle = 2;
  // Connections a statement is tried on before its error is returned.
  static constexpr int kMaxAttempts = 3;

 private:
  friend Error Open(const Settings& settings, std::shared_ptr<Session>& out);

  // Takes an idle connection that passes the reuse test, or opens a new one.
  Error acquire(bool fresh, std::unique_ptr<Connection>& out);
  void release(std::unique_ptr<Connection> conn);
  template <class F>
  auto run(bool retryAfterSend, F&& statement) -> decltype(statement(std::declval<Connection&>()));

  const ConnectPlan plan_;
  const Error openError_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Reads the settings and the environment, creates the pool, opens one connection and
// checks it with "-- ping"; that connection stays idle in the pool. `out` is set on
// every path (unusable after a failure). Nothing is logged; errors never hold the password.
Error Open(const Settings& settings, std::shared_ptr<Session>& out);

}  // namespace liftpass::db
