// The floor query's decisions: for each way a query can end, its status, body, process-log
// line and outcome count, with the gate and the lookup handed in.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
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
  deps.passGate = [&]() -> asio::awaitable<void> {
    ++gatePasses;
    co_return;
  };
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
  FloorQuery query(std::move(deps), metrics);

  std::vector<std::string> lines;
  log::SetOutput(std::make_unique<Lines>(lines));
  std::string body;
  http::Context ctx("GET", "/calc", c.rawQuery, nullptr, "127.0.0.1", body);
  liftpass::testing::RunLoop(ioc, [&]() -> asio::awaitable<bool> {
    co_await query.Serve(ctx);
    co_return true;
  }());
  log::SetOutput(std::make_unique<log::FdWriter>(2));

  EXPECT_EQ(ctx.Status(), c.status);
  EXPECT_TRUE(ctx.Written());
  EXPECT_EQ(http::ServerSide::ContentType(ctx), "application/json; charset=utf-8");
  EXPECT_EQ(body, c.body);
  EXPECT_EQ(gatePasses, c.passesGate ? 1 : 0);
  EXPECT_EQ(lookedUp.size(), c.passesGate ? 1u : 0u) << "a lookup only after the gate";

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
  EXPECT_EQ(seriesValue(exposition, "liftpass_gate_wait_seconds_count"), c.passesGate ? 1 : 0);
  EXPECT_EQ(seriesValue(exposition, "liftpass_lookup_duration_seconds_count"),
            c.passesGate ? 1 : 0);
}

constexpr const char* kFailedBody = R"({"success":false,"result":0,"message":"服务器内部错误"})";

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
             "没有找到 x\\r\\ny 的记录\n", "not_found", true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace liftpass::service
