// GET /calc: the floor of one user, after the pacing gate.
#include "service/floor_query.h"

#include <chrono>

#include "base/text_escape.h"
#include "db/session.h"
#include "http/engine.h"
#include "log/process_log.h"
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

FloorQuery::FloorQuery(TokenChannel& requestChan, TokenChannel& responseChan,
                       std::shared_ptr<db::Session> session, metrics::ServiceMetrics* metrics)
    : requestChan_(requestChan),
      responseChan_(responseChan),
      session_(std::move(session)),
      metrics_(metrics) {}

void FloorQuery::count(metrics::FloorOutcome outcome) const {
  if (metrics_ != nullptr) metrics_->CountFloorQuery(outcome);
}

asio::awaitable<void> FloorQuery::Serve(http::Context& c) {
  using metrics::FloorOutcome;
  const std::string id = c.Query("request_id");
  if (id.empty()) {
    count(FloorOutcome::kBadRequest);
    c.Json(400, EncodeServerResponse({false, 0, kNeedRequestId}));
    co_return;
  }
  if (id.size() == kRefusedIdLength) {
    count(FloorOutcome::kRefused);
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
    co_return;
  }

  const auto handedOver = std::chrono::steady_clock::now();
  if (metrics_ != nullptr) metrics_->gateWaiting.Increment();
  co_await PassGate(requestChan_, responseChan_);
  const auto released = std::chrono::steady_clock::now();
  if (metrics_ != nullptr) {
    metrics_->gateWaiting.Decrement();
    metrics_->gateWaitSeconds.Observe(seconds(released - handedOver));
  }

  users::UserInfo user;
  user.ID = id;
  const users::LookupResult found = co_await users::FindUserByID(*session_, user);
  if (metrics_ != nullptr) {
    metrics_->lookupDurationSeconds.Observe(seconds(std::chrono::steady_clock::now() - released));
  }

  // Outside bytes must not break or forge log lines.
  const std::string logId = base::EscapeControlBytes(id);
  if (found.err.IsNotFound()) {
    count(FloorOutcome::kNotFound);
    log::Printf("没有找到 %s 的记录\n", logId);
    c.Json(200, EncodeServerResponse({false, 0, kRecordNotFound}));
  } else if (found.err) {
    count(FloorOutcome::kFailed);
    log::Printf("查询 %s 的记录失败: %s\n", logId, base::EscapeControlBytes(found.err.Text()));
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
  } else if (const users::FlourResult flour = user.TryGetFlour(); flour.err) {
    // Without a digest there is no floor: answer as a failed lookup, never with a made-up one.
    count(FloorOutcome::kFailed);
    log::Printf("查询 %s 的记录失败: %s\n", logId, base::EscapeControlBytes(flour.err.Text()));
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
  } else {
    count(FloorOutcome::kFound);
    log::Printf("找到 %s 的记录: %d\n", logId, flour.floor);
    c.Json(200, EncodeServerResponse({true, flour.floor, kFound}));
  }
}

}  // namespace liftpass::service
