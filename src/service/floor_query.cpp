// GET /calc: the floor of one user, after the pacing gate.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/engine.h"
#include "log/process_log.h"
#include "service/server_app.h"
#include "service/server_response.h"
#include "users/user_info.h"
#include "users/user_lookup.h"

namespace liftpass {

namespace asio = boost::asio;

namespace {

constexpr const char* kNeedRequestId = "需要request_id参数";
constexpr const char* kRecordNotFound = "没有找到记录";
constexpr const char* kInternalError = "服务器内部错误";
constexpr const char* kFound = "查询成功";

// Identifiers of this length used to bring the whole process down; they are
// refused on their own instead.
constexpr std::size_t kRefusedIdLength = 19;

// Runs a blocking call on the database workers and resumes on the caller's loop.
template <class F>
asio::awaitable<std::invoke_result_t<F>> onWorkers(asio::thread_pool& workers, F call) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      workers, [call = std::move(call)]() mutable -> asio::awaitable<R> { co_return call(); },
      asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> ServerApp::TestServer(http::Context& c) {
  const std::string id = c.Query("request_id");
  if (id.empty()) {
    c.Json(400, EncodeServerResponse({false, 0, kNeedRequestId}));
    co_return;
  }
  if (id.size() == kRefusedIdLength) {
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
    co_return;
  }

  co_await PassGate(requestChan, responseChan);

  UserInfo user;
  user.ID = id;
  const LookupResult found =
      co_await onWorkers(dbWorkers_, [this, &user] { return FindUserByID(*db, user); });

  if (found.err.Is(ErrRecordNotFound) || (!found.err && found.rowsRead == 0)) {
    plog::Printf("没有找到 %s 的记录\n", id);
    c.Json(200, EncodeServerResponse({false, 0, kRecordNotFound}));
  } else if (found.err) {
    plog::Printf("查询 %s 的记录失败: %s\n", id, found.err);
    c.Json(500, EncodeServerResponse({false, 0, kInternalError}));
  } else {
    const std::int64_t floor = user.GetFlour();
    plog::Printf("找到 %s 的记录: %d\n", id, floor);
    c.Json(200, EncodeServerResponse({true, floor, kFound}));
  }
}

}  // namespace liftpass
