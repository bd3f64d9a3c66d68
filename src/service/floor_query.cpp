// GET /calc: the floor of one user, after the pacing gate.
#include "service/floor_query.h"

#include <chrono>

#include "base/text_escape.h"
#include "db/session.h"
#include "http/engine.h"
#include "log/process_log.h"
#include "service/drain.h"
#include "service/server_response.h"
#include "users/user_info.h"
#include "users/user_lookup.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

constexpr const char* kNeedRequestId = "需要request_id参数";
constexpr const char* kRecordNotFound = "没有找到记录";
constexpr const char* kInternalError = "服务器内部错误";
constexpr const char* kFound = "查询成功";

// An identifier of exactly this many bytes is refused before the gate. The length and
// the reply are part of the service's interface with its clients: keep them as they are.
constexpr std::size_t kRefusedIdLength = 19;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

FloorQueryDeps GateAndDatabase(TokenChannel& requestChan, TokenChannel& responseChan,
                               std::shared_ptr<db::Session> session) {
  FloorQueryDeps deps;
  deps.passGate = [&requestChan, &responseChan] { return PassGate(requestChan, responseChan); };
  deps.findUser = [session = std::move(session)](users::UserInfo& user) {
    return users::FindUserByID(*session, user);
  };
  return deps;
}

FloorQuery::FloorQuery(FloorQueryDeps deps, metrics::ServiceMetrics& metrics)
    : deps_(std::move(deps)), metrics_(metrics) {}

asio::awaitable<void> FloorQuery::Serve(http::Context& c) {
  using metrics::FloorOutcome;
  const std::string id = c.Query("request_id");
  if (id.empty()) {
    metrics_.CountFloorQuery(FloorOutcome::kBadRequest);
    c.Json(400, EncodeServerResponse({false, 0, kNeedRequestId}));
    co_return;
  }
  if (id.size() == kRefusedIdLength) {
    metrics_.CountFloorQuery(FloorOutcome::kRefused);
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
    co_return;
  }

  // Counted by the drain from here to the reply.
  asio::cancellation_signal leave;
  const Drain::Query inFlight = deps_.drain ? deps_.drain->Enter(leave) : Drain::Query();
  const auto handedOver = std::chrono::steady_clock::now();
  metrics_.gateWaiting.Increment();
  co_await deps_.passGate();
  const auto released = std::chrono::steady_clock::now();
  metrics_.gateWaiting.Decrement();
  metrics_.gateWaitSeconds.Observe(seconds(released - handedOver));

  users::UserInfo user;
  user.ID = id;
  const users::LookupResult found = co_await deps_.findUser(user);
  metrics_.lookupDurationSeconds.Observe(seconds(std::chrono::steady_clock::now() - released));

  // Outside bytes must not break or forge log lines.
  const std::string logId = base::EscapeControlBytes(id);
  if (found.err.IsNotFound()) {
    metrics_.CountFloorQuery(FloorOutcome::kNotFound);
    log::Printf("没有找到 %s 的记录\n", logId);
    c.Json(200, EncodeServerResponse({false, 0, kRecordNotFound}));
  } else if (found.err) {
    metrics_.CountFloorQuery(FloorOutcome::kFailed);
    log::Printf("查询 %s 的记录失败: %s\n", logId, base::EscapeControlBytes(found.err.Text()));
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
  } else if (const users::FlourResult flour = user.TryGetFlour(*deps_.sha256); flour.err) {
    // Without a digest there is no floor: answer as a failed lookup, never with a made-up one.
    metrics_.CountFloorQuery(FloorOutcome::kFailed);
    log::Printf("查询 %s 的记录失败: %s\n", logId, base::EscapeControlBytes(flour.err.Text()));
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
  } else {
    metrics_.CountFloorQuery(FloorOutcome::kFound);
    log::Printf("找到 %s 的记录: %d\n", logId, flour.floor);
    c.Json(200, EncodeServerResponse({true, flour.floor, kFound}));
  }
}

}  // namespace liftpass::service
