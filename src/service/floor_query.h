// GET /calc: the floor of one user, after the pacing gate.
#pragma once

#include <boost/asio/awaitable.hpp>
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
  // Returns once the pacing gate has released this query.
  std::function<boost::asio::awaitable<void>()> passGate;
  // The lookup by primary key, filling the record it is given (see users::FindUserByID).
  std::function<boost::asio::awaitable<users::LookupResult>(users::UserInfo&)> findUser;
  // The digest the floor rule uses.
  const users::Sha256* sha256 = &users::Sha256::Shared();
  // The drain that counts the queries in flight; none without shutdown_grace_seconds.
  Drain* drain = nullptr;
};

// The service's own dependencies: the gate of these two channels and the lookup on `session`.
FloorQueryDeps GateAndDatabase(TokenChannel& requestChan, TokenChannel& responseChan,
                               std::shared_ptr<db::Session> session);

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
//
// The error's text goes to the log line only, never into the reply.
class FloorQuery {
 public:
  FloorQuery(FloorQueryDeps deps, metrics::ServiceMetrics& metrics);

  // Writes exactly one reply. Runs on the event loop the dependencies belong to.
  boost::asio::awaitable<void> Serve(http::Context& c);

 private:
  const FloorQueryDeps deps_;
  metrics::ServiceMetrics& metrics_;
};

}  // namespace liftpass::service
