// Texts of one loop turn leave in one write at the end of the turn, whole and in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http/turn_writer.h"

namespace liftpass::http {
namespace {

namespace asio = boost::asio;

// A packet socket pair: every write arrives as one message, so the reader sees how
// many writes there were and what each carried.
class TurnWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
    writer_ = std::make_shared<TurnWriter>(fds_[0]);
  }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Appends one line as a request's end does.
  void add(const std::string& text) {
    writer_->Pending() += text;
    writer_->Added(ioc_.get_executor());
  }

  // The writes received so far, one entry each.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fds_[1], buffer, sizeof buffer, 0)) > 0) {
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

  int fds_[2] = {-1, -1};
  asio::io_context ioc_{1};
  std::shared_ptr<TurnWriter> writer_;
};

TEST_F(TurnWriterTest, LinesOfOneTurnLeaveTogetherAtItsEnd) {
  std::vector<std::string> seenInTurn;
  // Three handlers of the same turn, as three requests finishing together.
  asio::post(ioc_, [&] { add("[A] one\n"); });
  asio::post(ioc_, [&] {
    add("[A] two\nError #01: write: broken pipe\n");
    for (const std::string& w : writes()) seenInTurn.push_back(w);
  });
  asio::post(ioc_, [&] { add("[A] three\n"); });
  ioc_.run();
  EXPECT_TRUE(seenInTurn.empty()) << "written before the turn ended";
  EXPECT_EQ(
      writes(),
      (std::vector<std::string>{"[A] one\n[A] two\nError #01: write: broken pipe\n[A] three\n"}));
}

TEST_F(TurnWriterTest, EachTurnHasItsOwnWrite) {
  asio::post(ioc_, [&] {
    add("first\n");
    add("second\n");
    // Queued behind the write of this turn: a later turn.
    asio::post(ioc_, [&] { asio::post(ioc_, [&] { add("third\n"); }); });
  });
  ioc_.run();
  EXPECT_EQ(writes(), (std::vector<std::string>{"first\nsecond\n", "third\n"}));
}

TEST_F(TurnWriterTest, NothingPendingWritesNothing) {
  asio::post(ioc_, [&] { writer_->Added(ioc_.get_executor()); });
  ioc_.run();
  writer_->Flush();
  EXPECT_TRUE(writes().empty());
}

TEST_F(TurnWriterTest, AFailedWriteDropsWhatWasPending) {
  ::close(fds_[1]);
  fds_[1] = -1;
  ::signal(SIGPIPE, SIG_IGN);  // the reader is gone: the write fails with EPIPE
  asio::post(ioc_, [&] { add("lost\n"); });
  ioc_.run();
  EXPECT_TRUE(writer_->Pending().empty());
}

TEST_F(TurnWriterTest, LinesThatCannotBeWrittenAreCounted) {
  std::atomic<std::uint64_t> lost{0};
  writer_ = std::make_shared<TurnWriter>(fds_[0], &lost);
  ::close(fds_[1]);
  fds_[1] = -1;
  ::signal(SIGPIPE, SIG_IGN);
  asio::post(ioc_, [&] {
    add("[A] one\n");
    add("[A] two\nError #01: write: broken pipe\n");
  });
  ioc_.run();
  EXPECT_EQ(lost.load(), 3u) << "every line of the turn, error lines included";
  EXPECT_TRUE(writer_->Pending().empty());
}

}  // namespace
}  // namespace liftpass::http
