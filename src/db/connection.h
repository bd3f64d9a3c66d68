#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/outside_settings.h"
#include "db/query_result.h"
#include "db/settings.h"

struct pg_conn;
struct pg_result;

namespace liftpass::db {

// Everything needed to open a connection, fixed when the session is opened.
struct ConnectPlan {
  Settings settings;
  OutsideSettings outside;
  std::vector<std::pair<std::string, std::string>> pinned;  // see PinnedOptions
};

// One open server connection. Not thread-safe: the pool hands it to one caller at a time.
class Connection {
 public:
  // Resolves the host, tries its addresses in order and returns the first connection
  // that completes the start-up, or the error text of the last attempt.
  static Error Open(const ConnectPlan& plan, std::unique_ptr<Connection>& out);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A read: prepared once per statement text on this connection, then executed with
  // the parameters as text values.
  QueryResult Query(std::string_view sql, const std::vector<std::string>& params);
  // A read sent as one simple query.
  QueryResult QuerySimple(std::string_view sql);
  // A statement without rows, sent as one simple query.
  Error Exec(std::string_view sql);
  // The simple query "-- ping".
  Error Ping();

  // True once the connection to the server is lost.
  bool Broken() const;

  // Pool bookkeeping: when the connection was last handed out.
  std::chrono::steady_clock::time_point lastHandOut{};

 private:
  explicit Connection(::pg_conn* conn) : conn_(conn) {}
  QueryResult collect(::pg_result* res);
  QueryResult execPrepared(const std::string& name, const std::vector<std::string>& params);

  ::pg_conn* conn_;
  std::unordered_map<std::string, std::string> prepared_;  // statement text -> name
  int nextStatement_ = 0;
};

// The libpq connection string for one attempt (holds the password).
std::string LibpqConnInfo(const ConnectPlan& plan, const std::string& host,
                          const std::string& hostaddr);

}  // namespace liftpass::db
