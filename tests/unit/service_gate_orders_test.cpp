// The gate under every order of events: a held query's leave falls at each step of its
// passage, the step where the hold's timer completes included, and a fresh query must
// still be answered in its own hold. The loop is driven one handler at a time.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "service/pacing_gate.h"

namespace liftpass::service {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHold = 30ms;
// Far more than any passage here needs; only a jammed gate comes near it.
constexpr auto kNever = 2s;

// Who waits first at the hand-over: the worker (an idle gate) or the query (a busy one).
// The two resume in opposite orders after it.
enum class Arrival { kIdleGate, kBusyGate };

struct Gate {
  asio::io_context ioc;
  TokenChannel requestChan{ioc, 0};
  TokenChannel responseChan{ioc, 0};
  GateBacklog backlog{kHold};

  void StartWorker() {
    asio::co_spawn(ioc, RunPacingWorker(requestChan, responseChan, backlog), asio::detached);
  }
  // A passage; its outcome once it has ended.
  std::shared_ptr<std::optional<GatePassage>> Pass(base::WayOut* out) {
    auto outcome = std::make_shared<std::optional<GatePassage>>();
    asio::co_spawn(
        ioc,
        [this, out, outcome]() -> asio::awaitable<void> {
          *outcome = co_await PassGate(requestChan, responseChan, backlog, out);
        },
        asio::detached);
    return outcome;
  }
  // Runs what is ready now, without waiting for a timer.
  void Settle() {
    while (ioc.poll_one() > 0) {
    }
  }
  // Runs exactly one handler, waiting for a timer when nothing else is ready; false
  // when none came within kNever.
  bool Step() { return ioc.poll_one() > 0 || ioc.run_one_for(kNever) > 0; }
  // Whether a query without a way out, handed over now, is released no sooner than one
  // hold later (never faster) and at all.
  ::testing::AssertionResult FreshQueryIsAnswered() {
    const auto handedOver = Clock::now();
    auto fresh = Pass(nullptr);
    while (!fresh->has_value() && Clock::now() - handedOver < kNever) {
      ioc.run_one_for(kNever);
    }
    if (!fresh->has_value()) {
      return ::testing::AssertionFailure()
             << "the gate jammed: a fresh query was never released (waiting " << backlog.Waiting()
             << ")";
    }
    if (Clock::now() - handedOver < kHold) {
      return ::testing::AssertionFailure() << "released sooner than one hold";
    }
    return ::testing::AssertionSuccess();
  }
};

void arrive(Gate& gate, Arrival arrival, base::WayOut& out,
            std::shared_ptr<std::optional<GatePassage>>& held) {
  if (arrival == Arrival::kIdleGate) {
    gate.StartWorker();
    gate.Settle();
    held = gate.Pass(&out);
  } else {
    held = gate.Pass(&out);
    gate.Settle();
    gate.StartWorker();
  }
}

std::string name(Arrival arrival) {
  return arrival == Arrival::kIdleGate ? "idle gate" : "busy gate";
}

// How many handlers one whole passage takes, without a leave.
int passageSteps(Arrival arrival) {
  Gate gate;
  base::WayOut out;
  std::shared_ptr<std::optional<GatePassage>> held;
  arrive(gate, arrival, out, held);
  int steps = 0;
  while (!held->has_value() && gate.Step()) ++steps;
  EXPECT_EQ(held->value_or(GatePassage::kLeft), GatePassage::kReleased);
  return steps;
}

TEST(GateOrdersTest, ALeaveAtAnyStepOfAPassageNeverJamsTheGate) {
  for (const Arrival arrival : {Arrival::kIdleGate, Arrival::kBusyGate}) {
    const int steps = passageSteps(arrival);
    ASSERT_GT(steps, 2);
    // The leave is taken before handler `leaveAt` runs; the last falls after the release.
    for (int leaveAt = 0; leaveAt <= steps; ++leaveAt) {
      SCOPED_TRACE(name(arrival) + ", leave before step " + std::to_string(leaveAt) + " of " +
                   std::to_string(steps));
      Gate gate;
      base::WayOut out;
      std::shared_ptr<std::optional<GatePassage>> held;
      arrive(gate, arrival, out, held);
      for (int step = 0;; ++step) {
        if (step == leaveAt || (held->has_value() && step < leaveAt)) out.Take();
        if (held->has_value() || !gate.Step()) break;
      }
      ASSERT_TRUE(held->has_value()) << "the passage that left never ended";
      if (leaveAt == 0) {
        EXPECT_EQ(**held, GatePassage::kLeft);
      }
      if (leaveAt == steps) {
        EXPECT_EQ(**held, GatePassage::kReleased);
      }
      EXPECT_TRUE(gate.FreshQueryIsAnswered());
    }
  }
}

// The leave and the hold's end in one turn of the loop: a timer due just before (or
// just after) the hold's end, both found due together once the loop wakes, so that
// their completions are queued side by side.
TEST(GateOrdersTest, ALeaveInTheTurnTheHoldEndsNeverJamsTheGate) {
  struct Case {
    std::string what;
    std::chrono::milliseconds fromHoldEnd;  // when the leave is due
    GatePassage held;
  };
  const Case cases[] = {
      {"the leave due just before the hold's end", -2ms, GatePassage::kLeft},
      {"the leave due just after the hold's end", 2ms, GatePassage::kReleased},
  };
  for (const Arrival arrival : {Arrival::kIdleGate, Arrival::kBusyGate}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name(arrival) + ", " + c.what);
      Gate gate;
      base::WayOut out;
      std::shared_ptr<std::optional<GatePassage>> held;
      arrive(gate, arrival, out, held);
      gate.Settle();  // taken and held: the loop waits on the hold's timer alone
      ASSERT_EQ(gate.backlog.Waiting(), 0u);
      ASSERT_FALSE(held->has_value());
      const auto now = Clock::now();
      const auto holdEnd = now + (gate.backlog.PredictedWait(now) - kHold);
      asio::steady_timer leave(gate.ioc, holdEnd + c.fromHoldEnd);
      leave.async_wait([&out](boost::system::error_code) { out.Take(); });
      std::this_thread::sleep_until(holdEnd + 10ms);
      while (!held->has_value() && gate.Step()) {
      }
      ASSERT_TRUE(held->has_value());
      EXPECT_EQ(**held, c.held);
      gate.Settle();
      EXPECT_TRUE(gate.FreshQueryIsAnswered());
    }
  }
}

}  // namespace
}  // namespace liftpass::service
