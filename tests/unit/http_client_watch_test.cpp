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

}  // namespace
}  // namespace liftpass::http
