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

// The end of one attempt: PGCONNECT_TIMEOUT, db_timeout_seconds or its share of what is
// left of the try it serves (the rest split evenly over the `attemptsLeft` attempts still to
// come, this one included), whichever comes first; so an address that never answers leaves
// the others time. `ownLimit` tells whether it is one of the last two.
Deadline attemptDeadline(const ConnectPlan& plan, Deadline tryEnd, std::size_t attemptsLeft,
                         bool& ownLimit) {
  const Deadline outside = DeadlineAfter(plan.outside.connectTimeoutSeconds);
  Deadline own = DeadlineAfter(plan.settings.timeoutSeconds);
  if (tryEnd != kNoDeadline) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = tryEnd > now ? tryEnd - now : Deadline::duration::zero();
    own = std::min(own,
                   now + left / static_cast<Deadline::rep>(std::max<std::size_t>(attemptsLeft, 1)));
  }
  ownLimit = own != kNoDeadline && own < outside;
  return std::min(own, outside);
}

// What one attempt gave: a connection, or the error and whether to stop searching.
struct Attempt {
  PGconn* conn = nullptr;
  base::Error err;
  bool stop = false;
};

asio::awaitable<Attempt> attempt(const ConnectPlan& plan, const Target& target,
                                 std::string_view sessionAttrs, Deadline tryEnd,
                                 std::size_t attemptsLeft) {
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

  bool ownLimit = false;
  const Deadline deadline = attemptDeadline(plan, tryEnd, attemptsLeft, ownLimit);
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
  if (timedOut && ownLimit) {
    f.detail = TimeoutText("opening the connection to " + target.address, s.timeoutSeconds);
  } else if (timedOut && phase == ConnectPhase::kDial) {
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
  std::vector<std::string_view> given;
  const auto add = [&info, &given](std::string_view key, std::string_view quotedValue) {
    if (!info.empty()) info += ' ';
    info += key;
    info += '=';
    info += quotedValue;
    given.push_back(key);
  };
  const auto inService = [&plan](std::string_view key) {
    return std::find(plan.outside.serviceKeywords.begin(), plan.outside.serviceKeywords.end(),
                     key) != plan.outside.serviceKeywords.end();
  };
  add("host", QuoteValue(target.host));
  add("hostaddr", QuoteValue(target.hostaddr));
  add("port", std::to_string(s.port));
  add("user", QuoteValue(s.user));
  add("password", QuoteValue(s.password));
  add("dbname", QuoteValue(s.dbname));
  if (s.sslmode.empty()) {
    add("sslmode", "disable");
  } else {
    add("sslmode", QuoteValue(s.sslmode));
    if (!s.sslrootcert.empty()) add("sslrootcert", QuoteValue(s.sslrootcert));
    if (!s.sslcert.empty()) add("sslcert", QuoteValue(s.sslcert));
    if (!s.sslkey.empty()) add("sslkey", QuoteValue(s.sslkey));
  }
  add("gssencmode", "disable");
  // The session time zone travels as the start-up parameter libpq makes of PGTZ (set
  // by Open), which poolers such as PgBouncer accept and track; start-up `options`
  // they refuse, so none are sent, also not from a service file or PGOPTIONS.
  add("options", "''");
  // A service file's own keep-alive settings win; five minutes is the default.
  static constexpr std::pair<std::string_view, std::string_view> kKeepAlive[] = {
      {"keepalives", "1"}, {"keepalives_idle", "300"}, {"keepalives_interval", "300"}};
  for (const auto& [key, value] : kKeepAlive) {
    if (!inService(key)) add(key, value);
  }
  add("target_session_attrs", QuoteValue(sessionAttrs));
  for (const auto& [key, value] : plan.pinned) {
    if (std::find(given.begin(), given.end(), key) == given.end()) add(key, QuoteValue(value));
  }
  return info;
}

std::vector<std::string> SessionAttrPasses(const std::string& targetSessionAttrs) {
  if (targetSessionAttrs == "prefer-standby") return {"standby", "any"};
  return {targetSessionAttrs};
}

asio::awaitable<base::Error> Connect(const ConnectPlan& plan, std::unique_ptr<Connection>& out,
                                     Deadline tryEnd) {
  out.reset();
  std::vector<Target> targets;
  base::Error err = co_await ResolveTargets(plan.settings, targets, tryEnd);
  if (err) co_return err;

  // Each address gets its own libpq attempt, so libpq sees one host at a time and the
  // passes over the whole list are made here. Once the try's time is up, no further
  // address is tried: the last one's error says what ran out.
  const std::vector<std::string> passes = SessionAttrPasses(plan.outside.targetSessionAttrs);
  std::size_t attemptsLeft = passes.size() * targets.size();
  for (const std::string& sessionAttrs : passes) {
    for (const Target& target : targets) {
      if (err && std::chrono::steady_clock::now() >= tryEnd) co_return err;
      Attempt a = co_await attempt(plan, target, sessionAttrs, tryEnd, attemptsLeft--);
      if (a.conn != nullptr) {
        out = std::make_unique<Connection>(a.conn, plan.settings.timeoutSeconds);
        co_return base::Error{};
      }
      err = a.err;
      if (a.stop) co_return err;
    }
  }
  co_return err;
}

}  // namespace liftpass::db
