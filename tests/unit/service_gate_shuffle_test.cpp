// Many queries at the gate at once, each leaving at a random step of the loop or on a
// timer due near the end of some hold: whatever the order of events, every query ends,
// the releases come one hold apart at least and in the order the queries came, and a
// fresh query is still answered. The loop is driven one handler at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/pacing_gate.h"

namespace liftpass::service {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHold = 10ms;
constexpr auto kNever = 2s;

struct Query {
  base::WayOut out;
  int order = 0;  // when it joined
  std::optional<GatePassage> outcome;
  // The gate's last move when the query came out: the end of its own hold, or the take
  // of the next query, which starts a hold of its own. One hold apart at least from one
  // release to the next, however late the loop runs the passages.
  Clock::time_point gateMovedAt{};
};

TEST(GateShuffleTest, QueriesLeavingInAnyOrderNeverJamOrHurryTheGate) {
  constexpr int kRounds = 120;
  constexpr int kQueries = 6;
  std::mt19937 random(20261218);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    asio::io_context ioc;
    // The loop never stops for want of work: a jammed gate shows as a wait that times out.
    const auto busy = asio::make_work_guard(ioc);
    TokenChannel requestChan{ioc, 0};
    TokenChannel responseChan{ioc, 0};
    GateBacklog backlog{kHold};
    std::vector<std::unique_ptr<Query>> queries;
    std::vector<std::unique_ptr<asio::steady_timer>> leaves;
    int joined = 0;
    const bool workerFirst = random() % 2 == 0;
    auto startWorker = [&] {
      asio::co_spawn(ioc, RunPacingWorker(requestChan, responseChan, backlog), asio::detached);
    };
    auto pass = [&](Query& q) {
      q.order = joined++;
      asio::co_spawn(
          ioc,
          [&q, &requestChan, &responseChan, &backlog]() -> asio::awaitable<void> {
            q.outcome = co_await PassGate(requestChan, responseChan, backlog, &q.out);
            q.gateMovedAt = backlog.MovedAt();
          },
          asio::detached);
    };
    if (workerFirst) startWorker();
    const auto start = Clock::now();
    // Each query joins at a random step, then stays, leaves on a timer due close to the
    // end of some hold, or leaves at a random step (0 to 24).
    constexpr int kStays = -2;
    constexpr int kOnTimer = -1;
    std::vector<int> joinAt(kQueries), leaveAt(kQueries);
    for (int i = 0; i < kQueries; ++i) {
      queries.push_back(std::make_unique<Query>());
      joinAt[i] = static_cast<int>(random() % 12);
      const int pick = static_cast<int>(random() % 60);
      leaveAt[i] = pick < 10 ? kStays : pick < 35 ? kOnTimer : pick - 35;
      if (leaveAt[i] != kOnTimer) continue;
      const auto due = start + kHold * (1 + static_cast<int>(random() % kQueries)) +
                       std::chrono::microseconds(static_cast<int>(random() % 1200) - 600);
      auto timer = std::make_unique<asio::steady_timer>(ioc, due);
      timer->async_wait([q = queries[i].get()](boost::system::error_code) { q->out.Take(); });
      leaves.push_back(std::move(timer));
    }
    int step = 0;
    auto allEnded = [&] {
      for (const auto& q : queries) {
        if (!q->outcome) return false;
      }
      return true;
    };
    bool workerStarted = workerFirst;
    while (!allEnded()) {
      for (int i = 0; i < kQueries; ++i) {
        if (joinAt[i] == step) pass(*queries[i]);
        if (leaveAt[i] == step) queries[i]->out.Take();
      }
      if (!workerStarted && step == 3) {
        startWorker();
        workerStarted = true;
      }
      // Now and then the loop sleeps, so that due timers and ready sockets meet in a turn.
      if (random() % 8 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      ++step;
      if (ioc.poll_one() == 0 && step > 20) {
        // Idle: wake late now and then, so that timers due close together are found due
        // in one turn.
        if (random() % 2 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 1500));
        if (ioc.run_one_for(kNever) == 0) break;
      }
    }
    ASSERT_TRUE(allEnded()) << "a query never ended: the gate jammed (waiting " << backlog.Waiting()
                            << ")";
    std::vector<const Query*> released;
    for (const auto& q : queries) {
      if (*q->outcome == GatePassage::kReleased) released.push_back(q.get());
    }
    std::sort(released.begin(), released.end(),
              [](const Query* a, const Query* b) { return a->gateMovedAt < b->gateMovedAt; });
    for (std::size_t i = 1; i < released.size(); ++i) {
      EXPECT_LT(released[i - 1]->order, released[i]->order) << "released out of turn";
      EXPECT_GE(released[i]->gateMovedAt - released[i - 1]->gateMovedAt, kHold)
          << "two releases within one hold";
    }
    // Drain what is left (leave timers past their query) and ask again.
    ioc.poll();
    EXPECT_EQ(backlog.Waiting(), 0u);
    Query fresh;
    const auto handedOver = Clock::now();
    pass(fresh);
    while (!fresh.outcome && Clock::now() - handedOver < kNever) ioc.run_one_for(kNever);
    ASSERT_TRUE(fresh.outcome.has_value()) << "the gate jammed: a fresh query was never released";
    EXPECT_EQ(*fresh.outcome, GatePassage::kReleased);
  }
}

}  // namespace
}  // namespace liftpass::service
