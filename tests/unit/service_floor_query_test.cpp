// The floor query's decisions: for each way a query can end, its status, body, process-log
// line and outcome count, with the gate and the lookup handed in.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/engine.h"
#include "http/server_side.h"
#include "log/process_log.h"
#include "metrics/service_metrics.h"
#include "run_loop.h"
#include "service/floor_outcomes.h"
#include "service/floor_query.h"
#include "users/sha256.h"

namespace liftpass::service {
namespace {

namespace asio = boost::asio;

enum class Lookup { kFound, kNotFound, kFailed };

struct Case {
  const char* name;
  const char* rawQuery;
  Lookup lookup;
  bool digestWorks;
  int status;
  const char* body;
  const char* logLine;  // what the one log line holds; "" when the query writes none
  const char* outcome;
  bool passesGate;
  // Overload: the limit on the predicted wait (0 for none), the wait the gate predicts,
  // whether a departed client's query leaves the gate, whether the client goes while
  // the query waits, and the Retry-After expected ("" for none).
  int maxWaitSeconds = 0;
  std::chrono::milliseconds predictedWait{4000};
  bool dropAbandoned = false;
  bool clientGoes = false;
  const char* retryAfter = "";
};

// The connection's side of OnClientGone: tells of a departure on the next loop turn,
// when the case has the client go.
class FakeWatch : public http::ClientWatch {
 public:
  FakeWatch(asio::io_context& ioc, bool clientGoes) : ioc_(ioc), clientGoes_(clientGoes) {}
  void Start(std::function<void()> gone) override {
    ++starts;
    if (clientGoes_) asio::post(ioc_, std::move(gone));
  }
  int starts = 0;

