// The gate's pairing, order, timing, prediction and leaving, with a short hold so the test
// runs fast.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "service/pacing_gate.h"

namespace liftpass::service {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kHold{200};

struct Query {
  milliseconds arrival;
  std::optional<milliseconds> leavesAt = std::nullopt;  // cancelled then, if still passing
};

struct Passage {
  int query;
  milliseconds arrivedAt;
  milliseconds endedAt;
  GatePassage how;
};

struct Run {
  std::vector<Passage> passages;  // in the order they ended
};

// Runs a gate, lets queries arrive (and some leave) at the given offsets; returns how
// each passage ended, in the order they did.
Run runQueries(const std::vector<Query>& queries) {
  asio::io_context ioc;
  TokenChannel requestChan(ioc, 0), responseChan(ioc, 0);
  GateBacklog backlog(kHold);
  asio::co_spawn(ioc, RunPacingWorker(requestChan, responseChan, backlog), asio::detached);
  const auto start = Clock::now();
  auto since = [start] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); };
  Run run;
  std::vector<std::shared_ptr<base::WayOut>> signals;
  for (int q = 0; q < static_cast<int>(queries.size()); ++q) {
    auto signal = std::make_shared<base::WayOut>();
    signals.push_back(signal);
    asio::co_spawn(
        ioc,
        [&, q, signal]() -> asio::awaitable<void> {
          asio::steady_timer t(ioc, queries[q].arrival);
          co_await t.async_wait(asio::use_awaitable);
          const auto arrived = since();
          const GatePassage how =
              co_await PassGate(requestChan, responseChan, backlog, signal.get());
          run.passages.push_back({q, arrived, since(), how});
        },
        asio::detached);
    if (queries[q].leavesAt) {
      auto timer = std::make_shared<asio::steady_timer>(ioc, *queries[q].leavesAt);
      timer->async_wait([timer, signal](boost::system::error_code) { signal->Take(); });
    }
  }
  ioc.run_for(kHold * (queries.size() + 3));
  return run;
}

// Lenient upper bound for scheduling noise; lower bounds are strict.
constexpr milliseconds kSlack{150};

TEST(PacingGateTest, IdleGateHoldsOneQueryForOneHold) {
  auto r = runQueries({{milliseconds(0)}}).passages;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].how, GatePassage::kReleased);
  EXPECT_GE(r[0].endedAt - r[0].arrivedAt, kHold);
  EXPECT_LT(r[0].endedAt - r[0].arrivedAt, kHold + kSlack);
}

TEST(PacingGateTest, SimultaneousQueriesAreReleasedOneHoldApartInArrivalOrder) {
  auto r = runQueries({{milliseconds(0)}, {milliseconds(0)}, {milliseconds(0)}}).passages;
  ASSERT_EQ(r.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].query, i) << "first come, first served";
    EXPECT_EQ(r[i].how, GatePassage::kReleased);
    EXPECT_GE(r[i].endedAt, kHold * (i + 1));
    EXPECT_LT(r[i].endedAt, kHold * (i + 1) + kSlack);
  }
}

TEST(PacingGateTest, QueryArrivingMidHoldWaitsOutTheRestThenItsOwnHold) {
  // Arrives a quarter into the first query's hold: released at two holds from
  // the start, i.e. 1.75 holds after it arrived.
  auto r = runQueries({{milliseconds(0)}, {kHold / 4}}).passages;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].query, 1);
  EXPECT_GE(r[1].endedAt, 2 * kHold);
  EXPECT_LT(r[1].endedAt, 2 * kHold + kSlack);
}

TEST(PacingGateTest, BusyGateTakesTheNextQueryAtOnceAfterARelease) {
  // After an idle gap, a new query is held exactly one hold, not longer.
  auto r = runQueries({{milliseconds(0)}, {kHold * 2}}).passages;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_GE(r[1].endedAt - r[1].arrivedAt, kHold);
  EXPECT_LT(r[1].endedAt - r[1].arrivedAt, kHold + kSlack);
}

