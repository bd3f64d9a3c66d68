// The listener's stop under every order of events: a connection waits in the kernel's
// queue, so that the accept completes at once and its completion is queued, and the stop
// falls at each step of the loop from there. Whatever the step, the listener stops for
// good: a connection made afterwards is refused, and one it accepted is answered and
// closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>

#include "base/way_out.h"
#include "http/engine.h"
#include "http/server.h"

namespace liftpass::http {
namespace {

using namespace std::chrono_literals;

// A blocking loopback socket, connected at once; -1 when the connection was refused.
class Peer {
 public:
  explicit Peer(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      const timeval wait{0, 200000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
  }
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  void Send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What came before the end of stream, a reset or a fifth of a second of silence;
  // `ended` unless it was the silence.
  std::string Received(bool* ended = nullptr) {
    std::string got;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (ended != nullptr) *ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return got;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

struct Listening {
  boost::asio::io_context ioc;
  std::shared_ptr<base::WayOut> stop = std::make_shared<base::WayOut>();
  unsigned short port = 0;

  Listening() {
    auto engine = std::make_shared<Engine>();
    engine->GET("/", [](Context& ctx) -> boost::asio::awaitable<void> {
      ctx.Text(200, "here");
      co_return;
    });
    ListenOptions options;
    options.stopAccepting = stop;
    const base::Error err = Serve(
        ioc, "127.0.0.1:0", engine, [](base::Error e) { ADD_FAILURE() << e.Text(); }, port,
        options);
    EXPECT_FALSE(err) << err.Text();
  }
  // Runs what is ready now; how many handlers ran.
  int Settle() {
    int ran = 0;
    while (ioc.poll_one() > 0) ++ran;
    return ran;
  }
};

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(AcceptStopTest, AStopAtAnyStepEndsAcceptingForGood) {
  // How many handlers the loop runs, without a stop, to take the waiting connection and
  // answer it.
  int steps = 0;
  {
    Listening listening;
    Peer waiting(listening.port);
    waiting.Send(kRequest);
    steps = listening.Settle();
    ASSERT_GT(steps, 1);
  }
  for (int stopAt = 0; stopAt <= steps; ++stopAt) {
    SCOPED_TRACE("stop before step " + std::to_string(stopAt) + " of " + std::to_string(steps));
    Listening listening;
    Peer waiting(listening.port);  // in the kernel's queue before the loop first runs
    ASSERT_TRUE(waiting.Connected());
    waiting.Send(kRequest);
    for (int step = 0; step < stopAt && listening.ioc.poll_one() > 0; ++step) {
    }
    listening.stop->Take();
    listening.ioc.run_for(100ms);
    Peer late(listening.port);
    if (late.Connected()) {
      late.Send(kRequest);
      listening.ioc.run_for(100ms);
      EXPECT_EQ(late.Received().find("200"), std::string::npos)
          << "a connection made after the stop was served";
    }
    // The one that waited was accepted and answered, and its connection ended after the
    // reply; or, stopped before its accept, it went with the listener's queue. Never
    // left open.
    bool ended = false;
    const std::string reply = waiting.Received(&ended);
    EXPECT_TRUE(ended) << "a connection was kept open after the stop";
    if (!reply.empty()) {
      EXPECT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    }
  }
}

}  // namespace
}  // namespace liftpass::http