 private:
  asio::io_context& ioc_;
  bool clientGoes_;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Lines : public log::Writer {
 public:
  explicit Lines(std::vector<std::string>& out) : out_(out) {}
  void Write(std::string_view line) override { out_.emplace_back(line); }

 private:
  std::vector<std::string>& out_;
};

// The value of one series in the exposition, -1 when it is missing.
double seriesValue(const std::string& exposition, const std::string& series) {
  const std::string head = series + " ";
  const auto at = exposition.find("\n" + head);
  if (at == std::string::npos) return -1;
  return std::stod(exposition.substr(at + 1 + head.size()));
}

class FloorQueryDecisions : public ::testing::TestWithParam<Case> {};

TEST_P(FloorQueryDecisions, ReplyLogLineAndCount) {
  const Case& c = GetParam();
  asio::io_context ioc;
  metrics::ServiceMetrics metrics("test");
  const users::Sha256 noDigest("no-such-provider");

  int gatePasses = 0;
  std::vector<std::string> lookedUp;
  FloorQueryDeps deps;
  // Without a way to leave, the gate releases at once; with one, it holds a moment, long
  // enough for a departure told on the next loop turn to come first.
  deps.passGate = [&](base::WayOut* leave) -> asio::awaitable<GatePassage> {
    ++gatePasses;
    if (leave == nullptr) co_return GatePassage::kReleased;
    asio::steady_timer hold(ioc, std::chrono::milliseconds(50));
    auto [ec] = co_await hold.async_wait(
        asio::bind_cancellation_slot(leave->Slot(), asio::as_tuple(asio::use_awaitable)));
    co_return ec || leave->Taken() ? GatePassage::kLeft : GatePassage::kReleased;
  };
  deps.predictedWait = [&] { return std::chrono::nanoseconds(c.predictedWait); };
  deps.findUser = [&](users::UserInfo& user) -> asio::awaitable<users::LookupResult> {
    lookedUp.push_back(user.ID);
    switch (c.lookup) {
      case Lookup::kFound:
        user.Name = "alice";  // first digest byte 0xfc: floor 12
        user.UserData = "ops";
        co_return users::LookupResult{base::Error(), 1};
      case Lookup::kNotFound:
        co_return users::LookupResult{base::Error::NotFound("record not found"), 0};
      case Lookup::kFailed:
        co_return users::LookupResult{
            base::Error::Server("42P01", "ERROR: relation \"user_infos\" does not exist\n(42P01)"),
            0};
    }
    co_return users::LookupResult{};
  };
  if (!c.digestWorks) deps.sha256 = &noDigest;
  OverloadSettings overload;
  overload.maxWait = std::chrono::seconds(c.maxWaitSeconds);
  overload.dropAbandoned = c.dropAbandoned;
  FloorQuery query(std::move(deps), metrics, overload);
  FakeWatch watch(ioc, c.clientGoes);

  std::vector<std::string> lines;
  log::SetOutput(std::make_unique<Lines>(lines));
  std::string body;
  http::Context ctx("GET", "/calc", c.rawQuery, nullptr, "127.0.0.1", body);
  http::ServerSide::SetClientWatch(ctx, &watch);
  liftpass::testing::RunLoop(ioc, [&]() -> asio::awaitable<bool> {
    co_await query.Serve(ctx);
    co_return true;
  }());
  log::SetOutput(std::make_unique<log::FdWriter>(2));

  EXPECT_EQ(ctx.Status(), c.status);
  EXPECT_TRUE(ctx.Written());
  EXPECT_EQ(http::ServerSide::ContentType(ctx), "application/json; charset=utf-8");
  EXPECT_EQ(body, c.body);
  const bool looksUp = c.passesGate && std::string(c.outcome) != "abandoned";
  EXPECT_EQ(gatePasses, c.passesGate ? 1 : 0);
  EXPECT_EQ(lookedUp.size(), looksUp ? 1u : 0u) << "a lookup only after a release";
  EXPECT_EQ(watch.starts, c.passesGate && c.dropAbandoned ? 1 : 0)
      << "the client is watched only by a query that may leave the gate";
  std::string retryAfter;
  for (const auto& [name, value] : http::ServerSide::ReplyHeaders(ctx)) {
    if (name == "Retry-After") retryAfter = value;
  }
  EXPECT_EQ(retryAfter, c.retryAfter);

  if (std::string(c.logLine).empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines.front();
    EXPECT_NE(line.find(c.logLine), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
  }

  const std::string exposition = metrics.Expose();
  // Every outcome's series is there from the start; only this query's moved.
  for (const FloorOutcomeRow& row : kFloorOutcomes) {
    const std::string series =
        "liftpass_floor_queries_total{outcome=\"" + std::string(row.label) + "\"}";
    EXPECT_EQ(seriesValue(exposition, series), row.label == c.outcome ? 1 : 0) << series;
  }
  EXPECT_EQ(seriesValue(exposition, "liftpass_gate_waiting"), 0);
  EXPECT_EQ(seriesValue(exposition, "liftpass_gate_wait_seconds_count"), looksUp ? 1 : 0);
  EXPECT_EQ(seriesValue(exposition, "liftpass_lookup_duration_seconds_count"), looksUp ? 1 : 0);
}

constexpr const char* kFailedBody = R"({"success":false,"result":0,"message":"服务器内部错误"})";
constexpr const char* kFoundBody = R"({"success":true,"result":12,"message":"查询成功"})";
constexpr const char* kBusyBody =
    R"({"success":false,"result":0,"message":"服务器繁忙，请稍后再试"})";
constexpr const char* kCancelledBody = R"({"success":false,"result":0,"message":"查询已取消"})";
constexpr const char* kFoundLine = "找到 1001 的记录: 12\n";
using std::chrono::milliseconds;

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FloorQueryDecisions,
    ::testing::Values(
        Case{"Found", "request_id=1001", Lookup::kFound, true, 200,
             R"({"success":true,"result":12,"message":"查询成功"})", "找到 1001 的记录: 12\n",
             "found", true},
        Case{"NotFound", "request_id=1001", Lookup::kNotFound, true, 200,
             R"({"success":false,"result":0,"message":"没有找到记录"})", "没有找到 1001 的记录\n",
             "not_found", true},
        // The error's text, line breaks escaped, goes to the log and never into the reply.
        Case{"Failed", "request_id=1001", Lookup::kFailed, true, 500, kFailedBody,
             "查询 1001 的记录失败: ERROR: relation \"user_infos\" does not exist\\n(42P01)\n",
             "failed", true},
        Case{"NoDigest", "request_id=1001", Lookup::kFound, false, 500, kFailedBody,
             "查询 1001 的记录失败: SHA-256 unavailable", "failed", true},
        Case{"EmptyId", "request_id=", Lookup::kFound, true, 400,
             R"({"success":false,"result":0,"message":"需要request_id参数"})", "", "bad_request",
             false},
        Case{"NoId", "other=1", Lookup::kFound, true, 400,
             R"({"success":false,"result":0,"message":"需要request_id参数"})", "", "bad_request",
             false},
        Case{"NineteenBytes", "request_id=1234567890123456789", Lookup::kFound, true, 500,
             kFailedBody, "", "refused", false},
        // Eighteen and twenty bytes are ordinary identifiers.
        Case{"EighteenBytes", "request_id=123456789012345678", Lookup::kNotFound, true, 200,
             R"({"success":false,"result":0,"message":"没有找到记录"})",
             "没有找到 123456789012345678 的记录\n", "not_found", true},
        // Control bytes of the id cannot break or forge a log line.
        Case{"ControlBytesInId", "request_id=x%0D%0Ay", Lookup::kNotFound, true, 200,
             R"({"success":false,"result":0,"message":"没有找到记录"})",
             "没有找到 x\\r\\ny 的记录\n", "not_found", true},
        // Admission by predicted wait: within the limit the query waits its turn; past
        // it, 503 at once with the seconds until a second after it would be admitted,
        // rounded up.
        Case{"WaitWithinLimit", "request_id=1001", Lookup::kFound, true, 200, kFoundBody,
             kFoundLine, "found", true, 10, milliseconds(10000)},
        Case{"WaitPastLimit", "request_id=1001", Lookup::kFound, true, 503, kBusyBody, "",
             "turned_away", false, 10, milliseconds(10001), false, false, "2"},
        Case{"WaitFarPastLimit", "request_id=1001", Lookup::kFound, true, 503, kBusyBody, "",
             "turned_away", false, 10, milliseconds(47500), false, false, "39"},
        Case{"NoLimit", "request_id=1001", Lookup::kFound, true, 200, kFoundBody, kFoundLine,
             "found", true, 0, milliseconds(3600000)},
        // The checks of the identifier come first.
        Case{"EmptyIdPastLimit", "request_id=", Lookup::kFound, true, 400,
             R"({"success":false,"result":0,"message":"需要request_id参数"})", "", "bad_request",
             false, 10, milliseconds(60000)},
        // A departed client: its query leaves the gate, is not looked up, writes no line.
        Case{"ClientGoes", "request_id=1001", Lookup::kFound, true, 503, kCancelledBody, "",
             "abandoned", true, 0, milliseconds(4000), true, true},
        Case{"ClientStays", "request_id=1001", Lookup::kFound, true, 200, kFoundBody, kFoundLine,
             "found", true, 0, milliseconds(4000), true, false},
        // Without the key, the client is not watched: its query is served as ever.
        Case{"ClientGoesUnwatched", "request_id=1001", Lookup::kFound, true, 200, kFoundBody,
             kFoundLine, "found", true, 0, milliseconds(4000), false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Overload settings changed between queries (a reload): each query is held to those in
// force when it is read.
TEST(FloorQuerySettings, ChangedBetweenQueriesHoldTheNext) {
  asio::io_context ioc;
  metrics::ServiceMetrics metrics("test");
  int lookups = 0;
  FloorQueryDeps deps;
  deps.passGate = [](base::WayOut*) -> asio::awaitable<GatePassage> {
    co_return GatePassage::kReleased;
  };
  deps.predictedWait = [] { return std::chrono::nanoseconds(std::chrono::seconds(30)); };
  deps.findUser = [&](users::UserInfo& user) -> asio::awaitable<users::LookupResult> {
    ++lookups;
    user.Name = "alice";
    user.UserData = "ops";
    co_return users::LookupResult{base::Error(), 1};
  };
  FloorQuery query(std::move(deps), metrics);
  struct Step {
    std::int64_t maxWaitSeconds;  // 0: no limit
    int status;
  };
  const Step steps[] = {{0, 200}, {10, 503}, {40, 200}, {4, 503}, {0, 200}};
  std::vector<std::string> lines;
  log::SetOutput(std::make_unique<Lines>(lines));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.maxWaitSeconds);
    OverloadSettings overload;
    overload.maxWait = std::chrono::seconds(step.maxWaitSeconds);
    query.SetOverload(overload);
    std::string body;
    http::Context ctx("GET", "/calc", "request_id=1001", nullptr, "127.0.0.1", body);
    liftpass::testing::RunLoop(ioc, [&]() -> asio::awaitable<bool> {
      co_await query.Serve(ctx);
      co_return true;
    }());
    EXPECT_EQ(ctx.Status(), step.status);
    EXPECT_EQ(body, step.status == 200 ? kFoundBody : kBusyBody);
  }
  log::SetOutput(std::make_unique<log::FdWriter>(2));
  EXPECT_EQ(lookups, 3);
}

// Turned away in one moment, each is told a come-back of its own, one gate hold after the
// one before, and none is looked up; the hold is the gate's, as the dependencies say.
struct BurstCase {
  const char* name;
  std::chrono::milliseconds hold;
  std::vector<std::string> told;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class FloorQueryBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(FloorQueryBurst, TurnedAwayTogetherToldApart) {
  const BurstCase& c = GetParam();
  asio::io_context ioc;
  metrics::ServiceMetrics metrics("test");
  int gatePasses = 0, lookups = 0;
  FloorQueryDeps deps;
  deps.passGate = [&](base::WayOut*) -> asio::awaitable<GatePassage> {
    ++gatePasses;
    co_return GatePassage::kReleased;
  };
  // Four seconds past the limit of 10: the place opens in 4 s.
  deps.predictedWait = [] { return std::chrono::nanoseconds(std::chrono::seconds(14)); };
  deps.findUser = [&](users::UserInfo&) -> asio::awaitable<users::LookupResult> {
    ++lookups;
    co_return users::LookupResult{base::Error::NotFound("record not found"), 0};
  };
  deps.gateHold = c.hold;
  OverloadSettings overload;
  overload.maxWait = std::chrono::seconds(10);
  FloorQuery query(std::move(deps), metrics, overload);

  std::vector<std::string> told;
  for (std::size_t i = 0; i < c.told.size(); ++i) {
    std::string body;
    http::Context ctx("GET", "/calc", "request_id=1001", nullptr, "127.0.0.1", body);
    liftpass::testing::RunLoop(ioc, [&]() -> asio::awaitable<bool> {
      co_await query.Serve(ctx);
      co_return true;
    }());
    EXPECT_EQ(ctx.Status(), 503);
    EXPECT_EQ(body, kBusyBody);
    for (const auto& [name, value] : http::ServerSide::ReplyHeaders(ctx)) {
      if (name == "Retry-After") told.push_back(value);
    }
  }
  EXPECT_EQ(told, c.told);
  EXPECT_EQ(gatePasses, 0);
  EXPECT_EQ(lookups, 0);
}

INSTANTIATE_TEST_SUITE_P(
    ComeBacks, FloorQueryBurst,
    ::testing::Values(
        BurstCase{"GateOfFourSeconds", std::chrono::seconds(4), {"5", "9", "13", "17"}},
        BurstCase{"GateOfTwoSeconds", std::chrono::seconds(2), {"5", "7", "9", "11"}}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace liftpass::service
