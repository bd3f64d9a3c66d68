// One open server connection: running statements on it without blocking the event loop,
// with its prepared-statement cache (internal to db).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "db/query_result.h"

struct pg_conn;
struct pg_result;

namespace liftpass::db {

// Not shared: the pool hands it to one caller at a time, and each call must finish
// before the next starts. Every call suspends the calling coroutine while it waits for
// the server, with no time-out; the event loop goes on meanwhile.
class Connection {
 public:
  // Takes over `conn`, which has completed its start-up, and puts it in non-blocking
  // mode. Finished (closed) with the object.
  explicit Connection(::pg_conn* conn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A read: prepared once per statement text on this connection, then executed with
  // the parameters as text values.
  boost::asio::awaitable<QueryResult> Query(std::string_view sql,
                                            const std::vector<std::string>& params);
  // A read sent as one simple query.
  boost::asio::awaitable<QueryResult> QuerySimple(std::string_view sql);
  // A statement without rows, sent as one simple query.
  boost::asio::awaitable<base::Error> Exec(std::string_view sql);
  // The simple query "-- ping".
  boost::asio::awaitable<base::Error> Ping();

  // Reads, without waiting and without sending anything, what the server sent while
  // the connection sat idle; false when the server has closed it meanwhile (a restart,
  // an administrator ending the session).
  bool StillOpen();
  // True once the connection to the server is lost.
  bool Broken() const;

  // Pool bookkeeping: when the connection was last handed out.
  std::chrono::steady_clock::time_point lastHandOut{};

 private:
  // Sends what libpq has queued, then reads every result of the one statement sent.
  // The first failure is the statement's error: a server that reports an error and
  // then closes the connection is heard, not the closing.
  boost::asio::awaitable<QueryResult> finish();
  QueryResult failed() const;

  ::pg_conn* conn_;
  bool broken_ = false;                                    // left mid-statement: never reused
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
  int nextStatement_ = 0;
};

}  // namespace liftpass::db