TEST(PacingGateTest, AQueryLeavingTheQueueLetsTheOnesBehindMoveUp) {
  // Four at once; the second leaves halfway through the first's hold. It ends then,
  // not held, and the third and fourth are released one and two holds after the first.
  auto r =
      runQueries(
          {{milliseconds(0)}, {milliseconds(0), kHold / 2}, {milliseconds(0)}, {milliseconds(0)}})
          .passages;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].query, 1);
  EXPECT_EQ(r[0].how, GatePassage::kLeft);
  EXPECT_GE(r[0].endedAt, kHold / 2);
  EXPECT_LT(r[0].endedAt, kHold / 2 + kSlack);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(r[i].query, i == 1 ? 0 : i) << "the rest keep their order";
    EXPECT_EQ(r[i].how, GatePassage::kReleased);
    EXPECT_GE(r[i].endedAt, kHold * i);
    EXPECT_LT(r[i].endedAt, kHold * i + kSlack);
  }
}

TEST(PacingGateTest, AQueryLeavingWhileHeldEndsAtOnceButTheHoldRunsOn) {
  // The first leaves halfway through its own hold: it ends then, and the second is
  // still taken only when that hold is over, then held in full: never faster.
  auto r =
      runQueries({{milliseconds(0), kHold / 2}, {milliseconds(0)}, {milliseconds(0)}}).passages;
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].query, 0);
  EXPECT_EQ(r[0].how, GatePassage::kLeft);
  EXPECT_GE(r[0].endedAt, kHold / 2);
  EXPECT_LT(r[0].endedAt, kHold / 2 + kSlack);
  EXPECT_EQ(r[1].query, 1);
  EXPECT_EQ(r[1].how, GatePassage::kReleased);
  EXPECT_GE(r[1].endedAt, 2 * kHold);
  EXPECT_LT(r[1].endedAt, 2 * kHold + kSlack);
  EXPECT_EQ(r[2].query, 2) << "the release owed to nobody went to nobody";
  EXPECT_GE(r[2].endedAt, 3 * kHold);
  EXPECT_LT(r[2].endedAt, 3 * kHold + kSlack);
}

TEST(PacingGateTest, ACancelAfterTheReleaseChangesNothing) {
  auto r = runQueries({{milliseconds(0), kHold + kHold / 2}, {milliseconds(0)}}).passages;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].how, GatePassage::kReleased);
  EXPECT_EQ(r[1].how, GatePassage::kReleased);
  EXPECT_GE(r[1].endedAt, 2 * kHold);
  EXPECT_LT(r[1].endedAt, 2 * kHold + kSlack);
}

// The prediction, sampled on a live gate: idle, holding with queries waiting, and after
// some have left.
TEST(PacingGateTest, PredictedWaitIsRestOfHoldPlusOneHoldPerQueryAheadPlusOwn) {
  asio::io_context ioc;
  TokenChannel requestChan(ioc, 0), responseChan(ioc, 0);
  GateBacklog backlog(kHold);
  asio::co_spawn(ioc, RunPacingWorker(requestChan, responseChan, backlog), asio::detached);
  auto predicted = [&] {
    return std::chrono::duration_cast<milliseconds>(backlog.PredictedWait(Clock::now()));
  };
  EXPECT_EQ(predicted(), kHold) << "idle";

  std::vector<std::shared_ptr<base::WayOut>> signals;
  for (int q = 0; q < 4; ++q) {
    auto signal = std::make_shared<base::WayOut>();
    signals.push_back(signal);
    asio::co_spawn(ioc, PassGate(requestChan, responseChan, backlog, signal.get()), asio::detached);
  }
  // The first is taken at once and held, three wait. The hold began within the run, so
  // its rest is at most what the run left of it and at least a hold less what has passed
  // since the run began (a slow machine may overrun the run).
  const auto runBegan = Clock::now();
  ioc.run_for(kHold / 4);
  EXPECT_EQ(backlog.Waiting(), 3u);
  auto passed = [&] { return std::chrono::duration_cast<milliseconds>(Clock::now() - runBegan); };
  // Rest of the hold + three ahead + its own; the hold's start may trail the run's by the
  // few milliseconds the worker takes to pick the first token up.
  constexpr milliseconds kPickUp{25};
  EXPECT_LE(predicted(), kHold * 3 / 4 + 4 * kHold + kPickUp);
  EXPECT_GE(predicted(), 5 * kHold - passed() - milliseconds(1));

  signals[2]->Take();
  signals[0]->Take();  // the held one: its hold stays
  ioc.run_for(milliseconds(10));
  EXPECT_EQ(backlog.Waiting(), 2u);
  EXPECT_LE(predicted(), kHold * 3 / 4 + 3 * kHold + kPickUp);
  EXPECT_GE(predicted(), 4 * kHold - passed() - milliseconds(1));
}

}  // namespace
}  // namespace liftpass::service
