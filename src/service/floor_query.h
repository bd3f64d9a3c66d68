// GET /calc: the floor of one user, after the pacing gate.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "metrics/service_metrics.h"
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

// What the handler waits on and asks, handed in so that its decisions can be tried
// without a gate's four seconds or a database.
struct FloorQueryDeps {
  // Returns once the pacing gate has released this query.
  std::function<boost::asio::awaitable<void>()> passGate;
  // The lookup by primary key, filling the record it is given (see users::FindUserByID).
  std::function<boost::asio::awaitable<users::LookupResult>(users::UserInfo&)> findUser;
  // The digest the floor rule uses.
  const users::Sha256* sha256 = &users::Sha256::Shared();
};

// The service's own dependencies: the gate of these two channels and the lookup on `session`.
FloorQueryDeps GateAndDatabase(TokenChannel& requestChan, TokenChannel& responseChan,
                               std::shared_ptr<db::Session> session);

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
//
// The error's text goes to the log line only, never into the reply.
class FloorQuery {
 public:
  FloorQuery(FloorQueryDeps deps, metrics::ServiceMetrics& metrics);

  // Writes exactly one reply. Runs on the event loop the dependencies belong to.
  boost::asio::awaitable<void> Serve(http::Context& c);

 private:
  // What a log line and reply need beyond the row: its shape says which are used.
  struct Detail {
    std::string_view id = {};     // escaped for the log
    std::string_view error = {};  // escaped for the log
    std::int64_t floor = 0;
  };
  // Counts, logs and replies as the outcome's row says.
  void answer(http::Context& c, FloorOutcome outcome, const Detail& detail);

  const FloorQueryDeps deps_;
  metrics::ServiceMetrics& metrics_;
  // One series of liftpass_floor_queries_total per row, made before the first query.
  std::array<prometheus::Counter*, kFloorOutcomeCount> counts_{};
};

}  // namespace liftpass::service
