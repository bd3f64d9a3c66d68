// GET /calc: the floor of one user, after the pacing gate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "metrics/service_metrics.h"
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
  // the gate on an emit of the signal behind `leave` (see PassGate).
  std::function<boost::asio::awaitable<GatePassage>(boost::asio::cancellation_slot leave)>
      passGate;
  // How long a query handed to the gate now would wait for its release.
  std::function<std::chrono::nanoseconds()> predictedWait;
  // The lookup by primary key, filling the record it is given (see users::FindUserByID).
  std::function<boost::asio::awaitable<users::LookupResult>(users::UserInfo&)> findUser;
  // The digest the floor rule uses.
  const users::Sha256* sha256 = &users::Sha256::Shared();
  // The drain that counts the queries in flight; none without shutdown_grace_seconds.
  Drain* drain = nullptr;
};

// The service's own dependencies: the gate of these two channels and the lookup on `session`.
FloorQueryDeps GateAndDatabase(TokenChannel& requestChan, TokenChannel& responseChan,
                               GateBacklog& backlog, std::shared_ptr<db::Session> session);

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
// query got as far as the lookup, and one count in `metrics`:
//
//   request_id          lookup        status  body (success, result, message)  outcome
//   empty               -             400     false, 0, 需要request_id参数        bad_request
//   exactly 19 bytes    -             500     false, 0, 服务器内部错误            refused
//   other               found         200     true, floor, 查询成功               found
//   other               not found     200     false, 0, 没有找到记录              not_found
//   other               failed        500     false, 0, 服务器内部错误            failed
//   other               found, but    500     false, 0, 服务器内部错误            failed
//                       no digest
//   other, predicted    -             503     false, 0, 服务器繁忙，请稍后再试    turned_away
//   wait > maxWait                            and Retry-After
//   other, client gone  -             503     false, 0, 查询已取消                abandoned
//   while it waited
//
// The error's text goes to the log line only, never into the reply. The two 503s write no
// process-log line: they never reach the lookup. Retry-After is the whole seconds, rounded
// up, until the backlog would have shrunk enough to admit the query, if no other came
// first. The reply to a departed client is written like any other: it reaches a client
// that only half-closed, and the connection ends at its next read otherwise.
class FloorQuery {
 public:
  FloorQuery(FloorQueryDeps deps, metrics::ServiceMetrics& metrics,
             OverloadSettings overload = {});

  // Writes exactly one reply. Runs on the event loop the dependencies belong to.
  boost::asio::awaitable<void> Serve(http::Context& c);

 private:
  const FloorQueryDeps deps_;
  metrics::ServiceMetrics& metrics_;
  const OverloadSettings overload_;
};

}  // namespace liftpass::service
