// The connection's watch of its client over real loopback TCP: a close and a reset are
// told, a next request is not a departure and stays in the socket, a stopped watch tells
// nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/client_watch.h"

namespace liftpass::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

class ClientWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    client_.connect(acceptor.local_endpoint());
    acceptor.accept(server_);
    server_.non_blocking(true);
  }
  // Runs the loop a moment, long enough for what the client did to arrive.
  void settle() {
    ioc_.restart();
    ioc_.run_for(100ms);
  }

  asio::io_context ioc_;
  tcp::socket client_{ioc_};
  tcp::socket server_{ioc_};
};

TEST_F(ClientWatchTest, AnOrderlyCloseIsADeparture) {
  ConnectionWatch watch(server_);
  int gone = 0;
  watch.Start([&] { ++gone; });
  settle();
  EXPECT_EQ(gone, 0) << "a client that only waits is still there";
  client_.close();
  settle();
  EXPECT_EQ(gone, 1);
}

TEST_F(ClientWatchTest, AResetIsADeparture) {
  ConnectionWatch watch(server_);
  int gone = 0;
  watch.Start([&] { ++gone; });
  client_.set_option(asio::socket_base::linger(true, 0));
  client_.close();
  settle();
  EXPECT_EQ(gone, 1);
}

TEST_F(ClientWatchTest, ANextRequestIsLeftForTheConnectionAndEndsTheWatch) {
  ConnectionWatch watch(server_);
  int gone = 0;
  watch.Start([&] { ++gone; });
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  asio::write(client_, asio::buffer(next));
  client_.shutdown(tcp::socket::shutdown_send);  // then a half-close
  settle();
  EXPECT_EQ(gone, 0);
  EXPECT_TRUE(watch.Pipelined());
  watch.Stop();
  char buffer[64];
  boost::system::error_code ec;
  const std::size_t n = server_.read_some(asio::buffer(buffer), ec);
  EXPECT_EQ(std::string(buffer, n), next) << "the bytes stay in the socket";
  // Later requests of a pipelining connection are not watched: its close is a half-close.
  watch.Start([&] { ++gone; });
  settle();
  EXPECT_EQ(gone, 0);
}

TEST_F(ClientWatchTest, AStoppedWatchTellsNothing) {
  int gone = 0;
  {
    ConnectionWatch watch(server_);
    watch.Start([&] { ++gone; });
    settle();
    watch.Stop();
    client_.close();
    settle();
    EXPECT_EQ(gone, 0);
    // Watched again for the next request, it tells of the close that is already there.
    watch.Start([&] { ++gone; });
    settle();
    EXPECT_EQ(gone, 1);
  }
}

TEST_F(ClientWatchTest, AWatchEndedWithItsConnectionTellsNothing) {
  int gone = 0;
  {
    ConnectionWatch watch(server_);
    watch.Start([&] { ++gone; });
  }  // the connection's frame goes with the wait still pending
  client_.close();
  settle();
  EXPECT_EQ(gone, 0);
}

// The watch's end (its handler is done) at each step of the loop from the client's close
// or reset on: the departure is told at most once, never after the end, and always when
// the end comes after the loop has run dry.
TEST_F(ClientWatchTest, AStopAtAnyStepTellsNothingAfterIt) {
  enum class Leave { kClose, kReset };
  for (const Leave how : {Leave::kClose, Leave::kReset}) {
    // How many handlers the loop runs from the departure to its telling.
    int steps = -1;
    for (int stopAt = 0; steps < 0 || stopAt <= steps; ++stopAt) {
      SCOPED_TRACE((how == Leave::kClose ? "close" : "reset") + std::string(", stop at step ") +
                   std::to_string(stopAt));
      client_ = tcp::socket(ioc_);  // a fresh connection
      server_ = tcp::socket(ioc_);
      SetUp();
      int gone = 0;
      bool stopped = false;
      int goneAfterStop = 0;
      ConnectionWatch watch(server_);
      watch.Start([&] {
        ++gone;
        if (stopped) ++goneAfterStop;
      });
      if (how == Leave::kReset) client_.set_option(asio::socket_base::linger(true, 0));
      client_.close();
      std::this_thread::sleep_for(5ms);  // on loopback, there by then
      ioc_.restart();
      int step = 0;
      const bool measuring = steps < 0;
      for (; (measuring || step < stopAt) && ioc_.poll_one() > 0; ++step) {
      }
      if (measuring) {
        ASSERT_EQ(gone, 1) << "the departure was told";
        steps = step;
        continue;
      }
      stopped = true;
      watch.Stop();
      settle();
      EXPECT_EQ(goneAfterStop, 0);
      EXPECT_LE(gone, 1);
      if (stopAt == steps) {
        EXPECT_EQ(gone, 1);
      }
      if (stopAt == 0) {
        EXPECT_EQ(gone, 0);
      }
    }
  }
}

}  // namespace
}  // namespace liftpass::http
