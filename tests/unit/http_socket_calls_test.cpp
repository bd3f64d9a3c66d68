// The connection's direct reads and writes: data, nothing yet, the end, a gone peer.
#include "http/socket_calls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <string>

namespace liftpass::http {
namespace {

// Gives each test a fresh pair of connected, non-blocking stream sockets: fds_[0] goes to the
// functions under test, while fds_[1] plays the peer through plain read, write and close.
// Non-blocking mode matters, because an empty or full socket must answer at once instead of
// hanging the test.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_), 0);
  }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void closeSide(int side) {
    ::close(fds_[side]);
    // The -1 keeps TearDown from closing the same number twice.
    fds_[side] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, ReceiveSomeTellsDataNothingYetAndTheEnd) {
  char buffer[64];
  boost::system::error_code ec;
  EXPECT_EQ(ReceiveSome(fds_[0], buffer, sizeof buffer, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::would_block);

  ASSERT_EQ(::write(fds_[1], "GET / HTTP/1.1\r\n", 16), 16);
  // The limit of 4 leaves 12 of the 16 bytes queued for the next call, and success must clear the
  // would_block still held in ec.
  EXPECT_EQ(ReceiveSome(fds_[0], buffer, 4, ec), 4u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buffer, 4), "GET ");
  EXPECT_EQ(ReceiveSome(fds_[0], buffer, sizeof buffer, ec), 12u);
  EXPECT_EQ(std::string(buffer, 12), "/ HTTP/1.1\r\n");

  closeSide(1);
  EXPECT_EQ(ReceiveSome(fds_[0], buffer, sizeof buffer, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST_F(SocketPair, SendSomeGathersItsPartsAndReportsAGonePeerWithoutASignal) {
  char head[] = "head|";
  char body[] = "body";
  // The lengths leave out the terminating zeros, so 5 + 4 gives the 9 bytes expected below.
  const iovec parts[2] = {{head, 5}, {body, 4}};
  boost::system::error_code ec;
  EXPECT_EQ(SendSome(fds_[0], parts, 2, ec), 9u);
  EXPECT_FALSE(ec);
  char buffer[16];
  ASSERT_EQ(::read(fds_[1], buffer, sizeof buffer), 9);
  EXPECT_EQ(std::string(buffer, 9), "head|body");

  // SIGPIPE keeps its default here: were it raised, the test would end.
  closeSide(1);
  EXPECT_EQ(SendSome(fds_[0], parts, 2, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::broken_pipe);
}

TEST_F(SocketPair, SendSomeStopsWhereAFullSocketDoesNotTakeMore) {
  // Nobody reads the other end, so 1 MiB has to exceed what the pair can buffer: the first call
  // takes a part, the second finds no room.
  std::string big(1 << 20, 'x');
  const iovec part = {big.data(), big.size()};
  boost::system::error_code ec;
  const std::size_t taken = SendSome(fds_[0], &part, 1, ec);
  EXPECT_FALSE(ec);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, big.size());
  EXPECT_EQ(SendSome(fds_[0], &part, 1, ec), 0u);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

}  // namespace
}  // namespace liftpass::http
