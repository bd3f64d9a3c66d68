// A stalled gate told from a moving one: from the backlog's own events, then on real gates
// whose worker runs, never runs, or stops and starts again, with short holds.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run_loop.h"
#include "service/gate_stall.h"

namespace liftpass::service {
namespace {

namespace asio = boost::asio;
using Clock = GateStall::Clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// What happens at the gate, as the worker and the passages tell the backlog.
enum class Event { kJoin, kLeaveQueue, kTake, kEndHold };

void apply(GateBacklog& backlog, Event event) {
  switch (event) {
    case Event::kJoin:
      backlog.Joined();
      break;
    case Event::kLeaveQueue:
      backlog.LeftQueue();
      break;
    case Event::kTake:
      backlog.Taken(Clock::now());
      break;
    case Event::kEndHold:
      backlog.HoldEnded();
      break;
  }
}

TEST(GateStall, CountsFromTheLaterOfTheLastProgressAndTheQueueFilling) {
  constexpr milliseconds kHold{40};
  struct Case {
    std::string name;
    std::vector<Event> events;
    // The event the stall is counted from; none: nothing waits, no stall.
    std::optional<std::size_t> from;
  };
  using enum Event;
  const std::vector<Case> cases = {
      {"nothing ever happened", {}, std::nullopt},
      // A gate idle for long is not stalled by the first query to come.
      {"one query joins an idle gate", {kJoin}, 0},
      {"a query joins after a hold ended", {kJoin, kLeaveQueue, kTake, kEndHold, kJoin}, 4},
      {"taken, with another still waiting", {kJoin, kJoin, kLeaveQueue, kTake}, 3},
      {"the hold ends, the other still waiting", {kJoin, kJoin, kLeaveQueue, kTake, kEndHold}, 4},
      {"held, none waiting", {kJoin, kLeaveQueue, kTake}, std::nullopt},
      {"the queue emptied and filled again", {kJoin, kLeaveQueue, kJoin}, 2},
      {"the last waiting left", {kJoin, kJoin, kLeaveQueue, kLeaveQueue}, std::nullopt},
  };
  for (const Case& c : cases) {
    GateBacklog backlog(kHold);
    const GateStall stall(backlog);
    EXPECT_EQ(stall.Limit(), kHold * GateStall::kHolds);
    // Each event between two readings of the clock, a little apart, so that the one the
    // stall counts from is known.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> at;
    for (Event event : c.events) {
      std::this_thread::sleep_for(milliseconds(2));
      const auto before = Clock::now();
      apply(backlog, event);
      at.emplace_back(before, Clock::now());
    }
    const auto later = Clock::now() + std::chrono::seconds(5);
    if (!c.from) {
      EXPECT_EQ(stall.StalledFor(later), nanoseconds(0)) << c.name;
      EXPECT_FALSE(stall.Stalled(later)) << c.name;
      continue;
    }
    const auto [before, after] = at[*c.from];
    EXPECT_GE(stall.StalledFor(later), later - after) << c.name;
    EXPECT_LE(stall.StalledFor(later), later - before) << c.name;
    // Three holds after, and not a moment before.
    EXPECT_FALSE(stall.Stalled(before + stall.Limit() - nanoseconds(1))) << c.name;
    EXPECT_TRUE(stall.Stalled(after + stall.Limit())) << c.name;
  }
}

// A gate's two channels and backlog on `ioc`, and queries that pass it.
struct Gate {
  explicit Gate(asio::io_context& ioc, milliseconds hold)
      : requestChan(ioc, 0), responseChan(ioc, 0), backlog(hold) {}

  void Send(asio::io_context& ioc) {
    asio::co_spawn(
        ioc,
        [this]() -> asio::awaitable<void> {
          if (co_await PassGate(requestChan, responseChan, backlog) == GatePassage::kReleased) {
            ++released;
          }
        },
        asio::detached);
  }

