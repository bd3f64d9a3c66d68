// One open server connection: running statements on it without blocking the event loop
// (internal to db).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/query_result.h"
#include "db/socket_wait.h"

struct pg_conn;
struct pg_result;

namespace liftpass::db {

// Not shared: the pool hands it to one caller at a time, and each call must finish
// before the next starts. Every call suspends the calling coroutine while it waits for
// the server; the event loop goes on meanwhile. With a time limit, a call that gets no
// full answer in time fails with a timeout error and leaves the connection broken, so
// it is never used again; without one it waits as long as the server takes. A call given
// a deadline of its own (`by`, the end of the caller's try) ends by it too, whichever comes
// first.
//
// Nothing stays prepared on the connection between calls: a read with parameters is
// parsed as the unnamed statement, bound and executed in one exchange, so each call
// may as well reach another server session (a pooler in transaction mode).
class Connection {
 public:
  // Takes over `conn`, which has completed its start-up, and puts it in non-blocking
  // mode. Finished (closed) with the object. `timeoutSeconds` limits each call; 0: none.
  Connection(::pg_conn* conn, std::int64_t timeoutSeconds);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A read: the statement text is parsed as the unnamed statement, then bound with
  // the parameters as text values and executed, in one exchange.
  boost::asio::awaitable<QueryResult> Query(std::string_view sql,
                                            const std::vector<std::string>& params,
                                            Deadline by = kNoDeadline);
  // A read sent as one simple query.
  boost::asio::awaitable<QueryResult> QuerySimple(std::string_view sql, Deadline by = kNoDeadline);
  // A statement without rows, sent as one simple query.
  boost::asio::awaitable<base::Error> Exec(std::string_view sql, Deadline by = kNoDeadline);
  // The simple query "-- ping".
  boost::asio::awaitable<base::Error> Ping(Deadline by = kNoDeadline);

  // Reads, without waiting and without sending anything, what the server sent while
  // the connection sat idle; false when the server has closed it meanwhile (a restart,
  // an administrator ending the session).
  bool StillOpen();
  // True once the connection to the server is lost, or a call ran out of time.
  bool Broken() const;
  // True once a call ran out of time.
  bool TimedOut() const { return timedOut_; }
  // The limit of the calls from now on; 0: none.
  void SetTimeoutSeconds(std::int64_t seconds) { timeoutSeconds_ = seconds; }

  // Pool bookkeeping: when the connection was last handed out.
  std::chrono::steady_clock::time_point lastHandOut{};

 private:
  // Sends what libpq has queued, then reads every result of the one statement sent.
  // The first failure is the statement's error: a server that reports an error and
  // then closes the connection is heard, not the closing. `what` names the exchange
  // in the timeout error.
  boost::asio::awaitable<QueryResult> finish(std::string_view what, Deadline by);
  QueryResult failed() const;

  ::pg_conn* conn_;
  std::int64_t timeoutSeconds_;
  bool broken_ = false;  // left mid-statement: never reused
  bool timedOut_ = false;
};

}  // namespace liftpass::db
