#include "db/session.h"

#include <cstdlib>
#include <utility>

namespace liftpass::db {

namespace {

constexpr const char* kBadConnection = "driver: bad connection";
constexpr auto kReuseTestInterval = std::chrono::seconds(1);

// libpq turns PGTZ, PGDATESTYLE and PGGEQO into start-up parameters on its own.
// The session time zone is fixed (and also sent as "timezone"), the others must
// have no effect.
void fixStartupVariables() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("PGTZ", "Asia/Shanghai", 1);
    ::unsetenv("PGDATESTYLE");
    ::unsetenv("PGGEQO");
  });
}

}  // namespace

Session::Session(ConnectPlan plan, Error openError)
    : plan_(std::move(plan)), openError_(std::move(openError)) {}

Session::~Session() = default;

std::size_t Session::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Error Session::acquire(bool fresh, std::unique_ptr<Connection>& out) {
  out.reset();
  while (!fresh) {
    std::unique_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    const auto now = std::chrono::steady_clock::now();
    const bool test = now - conn->lastHandOut > kReuseTestInterval;
    conn->lastHandOut = now;
    // A connection that fails the test is dropped; the next idle one (or a new one) serves.
    if (!test || (!conn->Ping() && !conn->Broken())) {
      out = std::move(conn);
      return {};
    }
  }
  std::unique_ptr<Connection> conn;
  if (Error err = Connection::Open(plan_, conn)) return err;
  conn->lastHandOut = std::chrono::steady_clock::now();
  out = std::move(conn);
  return {};
}

void Session::release(std::unique_ptr<Connection> conn) {
  if (conn->Broken()) return;
  std::lock_guard lock(mu_);
  if (idle_.size() >= kMaxIdle) return;  // closed when `conn` goes out of scope
  idle_.push_back(std::move(conn));
}

template <class F>
auto Session::run(bool retryAfterSend, F&& statement)
    -> decltype(statement(std::declval<Connection&>())) {
  using R = decltype(statement(std::declval<Connection&>()));
  R result{};
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::unique_ptr<Connection> conn;
    // The last try always gets a new connection, so a server that went away is
    // reported with the reason it cannot be reached.
    if (Error err = acquire(attempt == kMaxAttempts - 1, conn)) {
      if constexpr (std::is_same_v<R, Error>) {
        return err;
      } else {
        result = R{};
        result.err = err;
        return result;
      }
    }
    result = statement(*conn);
    if (conn->Broken()) {
      // Lost while the statement ran: a read can safely run again elsewhere.
      if (retryAfterSend) continue;
      return result;
    }
    release(std::move(conn));
    return result;
  }
  return result;
}

QueryResult Session::Query(std::string_view sql, const std::vector<std::string>& params) {
  if (openError_) return QueryResult{openError_, {}, {}};
  return run(true, [&](Connection& c) { return c.Query(sql, params); });
}

QueryResult Session::QuerySimple(std::string_view sql) {
  if (openError_) return QueryResult{openError_, {}, {}};
  return run(true, [&](Connection& c) { return c.QuerySimple(sql); });
}

Error Session::Exec(std::string_view sql) {
  if (openError_) return openError_;
  return run(false, [&](Connection& c) { return c.Exec(sql); });
}

Error Open(const Settings& settings, std::shared_ptr<Session>& out) {
  fixStartupVariables();
  const EnvLookup env = ProcessEnvironment();
  ConnectPlan plan;
  plan.settings = settings;
  if (Error err = ReadOutsideSettings(settings, env, plan.outside)) {
    out = std::make_shared<Session>(std::move(plan), err);
    return err;
  }
  plan.pinned = PinnedOptions(env);

  std::unique_ptr<Connection> conn;
  Error err = Connection::Open(plan, conn);
  if (!err) {
    err = conn->Ping();
    if (err && conn->Broken()) err = Error::New(kBadConnection);
  }
  if (err) {
    out = std::make_shared<Session>(std::move(plan), err);
    return err;
  }
  auto session = std::make_shared<Session>(std::move(plan), Error{});
  conn->lastHandOut = std::chrono::steady_clock::now();
  session->release(std::move(conn));
  out = std::move(session);
  return {};
}

}  // namespace liftpass::db