  TokenChannel requestChan;
  TokenChannel responseChan;
  GateBacklog backlog;
  int released = 0;
};

// The inner probe of the readiness tests: says yes, and counts that it was asked.
ReadinessProbe countingProbe(int& asked) {
  return [&asked]() -> asio::awaitable<bool> {
    ++asked;
    co_return true;
  };
}

TEST(GateStall, QueriesAtAGateWhoseWorkerNeverRunsAreAStallAfterThreeHolds) {
  constexpr milliseconds kHold{20};
  asio::io_context ioc;
  Gate gate(ioc, kHold);
  const GateStall stall(gate.backlog);
  int asked = 0;
  const ReadinessProbe probe = NotReadyWhileStalled(stall, countingProbe(asked));
  for (int i = 0; i < 3; ++i) gate.Send(ioc);
  ioc.poll();
  ASSERT_EQ(gate.backlog.Waiting(), 3u);
  EXPECT_TRUE(stall.Moving());
  // On a loop of their own: the gate's loop never runs out of work while queries wait.
  asio::io_context probeLoop;
  EXPECT_TRUE(testing::RunLoop(probeLoop, probe()));
  EXPECT_EQ(asked, 1);

  // Nothing takes them: the passages' sends stay pending while the loop runs on.
  ioc.restart();
  ioc.run_for(stall.Limit() + milliseconds(10));
  ASSERT_EQ(gate.backlog.Waiting(), 3u);
  EXPECT_FALSE(stall.Moving());
  EXPECT_GE(stall.StalledFor(Clock::now()), stall.Limit());
  // Not ready, and the database is not even asked.
  EXPECT_FALSE(testing::RunLoop(probeLoop, probe()));
  EXPECT_EQ(asked, 1);
}

TEST(GateStall, AWorkerThatStopsIsAStallAndMovesAgainWhenItResumes) {
  constexpr milliseconds kHold{30};
  asio::io_context ioc;        // the passages
  asio::io_context workerIoc;  // the worker and its hold's timer, run or not at will
  Gate gate(ioc, kHold);
  const GateStall stall(gate.backlog);
  asio::co_spawn(workerIoc, RunPacingWorker(gate.requestChan, gate.responseChan, gate.backlog),
                 asio::detached);
  for (int i = 0; i < 3; ++i) gate.Send(ioc);
  auto turnBoth = [&] {
    ioc.poll_one();
    workerIoc.poll_one();
    EXPECT_TRUE(stall.Moving()) << "while the worker runs";
  };
  // The first released, the second taken.
  while (gate.released < 1) turnBoth();
  for (int i = 0; i < 20; ++i) turnBoth();
  ASSERT_EQ(gate.backlog.Waiting(), 1u);

  // The worker stops: its hold does not end, the third waits on.
  const auto stopped = Clock::now();
  while (Clock::now() - stopped < stall.Limit() + milliseconds(10)) {
    ioc.poll_one();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_FALSE(stall.Moving());
  EXPECT_EQ(gate.released, 1);

  // It runs again: its overdue hold ends at once, and the gate is moving.
  workerIoc.poll_one();
  EXPECT_TRUE(stall.Moving());
  EXPECT_LT(stall.StalledFor(Clock::now()), kHold);
  while (gate.released < 3) turnBoth();
  EXPECT_EQ(stall.StalledFor(Clock::now() + std::chrono::hours(1)), nanoseconds(0));
}

TEST(GateStall, ABusyGateIsNeverAStallAtAnyStep) {
  // Five queries at once, then one more as each of the first three is released: the queue
  // is not empty for six holds, twice the limit. Read after every handler the loop runs.
  constexpr milliseconds kHold{50};
  asio::io_context ioc;
  Gate gate(ioc, kHold);
  const GateStall stall(gate.backlog);
  asio::co_spawn(ioc, RunPacingWorker(gate.requestChan, gate.responseChan, gate.backlog),
                 asio::detached);
  for (int i = 0; i < 5; ++i) gate.Send(ioc);
  int sent = 5;
  int steps = 0;
  // The worker starts, the five join, the first is taken.
  while (ioc.poll_one() == 1) {
    ++steps;
    ASSERT_TRUE(stall.Moving());
  }
  ASSERT_EQ(gate.backlog.Waiting(), 4u);
  while (gate.released < sent) {
    ASSERT_EQ(ioc.run_one_for(std::chrono::seconds(2)), 1u);
    ++steps;
    if (sent < 8 && gate.released > sent - 5) {
      gate.Send(ioc);
      ++sent;
    }
    if (gate.released < 6) {
      EXPECT_GT(gate.backlog.Waiting(), 0u);
    }
    ASSERT_TRUE(stall.Moving()) << "after " << gate.released << " released, step " << steps;
  }
  EXPECT_EQ(gate.released, 8);
}

}  // namespace
}  // namespace liftpass::service
