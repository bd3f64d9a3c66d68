// GET /calc: the floor of one user, after the pacing gate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "metrics/service_metrics.h"
#include "service/pacing_gate.h"

namespace liftpass::db {
class Session;
}  // namespace liftpass::db
namespace liftpass::http {
class Context;
}  // namespace liftpass::http

namespace liftpass::service {

// The floor-query handler with what it uses: the gate's two channels and the database
// session. For each request: read request_id; answer 400 when it is empty; refuse an
// identifier of 19 bytes; pass the gate; look the user up; log one line and answer
// with the floor, "not found" (200) or "failed" (500, the error's text in the log only).
class FloorQuery {
 public:
  // `metrics`, when given, counts outcomes and times the gate and the lookup.
  FloorQuery(TokenChannel& requestChan, TokenChannel& responseChan,
             std::shared_ptr<db::Session> session, metrics::ServiceMetrics* metrics);

  // Writes exactly one reply. Runs on the event loop of the channels and the session.
  boost::asio::awaitable<void> Serve(http::Context& c);

 private:
  TokenChannel& requestChan_;
  TokenChannel& responseChan_;
  void count(metrics::FloorOutcome outcome) const;

  const std::shared_ptr<db::Session> session_;
  metrics::ServiceMetrics* const metrics_;
};

}  // namespace liftpass::service
