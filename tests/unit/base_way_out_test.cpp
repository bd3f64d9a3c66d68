// The way out: it stays taken, its hooks run once and before the cancel, and a wait
// whose completion was queued before the take still sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/way_out.h"

namespace liftpass::base {
namespace {

namespace asio = boost::asio;

TEST(WayOutTest, HooksRunOnceInTheTakeAndOnlyWhileTheyLive) {
  WayOut out;
  std::vector<std::string> told;
  std::optional<WayOut::Hook> gone;
  {
    WayOut::Hook first(out, [&] { told.push_back("first"); });
    gone.emplace(out, [&] { told.push_back("gone"); });
    gone.reset();  // unregistered before the take
    WayOut::Hook second(out, [&] { told.push_back("second"); });
    EXPECT_FALSE(out.Taken());
    out.Take();
    out.Take();
    EXPECT_TRUE(out.Taken());
  }
  EXPECT_EQ(told.size(), 2u);
  EXPECT_NE(std::find(told.begin(), told.end(), "first"), told.end());
  EXPECT_NE(std::find(told.begin(), told.end(), "second"), told.end());
  WayOut::Hook late(out, [&] { told.push_back("late"); });
  out.Take();
  EXPECT_EQ(told.size(), 2u) << "a hook made after the take is never called";
}

// A wait bound to the way out, taken while it waits, and after its completion was queued
// but before it resumed. The wait ends early in the first; in the second the cancel finds
// nothing, and only the flag, read after the resume, tells the waiter.
TEST(WayOutTest, AWaitSeesTheTakeWhereverItFalls) {
  using Channel = asio::experimental::channel<void(boost::system::error_code, int)>;
  enum class When { kWhileItWaits, kCompletionQueued };
  struct Case {
    When when;
    bool cancelled;  // what the wait's own result says
  };
  for (const Case c : {Case{When::kWhileItWaits, true}, Case{When::kCompletionQueued, false}}) {
    SCOPED_TRACE(static_cast<int>(c.when));
    asio::io_context ioc;
    Channel chan(ioc, 0);
    WayOut out;
    std::optional<boost::system::error_code> result;
    bool sawTaken = false;
    bool hookBeforeResume = false;
    WayOut::Hook hook(out, [&] { hookBeforeResume = !result.has_value(); });
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto [ec, value] = co_await chan.async_receive(
              asio::bind_cancellation_slot(out.Slot(), asio::as_tuple(asio::use_awaitable)));
          result = ec;
          sawTaken = out.Taken();
        },
        asio::detached);
    while (ioc.poll_one() > 0) {
    }
    ASSERT_FALSE(result.has_value());
    if (c.when == When::kCompletionQueued) {
      ASSERT_TRUE(chan.try_send(boost::system::error_code{}, 1));  // queues the completion
    }
    out.Take();
    ioc.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result == asio::experimental::error::channel_cancelled ||
                  *result == asio::error::operation_aborted,
              c.cancelled);
    EXPECT_TRUE(sawTaken);
    EXPECT_TRUE(hookBeforeResume);
  }
}

// One way out serves a listener's waits in turn: a pause on a timer, then an accept, or
// the other way round. Each wait's handler is left behind in the way out when it ends and
// is replaced by the next one's; the take then reaches the wait in progress, not the one
// that ended.
TEST(WayOutTest, TheTakeReachesTheLatestOfWaitsOnDifferentObjects) {
  using asio::ip::tcp;
  for (const bool timerFirst : {true, false}) {
    SCOPED_TRACE(timerFirst ? "timer, then accept" : "accept, then timer");
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::steady_timer pause(ioc);
    tcp::socket client(ioc);
    WayOut out;
    std::vector<boost::system::error_code> results;
    auto waitOnTimer = [&]() -> asio::awaitable<void> {
      pause.expires_after(timerFirst ? std::chrono::milliseconds(0) : std::chrono::hours(1));
      auto [ec] = co_await pause.async_wait(
          asio::bind_cancellation_slot(out.Slot(), asio::as_tuple(asio::use_awaitable)));
      results.push_back(ec);
    };
    auto waitOnAccept = [&]() -> asio::awaitable<void> {
      auto [ec, peer] = co_await acceptor.async_accept(
          asio::bind_cancellation_slot(out.Slot(), asio::as_tuple(asio::use_awaitable)));
      results.push_back(ec);
    };
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          if (timerFirst) {
            co_await waitOnTimer();
            co_await waitOnAccept();
          } else {
            co_await waitOnAccept();
            co_await waitOnTimer();
          }
        },
        asio::detached);
    if (!timerFirst) client.connect(acceptor.local_endpoint());  // the accept ends by itself
    // Step by step until the first wait has ended and the second waits.
    for (int i = 0; i < 1000 && results.empty(); ++i) ioc.run_one_for(std::chrono::seconds(1));
    while (ioc.poll_one() > 0) {
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0]) << results[0].message();
    out.Take();
    while (ioc.poll_one() > 0) {
    }
    ASSERT_EQ(results.size(), 2u) << "the take must end the wait in progress";
    EXPECT_EQ(results[1], asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace liftpass::base
