// The gate's pairing, order and timing, with a short hold so the test runs fast.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "service/pacing_gate.h"

namespace liftpass::service {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kHold{200};

struct Release {
  int query;
  milliseconds arrivedAt;
  milliseconds releasedAt;
};

// Runs a gate and lets queries arrive at the given offsets; returns the
// releases in the order they happened.
std::vector<Release> runQueries(const std::vector<milliseconds>& arrivals) {
  asio::io_context ioc;
  TokenChannel requestChan(ioc, 0), responseChan(ioc, 0);
  asio::co_spawn(ioc, RunPacingWorker(requestChan, responseChan, kHold), asio::detached);
  const auto start = Clock::now();
  auto since = [start] { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); };
  std::vector<Release> releases;
  for (int q = 0; q < static_cast<int>(arrivals.size()); ++q) {
    asio::co_spawn(
        ioc,
        [&, q]() -> asio::awaitable<void> {
          asio::steady_timer t(ioc, arrivals[q]);
          co_await t.async_wait(asio::use_awaitable);
          const auto arrived = since();
          co_await PassGate(requestChan, responseChan);
          releases.push_back({q, arrived, since()});
        },
        asio::detached);
  }
  ioc.run_for(kHold * (arrivals.size() + 3));
  return releases;
}

// Lenient upper bound for scheduling noise; lower bounds are strict.
constexpr milliseconds kSlack{150};

TEST(PacingGateTest, IdleGateHoldsOneQueryForOneHold) {
  auto r = runQueries({milliseconds(0)});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_GE(r[0].releasedAt - r[0].arrivedAt, kHold);
  EXPECT_LT(r[0].releasedAt - r[0].arrivedAt, kHold + kSlack);
}

TEST(PacingGateTest, SimultaneousQueriesAreReleasedOneHoldApartInArrivalOrder) {
  auto r = runQueries({milliseconds(0), milliseconds(0), milliseconds(0)});
  ASSERT_EQ(r.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r[i].query, i) << "first come, first served";
    EXPECT_GE(r[i].releasedAt, kHold * (i + 1));
    EXPECT_LT(r[i].releasedAt, kHold * (i + 1) + kSlack);
  }
}

TEST(PacingGateTest, QueryArrivingMidHoldWaitsOutTheRestThenItsOwnHold) {
  // Arrives a quarter into the first query's hold: released at two holds from
  // the start, i.e. 1.75 holds after it arrived.
  auto r = runQueries({milliseconds(0), kHold / 4});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].query, 1);
  EXPECT_GE(r[1].releasedAt, 2 * kHold);
  EXPECT_LT(r[1].releasedAt, 2 * kHold + kSlack);
}

TEST(PacingGateTest, BusyGateTakesTheNextQueryAtOnceAfterARelease) {
  // After an idle gap, a new query is held exactly one hold, not longer.
  auto r = runQueries({milliseconds(0), kHold * 2});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_GE(r[1].releasedAt - r[1].arrivedAt, kHold);
  EXPECT_LT(r[1].releasedAt - r[1].arrivedAt, kHold + kSlack);
}

}  // namespace
}  // namespace liftpass::service
