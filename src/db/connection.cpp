// One open server connection: running statements on it without blocking the event loop.
#include "db/connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <memory>

#include "db/error_text.h"
#include "db/socket_wait.h"

namespace liftpass::db {

namespace asio = boost::asio;

namespace {

constexpr const char* kPing = "-- ping";

struct ResultDeleter {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

bool resultOk(const PGresult* res) {
  switch (PQresultStatus(res)) {
    case PGRES_TUPLES_OK:
    case PGRES_COMMAND_OK:
    case PGRES_EMPTY_QUERY:
      return true;
    default:
      return false;
  }
}

QueryResult collect(const PGresult* res, const PGconn* conn) {
  QueryResult out;
  if (!resultOk(res)) {
    out.err = StatementError(res, conn);
    return out;
  }
  const int columns = PQnfields(res);
  const int rows = PQntuples(res);
  out.columns.reserve(columns);
  for (int c = 0; c < columns; ++c) out.columns.emplace_back(PQfname(res, c));
  out.rows.reserve(rows);
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Connection::Connection(PGconn* conn, std::int64_t timeoutSeconds)
    : conn_(conn), timeoutSeconds_(timeoutSeconds) {
  // Sends then never wait inside libpq; PQflush says when the socket must be awaited.
  if (PQsetnonblocking(conn_, 1) != 0) broken_ = true;
}

Connection::~Connection() { PQfinish(conn_); }

bool Connection::Broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

bool Connection::StillOpen() {
  // An idle connection has nothing to read unless the server is saying goodbye: its
  // last report (read as a notice), then the end of the stream, which libpq notices
  // only on a read of its own. A few rounds read both; a look costs no wait.
  for (int round = 0; round < 4 && !Broken(); ++round) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    if (PQconsumeInput(conn_) == 0) return false;
  }
  return !Broken();
}

QueryResult Connection::failed() const {
  QueryResult out;
  out.err = StatementError(nullptr, conn_);
  return out;
}

asio::awaitable<QueryResult> Connection::finish(std::string_view what, Deadline by) {
  const Deadline deadline = std::min(DeadlineAfter(timeoutSeconds_), by);
  // The server did not answer in time: what it would still send is of no use, and the
  // connection cannot be trusted with another statement.
  const auto timedOut = [this, what] {
    broken_ = true;
    timedOut_ = true;
    QueryResult out;
    out.err = TimeoutError(what, timeoutSeconds_);
    return out;
  };

  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    // The link failed: the results below hold libpq's report of it.
    if (flushed < 0) break;
    // The server may be sending while we send; read it so neither side stalls.
    if (!co_await WaitSocket(PQsocket(conn_), Readiness::kReadOrWrite, deadline)) {
      co_return timedOut();
    }
    if (PQconsumeInput(conn_) == 0) break;
  }

  QueryResult out;
  bool any = false;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!co_await WaitSocket(PQsocket(conn_), Readiness::kRead, deadline)) {
        co_return timedOut();
      }
      if (PQconsumeInput(conn_) == 0) break;
    }
    if (PQisBusy(conn_)) {
      // libpq could not read and still waits for the server: give up on the connection
      // rather than ask it for a result it would block for.
      broken_ = true;
      if (!any || !out.err) out = failed();
      co_return out;
    }
    ResultPtr res(PQgetResult(conn_));
    if (res == nullptr) break;
    if (!any || !out.err) out = collect(res.get(), conn_);
    any = true;
    if (PQstatus(conn_) != CONNECTION_OK) break;
  }
  if (!any) out = failed();
  co_return out;
}

asio::awaitable<QueryResult> Connection::Query(std::string_view sql,
                                               const std::vector<std::string>& params,
                                               Deadline by) {
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const std::string& p : params) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
    // A text with a NUL byte cannot travel as a C string; the binary form of a text
    // parameter is its bytes, so the server sees (and judges) all of them.
    formats.push_back(p.find('\0') != std::string::npos ? 1 : 0);
  }
  // Parse, Bind, Describe, Execute and Sync of the unnamed statement go out together:
  // one transaction at the server, nothing left behind for the next statement.
  if (PQsendQueryParams(conn_, std::string(sql).c_str(), static_cast<int>(params.size()), nullptr,
                        values.data(), lengths.data(), formats.data(), 0) == 0) {
    co_return failed();
  }
  co_return co_await finish("the statement", by);
}

asio::awaitable<QueryResult> Connection::QuerySimple(std::string_view sql, Deadline by) {
  if (PQsendQuery(conn_, std::string(sql).c_str()) == 0) co_return failed();
  co_return co_await finish(sql == kPing ? "the check \"-- ping\"" : "the statement", by);
}

asio::awaitable<base::Error> Connection::Exec(std::string_view sql, Deadline by) {
  QueryResult result = co_await QuerySimple(sql, by);
  co_return result.err;
}

asio::awaitable<base::Error> Connection::Ping(Deadline by) { return Exec(kPing, by); }

}  // namespace liftpass::db
