// Opening one server connection without blocking the event loop.
#include "db/connect.h"

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>

#include "db/connection.h"
#include "db/connection_string.h"
#include "db/error_text.h"
#include "db/socket_wait.h"

namespace liftpass::db {

namespace asio = boost::asio;

namespace {

// Refusals after which other addresses of the same server would refuse as well.
bool isFinalRefusal(const std::string& code) {
  return code == "28P01" || code == "3D000" || code == "42501";
}

void ignoreNotice(void*, const char*) {}

Deadline attemptDeadline(const ConnectPlan& plan) {
  if (plan.outside.connectTimeoutSeconds <= 0) return kNoDeadline;
  return std::chrono::steady_clock::now() +
         std::chrono::seconds(
             std::min<std::int64_t>(plan.outside.connectTimeoutSeconds, std::int64_t{1} << 31));
}

// What one attempt gave: a connection, or the error and whether to stop searching.
struct Attempt {
  PGconn* conn = nullptr;
  base::Error err;
  bool stop = false;
};

asio::awaitable<Attempt> attempt(const ConnectPlan& plan, const Target& target,
                                 std::string_view sessionAttrs) {
  const Settings& s = plan.settings;
  std::string info = LibpqConnInfo(plan, target, sessionAttrs);
  PGconn* conn = PQconnectStart(info.c_str());
  std::fill(info.begin(), info.end(), '\0');
  if (conn == nullptr) {
    co_return Attempt{nullptr, ConnectFailureError(s, {"dial error", "out of memory", ""}), true};
  }
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  // The verbose form is the only one that carries the SQLSTATE of a refused start-up.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);

  const Deadline deadline = attemptDeadline(plan);
  ConnStatusType before = PQstatus(conn);
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  std::string failure;
  bool timedOut = false;
  if (before == CONNECTION_BAD) {
    const std::string message = PQerrorMessage(conn);
    if (message.find("connection to server") == std::string::npos) {
      // Refused while reading the options, before any socket was opened.
      PQfinish(conn);
      co_return Attempt{nullptr, LibpqParseError(s, message), true};
    }
    failure = message;
    before = CONNECTION_STARTED;
  } else {
    for (;;) {
      if (polled == PGRES_POLLING_OK) co_return Attempt{conn, base::Error{}, false};
      if (polled == PGRES_POLLING_FAILED) {
        failure = PQerrorMessage(conn);
        break;
      }
      const Readiness wanted =
          polled == PGRES_POLLING_READING ? Readiness::kRead : Readiness::kWrite;
      const bool ready = co_await WaitSocket(PQsocket(conn), wanted, deadline);
      if (!ready) {
        timedOut = true;
        failure = "timeout expired";
        break;
      }
      before = PQstatus(conn);
      polled = PQconnectPoll(conn);
    }
  }
  PQfinish(conn);
  const ConnectPhase phase = (before == CONNECTION_STARTED || before == CONNECTION_NEEDED)
                                 ? ConnectPhase::kDial
                                 : ConnectPhase::kStartup;
  ConnectFailure f = ClassifyConnectFailure(failure, phase, target.network, target.address);
  if (timedOut && phase == ConnectPhase::kDial) {
    f.detail = "dial " + target.network + " " + target.address + ": i/o timeout";
  }
  const bool stop = isFinalRefusal(f.sqlstate);
  co_return Attempt{nullptr, ConnectFailureError(s, f), stop};
}

}  // namespace

std::string LibpqConnInfo(const ConnectPlan& plan, const Target& target,
                          std::string_view sessionAttrs) {
  const Settings& s = plan.settings;
  std::string info;
  const auto add = [&info](std::string_view key, std::string_view quotedValue) {
    if (!info.empty()) info += ' ';
    info += key;
    info += '=';
    info += quotedValue;
  };
  add("host", QuoteValue(target.host));
  add("hostaddr", QuoteValue(target.hostaddr));
  add("port", std::to_string(s.port));
  add("user", QuoteValue(s.user));
  add("password", QuoteValue(s.password));
  add("dbname", QuoteValue(s.dbname));
  add("sslmode", "disable");
  add("gssencmode", "disable");
  // libpq has no TimeZone keyword; the server takes it from the start-up options.
  add("options", "'-c TimeZone=Asia/Shanghai'");
  add("keepalives", "1");
  add("keepalives_idle", "300");
  add("keepalives_interval", "300");
  add("target_session_attrs", QuoteValue(sessionAttrs));
  static constexpr std::string_view kExplicit[] = {
      "host",   "hostaddr", "port",       "user",    "password",
      "dbname", "sslmode",  "gssencmode", "options", "target_session_attrs"};
  for (const auto& [key, value] : plan.pinned) {
    bool given = false;
    for (std::string_view k : kExplicit) given = given || k == key;
    if (!given) add(key, QuoteValue(value));
  }
  return info;
}

std::vector<std::string> SessionAttrPasses(const std::string& targetSessionAttrs) {
  if (targetSessionAttrs == "prefer-standby") return {"standby", "any"};
  return {targetSessionAttrs};
}

asio::awaitable<base::Error> Connect(const ConnectPlan& plan, std::unique_ptr<Connection>& out) {
  out.reset();
  std::vector<Target> targets;
  base::Error err = co_await ResolveTargets(plan.settings, targets);
  if (err) co_return err;

  // Each address gets its own libpq attempt, so libpq sees one host at a time and the
  // passes over the whole list are made here.
  for (const std::string& sessionAttrs : SessionAttrPasses(plan.outside.targetSessionAttrs)) {
    for (const Target& target : targets) {
      Attempt a = co_await attempt(plan, target, sessionAttrs);
      if (a.conn != nullptr) {
        out = std::make_unique<Connection>(a.conn);
        co_return base::Error{};
      }
      err = a.err;
      if (a.stop) co_return err;
    }
  }
  co_return err;
}

}  // namespace liftpass::db
