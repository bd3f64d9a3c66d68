// The database session: a pool of PostgreSQL connections shared by every task.
#include "db/session.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "db/connect.h"
#include "db/connection.h"
#include "db/error_text.h"
#include "db/outside_settings.h"
#include "db/retry.h"

namespace liftpass::db {

namespace asio = boost::asio;

namespace {

constexpr auto kReuseTestInterval = std::chrono::seconds(1);

// libpq turns PGTZ, PGDATESTYLE and PGGEQO into start-up parameters on its own.
// PGTZ carries the session time zone (the start-up parameter "timezone", which the
// server and poolers take as TimeZone), the others must have no effect.
void fixStartupVariables() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("PGTZ", std::string(kSessionTimeZone).c_str(), 1);
    ::unsetenv("PGDATESTYLE");
    ::unsetenv("PGGEQO");
  });
}

// Counts a running statement for as long as it lives.
class BusyMark {
 public:
  explicit BusyMark(std::size_t& busy) : busy_(busy) { ++busy_; }
  ~BusyMark() { --busy_; }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;

 private:
  std::size_t& busy_;
};

// Halfway from now to `end`; no deadline stays none.
Deadline halfwayTo(Deadline end) {
  if (end == kNoDeadline) return end;
  const auto now = std::chrono::steady_clock::now();
  return end > now ? now + (end - now) / 2 : end;
}

}  // namespace

Session::Session(std::unique_ptr<ConnectPlan> plan, base::Error openError)
    : plan_(std::move(plan)), openError_(std::move(openError)) {}

Session::~Session() = default;

void Session::SetTimeoutSeconds(std::int64_t seconds) { plan_->settings.timeoutSeconds = seconds; }

asio::awaitable<base::Error> Session::acquire(std::unique_ptr<Connection>& out, Deadline tryEnd) {
  out.reset();
  // At most kMaxIdle are tried before a new connection is opened, so a statement moves
  // over a bounded number of connections.
  while (!idle_.empty()) {
    std::unique_ptr<Connection> conn = std::move(idle_.back());
    idle_.pop_back();
    // Closed by the server while idle: dropped without a word sent.
    if (!conn->StillOpen()) continue;
    conn->SetTimeoutSeconds(plan_->settings.timeoutSeconds);
    const auto now = std::chrono::steady_clock::now();
    const bool test = now - conn->lastHandOut > kReuseTestInterval;
    conn->lastHandOut = now;
    if (!test) {
      out = std::move(conn);
      co_return base::Error{};
    }
    // A connection that fails the test, or does not answer it in time, is dropped; the
    // next idle one (or a new one) serves, in what is left of the try. The test may take
    // half of that, so that a connection whose server stopped answering leaves time to
    // open another.
    const base::Error failed = co_await conn->Ping(halfwayTo(tryEnd));
    if (!failed && !conn->Broken()) {
      out = std::move(conn);
      co_return base::Error{};
    }
  }
  std::unique_ptr<Connection> conn;
  base::Error err = co_await Connect(*plan_, conn, tryEnd);
  if (err) co_return err;
  conn->lastHandOut = std::chrono::steady_clock::now();
  out = std::move(conn);
  co_return base::Error{};
}

void Session::release(std::unique_ptr<Connection> conn) {
  if (conn->Broken()) return;
  if (idle_.size() >= kMaxIdle) return;  // closed when `conn` goes out of scope
  idle_.push_back(std::move(conn));
}

template <class Statement>
asio::awaitable<QueryResult> Session::run(Statement statement) {
  if (openError_) co_return QueryResult{openError_, {}, {}};
  // One deadline for all of it: the reuse tests, the opening over every address, the
  // statement. So a try never outlasts db_timeout_seconds, however many addresses.
  const Deadline tryEnd = DeadlineAfter(plan_->settings.timeoutSeconds);
  std::unique_ptr<Connection> conn;
  base::Error err = co_await acquire(conn, tryEnd);
  if (err) co_return QueryResult{err, {}, {}};
  // Counted until this frame ends, however it ends: a statement that throws (or a
  // frame destroyed mid-statement) takes its connection with it, closed, and the count
  // stays right.
  BusyMark busy(busy_);
  QueryResult result = co_await statement(*conn, tryEnd);
  // A connection whose statement failed for a reason a new connection may cure is
  // not trusted again, so a repeated read gets another one.
  if (!result.err || !NewConnectionMayCure(result.err)) release(std::move(conn));
  co_return result;
}

asio::awaitable<QueryResult> Session::Query(std::string_view sql, std::vector<std::string> params) {
  // The lambda lives in run's frame until its statement has been answered.
  return run([sql, params = std::move(params)](Connection& c, Deadline by) {
    return c.Query(sql, params, by);
  });
}

asio::awaitable<QueryResult> Session::QuerySimple(std::string_view sql) {
  return run([sql](Connection& c, Deadline by) { return c.QuerySimple(sql, by); });
}

asio::awaitable<base::Error> Session::Exec(std::string_view sql) {
  QueryResult result = co_await QuerySimple(sql);
  co_return result.err;
}

asio::awaitable<base::Error> Open(Settings settings, std::shared_ptr<Session>& out) {
  fixStartupVariables();
  const EnvLookup env = ProcessEnvironment();
  auto plan = std::make_unique<ConnectPlan>();
  plan->settings = std::move(settings);
  base::Error err = ReadOutsideSettings(plan->settings, env, plan->outside);
  if (err) {
    out.reset(new Session(std::move(plan), err));
    co_return err;
  }
  plan->pinned = PinnedOptions(env);

  // The first connection and its check are one try, as every statement's are.
  const Deadline tryEnd = DeadlineAfter(plan->settings.timeoutSeconds);
  std::unique_ptr<Connection> conn;
  err = co_await Connect(*plan, conn, tryEnd);
  if (!err) {
    err = co_await conn->Ping(tryEnd);
    // A check that ran out of time says so; any other break has no words of its own.
    if (err && conn->Broken() && !conn->TimedOut()) err = BadConnectionError();
  }
  if (err) {
    out.reset(new Session(std::move(plan), err));
    co_return err;
  }
  std::shared_ptr<Session> session(new Session(std::move(plan), base::Error{}));
  conn->lastHandOut = std::chrono::steady_clock::now();
  session->idle_.push_back(std::move(conn));
  out = std::move(session);
  co_return base::Error{};
}

}  // namespace liftpass::db
