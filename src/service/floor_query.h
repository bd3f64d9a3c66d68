// GET /calc: the floor of one user, after the pacing gate.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/way_out.h"
#include "metrics/service_metrics.h"
#include "service/comeback_slots.h"
#include "service/floor_outcomes.h"
#include "service/pacing_gate.h"
#include "users/sha256.h"
#include "users/user_info.h"
#include "users/user_lookup.h"

namespace liftpass::db {
class Session;
}  // namespace liftpass::db
namespace liftpass::http {
class Context;
}  // namespace liftpass::http

namespace liftpass::service {

class Drain;

// What the handler waits on and asks, handed in so that its decisions can be tried
// without a gate's four seconds or a database.
struct FloorQueryDeps {
  // Returns once the pacing gate has released this query, or once the query has left
  // the gate when `leave` (none: never) was taken (see PassGate).
  std::function<boost::asio::awaitable<GatePassage>(base::WayOut* leave)> passGate;
  // How long a query handed to the gate now would wait for its release.
  std::function<std::chrono::nanoseconds()> predictedWait;
  // The gate's hold (GateBacklog::Hold): one place opens per hold.
  std::chrono::nanoseconds gateHold = std::chrono::seconds(4);
  // The lookup by primary key, filling the record it is given (see users::FindUserByID).
  std::function<boost::asio::awaitable<users::LookupResult>(users::UserInfo&)> findUser;
  // The digest the floor rule uses.
  const users::Sha256* sha256 = &users::Sha256::Shared();
  // The drain that counts the queries in flight; none without shutdown_grace_seconds.
  Drain* drain = nullptr;
};

// The service's own dependencies: the gate of these two channels and the lookup on
// `session`, repeated for up to `*retrySeconds` (read as each lookup begins) when it fails
// for a passing reason (0 or none: once), each repetition counted in `lookupRetries` as it
// begins, and none begun once `stopRetrying` (when given; it outlives the lookups) is taken.
FloorQueryDeps GateAndDatabase(TokenChannel& requestChan, TokenChannel& responseChan,
                               GateBacklog& backlog, std::shared_ptr<db::Session> session,
                               const std::int64_t* retrySeconds = nullptr,
                               prometheus::Counter* lookupRetries = nullptr,
                               base::WayOut* stopRetrying = nullptr);

// How the handler meets overload; the defaults are the plain gate, where every query
// waits its turn and waits it out.
struct OverloadSettings {
  // A query predicted to wait longer than this at the gate is turned away at once; 0
  // for no limit.
  std::chrono::seconds maxWait{0};
  // A query whose client closes or resets its connection while it waits leaves the gate.
  bool dropAbandoned = false;
};

// The floor-query handler. For each request, one reply, one process-log line where the
// query got as far as the lookup, and one count in `metrics`, as its outcome's row in
// kFloorOutcomes (service/floor_outcomes.h) says:
//
//   request_id          lookup        outcome
//   empty               -             bad_request
//   exactly 19 bytes    -             refused
//   other               found         found
//   other               not found     not_found
//   other               failed        failed
//   other               found, but    failed
//                       no digest
//   other, predicted    -             turned_away (and Retry-After)
//   wait > maxWait
//   other, client gone  -             abandoned
//   while it waited
//
// The error's text goes to the log line only, never into the reply. The two 503s write no
// process-log line: they never reach the lookup. Retry-After is the come-back of the query's
// own (ComeBackSlots): a second after the backlog would have shrunk enough to admit it, if
// no other came first, and a hold after every client told to come back before it. The
// reply to a departed client is written like any other: it reaches a client that only
// half-closed, and the connection ends at its next read otherwise.
class FloorQuery {
 public:
  FloorQuery(FloorQueryDeps deps, metrics::ServiceMetrics& metrics, OverloadSettings overload = {});

  // Writes exactly one reply. Runs on the event loop the dependencies belong to.
  boost::asio::awaitable<void> Serve(http::Context& c);

  // The overload settings of the queries read from now on (a reload); one read already
  // keeps those it began with.
  void SetOverload(const OverloadSettings& overload) { overload_ = overload; }

 private:
  // What a log line and reply need beyond the row: its shape says which are used.
  struct Detail {
    std::string_view id = {};     // escaped for the log
    std::string_view error = {};  // escaped for the log
    std::int64_t floor = 0;
  };
  // Counts, logs and replies as the outcome's row says.
  void answer(http::Context& c, FloorOutcome outcome, const Detail& detail);
  // After the release: the lookup, the floor and the answer. A coroutine of its own, so
  // that a query waiting at the gate holds no room for them.
  boost::asio::awaitable<void> lookUp(http::Context& c, const std::string& id,
                                      std::chrono::steady_clock::time_point released);

  const FloorQueryDeps deps_;
  metrics::ServiceMetrics& metrics_;
  OverloadSettings overload_;
  // When each turned-away query is told to come back.
  ComeBackSlots comeBacks_;
  // One series of liftpass_floor_queries_total per row, made before the first query.
  std::array<prometheus::Counter*, kFloorOutcomeCount> counts_{};
};

}  // namespace liftpass::service
