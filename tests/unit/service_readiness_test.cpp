// The shared readiness probe: a request's wait ends by the probe's end or by its own
// deadline, in either order and in the same turn; a probe past its deadline answers for
// no newcomer.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "service/readiness.h"

namespace liftpass::service {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Probes that succeed after `takes`, each on a timer the test can end.
struct TimedProbes {
  asio::io_context& ioc;
  Ms takes;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;

  ReadinessProbe Probe() {
    return [this]() -> asio::awaitable<bool> {
      auto timer = std::make_shared<asio::steady_timer>(ioc, takes);
      timers.push_back(timer);
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    };
  }
  // Ends the probes still running, so that the loop runs dry.
  void EndAll() {
    for (const auto& timer : timers) timer->cancel();
  }
};

void ask(asio::io_context& ioc, const std::shared_ptr<SharedReadiness>& readiness, Ms limit,
         std::optional<bool>& out) {
  asio::co_spawn(
      ioc,
      [readiness, limit, &out]() -> asio::awaitable<void> { out = co_await readiness->Ask(limit); },
      asio::detached);
}

// Runs one handler at a time until `out` is set.
void stepUntilAnswered(asio::io_context& ioc, const std::optional<bool>& out) {
  for (int step = 0; !out && step < 1000; ++step) ioc.run_one_for(1s);
  ASSERT_TRUE(out.has_value()) << "the request was never answered";
}

struct OrderCase {
  const char* name;
  Ms probeTakes;
  Ms limit;
  bool answer;
};

class ReadinessOrders : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ReadinessOrders, TheWaitEndsByWhicheverComesFirst) {
  const OrderCase& c = GetParam();
  asio::io_context ioc;
  TimedProbes probes{ioc, c.probeTakes, {}};
  const auto readiness = std::make_shared<SharedReadiness>(probes.Probe(), 10s);
  std::optional<bool> answer;
  ask(ioc, readiness, c.limit, answer);
  ioc.poll();  // the request waits, the probe runs
  ASSERT_FALSE(answer.has_value());
  // Past the earlier of the two, and in the one-turn cases past both: their completions
  // are then found together, in the order of their times.
  std::this_thread::sleep_for(60ms);
  stepUntilAnswered(ioc, answer);
  EXPECT_EQ(*answer, c.answer);
  probes.EndAll();
  ioc.run();
  EXPECT_EQ(readiness->Running(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ReadinessOrders,
    ::testing::Values(OrderCase{"ProbeEndsFirst", 5ms, 5000ms, true},
                      OrderCase{"DeadlineFirst", 5000ms, 5ms, false},
                      OrderCase{"BothInOneTurnProbeFirst", 10ms, 20ms, true},
                      OrderCase{"BothInOneTurnDeadlineFirst", 20ms, 10ms, false}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

TEST(Readiness, AProbePastItsDeadlineAnswersForNoNewcomerUpToTheCap) {
  asio::io_context ioc;
  TimedProbes probes{ioc, Ms(3'600'000), {}};  // stuck at the server
  const auto readiness = std::make_shared<SharedReadiness>(probes.Probe(), 20ms);
  // Two requests at once share one probe.
  std::optional<bool> first, second;
  ask(ioc, readiness, 5ms, first);
  ask(ioc, readiness, 5ms, second);
  stepUntilAnswered(ioc, first);
  stepUntilAnswered(ioc, second);
  EXPECT_FALSE(*first);
  EXPECT_FALSE(*second);
  EXPECT_EQ(readiness->Started(), 1);
  // Each later request finds the newest probe stale: a fresh one, until the cap.
  const long expected[] = {2, 3, 3, 3};
  for (const long started : expected) {
    std::this_thread::sleep_for(25ms);
    std::optional<bool> later;
    ask(ioc, readiness, 5ms, later);
    stepUntilAnswered(ioc, later);
    EXPECT_FALSE(*later);
    EXPECT_EQ(readiness->Started(), started);
  }
  EXPECT_EQ(readiness->Running(), SharedReadiness::kMaxProbes);
  probes.EndAll();
  ioc.run();
  EXPECT_EQ(readiness->Running(), 0u);
}

}  // namespace
}  // namespace liftpass::service
