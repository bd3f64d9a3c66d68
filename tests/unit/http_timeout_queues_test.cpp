// A listener's time-outs read live: a limit changed while connections wait applies to the
// next one to begin a phase, which is then closed on its own deadline, not behind the ones
// that came under the old limit.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "http/server.h"
#include "http/timeout_queues.h"

namespace liftpass::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A connected socket, the server's end of a loopback connection.
struct Pair {
  explicit Pair(asio::io_context& ioc) : server(ioc), client(ioc) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }
  tcp::socket server;
  tcp::socket client;
};

struct Case {
  const char* name;
  std::chrono::seconds first;   // the limit when the first connection begins its phase
  std::chrono::seconds second;  // the limit when the second one does
  bool firstExpires;            // within the run below
  bool secondExpires;
};

TEST(TimeoutQueues, ALimitChangedLiveAppliesToTheNextConnection) {
  const Case cases[] = {
      {"lowered: the second is due first", 30s, 1s, false, true},
      {"set where there was none", 0s, 1s, false, true},
      {"removed", 1s, 0s, true, false},
      {"raised", 1s, 30s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    Timeouts live;
    live.header = c.first;
    TimeoutQueues queues(ioc.get_executor(), Timeouts{}, &live);
    ASSERT_TRUE(queues.Any()) << "a live limit may come, so the queues must run";
    asio::cancellation_signal stop;
    asio::co_spawn(ioc, queues.Run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
    Pair a(ioc);
    Pair b(ioc);
    {
      TimeoutEntry first(queues, a.server);
      TimeoutEntry second(queues, b.server);
      queues.Enter(first, TimeoutPhase::kHeader);
      live.header = c.second;
      queues.Enter(second, TimeoutPhase::kHeader);
      ioc.run_for(1500ms);
      EXPECT_EQ(first.Expired(), c.firstExpires);
      EXPECT_EQ(second.Expired(), c.secondExpires);
    }
    stop.emit(asio::cancellation_type::terminal);
    ioc.run_for(100ms);
  }
}

// A connection that moves on to a phase whose limit is gone leaves its queue, also when no
// phase has a limit any more: the deadline of the phase it left must not close it.
TEST(TimeoutQueues, APhaseBegunAfterEveryLimitWasRemovedHasNone) {
  asio::io_context ioc;
  Timeouts live;
  live.idle = 1s;
  live.header = 1s;
  TimeoutQueues queues(ioc.get_executor(), Timeouts{}, &live);
  asio::cancellation_signal stop;
  asio::co_spawn(ioc, queues.Run(), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  Pair a(ioc);
  {
    TimeoutEntry entry(queues, a.server);
    queues.Enter(entry, TimeoutPhase::kIdle);
    live = Timeouts{};
    // The request's first bytes came: it now waits for the rest of its head, unlimited.
    queues.Enter(entry, TimeoutPhase::kHeader);
    ioc.run_for(1500ms);
    EXPECT_FALSE(entry.Expired()) << "closed on the idle deadline while its head came";
  }
  stop.emit(asio::cancellation_type::terminal);
  ioc.run_for(100ms);
}

}  // namespace
}  // namespace liftpass::http
