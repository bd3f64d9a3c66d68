// The admin listener's routes over real loopback sockets: every row answers, a route's
// missing dependency is refused, /ready runs one probe at a time, a failing handler is
// recovered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "service/admin.h"

namespace liftpass::service {
namespace {

using namespace std::chrono_literals;

// One connection to the admin port; Ask sends a request and reads one reply whole.
class Client {
 public:
  // The port is converted to network byte order here, so callers pass it as the plain number held
  // in port_.
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~Client() { ::close(fd_); }

  // "<status> <body>" of the reply to `method path`; "" when none came within 10 s.
  std::string Ask(const std::string& method, const std::string& path) {
    // With HTTP/1.1 and no Connection header the socket stays open after a reply, so one Client
    // can carry a series of Asks.
    const std::string request = method + " " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t end;
    // Bytes left over from an earlier read are searched first; the socket is read only while the
    // blank line ending the headers is still missing.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    const std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    std::size_t length = 0;
    // The name is matched in exactly this spelling, and its 16 characters are skipped to reach the
    // number. Without the header the length stays 0 and the body counts as empty.
    if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    // A HEAD reply may announce the length GET would have, yet no body follows; waiting for one
    // would run into the timeout.
    if (method == "HEAD") length = 0;
    while (buffer_.size() < length) {
      if (!fill()) return {};
    }
    // In "HTTP/1.1 200 OK" the status starts at offset 9, so an empty body gives "200 " with its
    // trailing space.
    std::string out = head.substr(9, 3) + " " + buffer_.substr(0, length);
    buffer_.erase(0, length);
    return out;
  }

 private:
  // The 10 s limit applies to each read, not to a whole reply. A timeout, an error and a close by
  // the server (recv returning 0) all give false.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// The admin engine served on a loop thread of its own.
class AdminTest : public ::testing::Test {
 protected:
  // The loop must be stopped before the join, since a listening server keeps run() from returning.
  // Tests that never call serve have no thread to join.
  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // The callbacks capture the fixture, so a test can change their behaviour through the atomics
  // while the server is running.
  AdminDeps fullDeps() {
    AdminDeps deps;
    deps.metrics = &metrics_;
    deps.probe = [this]() -> boost::asio::awaitable<bool> {
      ++probes_;
      // The duration is read once, as the probe starts; a later store affects only later probes.
      // Waiting on a timer suspends the coroutine and leaves the loop thread free for other
      // requests.
      if (const std::chrono::milliseconds takes(probeTakesMs_.load()); takes.count() > 0) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, takes);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      co_return probeAnswers_.load();
    };
    deps.beforeScrape = [this] {
      // Counted before the throw, so a failed scrape counts too.
      ++scrapes_;
      if (scrapeFails_) throw std::runtime_error("scrape failed");
    };
    return deps;
  }

  // Port 0 lets the system pick a free port, which lands in port_ before the loop thread starts.
  void serve(AdminDeps deps) {
    std::shared_ptr<http::Engine> engine;
    const base::Error err = NewAdminEngine(std::move(deps), engine);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(http::Serve(ioc_, "127.0.0.1:0", engine, nullptr, port_));
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Declared before ioc_ and so destroyed after it: whatever the loop still holds may point to
  // these metrics.
  metrics::ServiceMetrics metrics_{"test"};
  boost::asio::io_context ioc_;
  std::thread thread_;
  unsigned short port_ = 0;
  // Atomic because the test's threads and the loop thread both use them.
  std::atomic<int> probes_{0};
  std::atomic<int> scrapes_{0};
  std::atomic<bool> probeAnswers_{true};
  std::atomic<bool> scrapeFails_{false};
  std::atomic<long> probeTakesMs_{0};  // how long the probe takes
};

TEST_F(AdminTest, EveryRouteAnswersGetAndHead) {
  serve(fullDeps());
  Client client(port_);
  for (const AdminRoute& route : kAdminRoutes) {
    const std::string path(route.path);
    EXPECT_EQ(client.Ask("GET", path).substr(0, 3), "200") << path;
    EXPECT_EQ(client.Ask("HEAD", path), "200 ") << path;
  }
  EXPECT_EQ(client.Ask("GET", "/live"), "200 ");
  EXPECT_EQ(client.Ask("GET", "/ready"), "200 ");
  const std::string page = client.Ask("GET", "/metrics");
  // The line breaks on both sides pin the whole line, so neither a longer name nor a value such as
  // 10 can match.
  EXPECT_NE(page.find("\nliftpass_ready 1\n"), std::string::npos) << page;
  EXPECT_EQ(client.Ask("GET", "/other"), "404 404 page not found");
  EXPECT_EQ(client.Ask("POST", "/live").substr(0, 3), "404");
  probeAnswers_ = false;
  EXPECT_EQ(client.Ask("GET", "/ready"), "503 ");
  EXPECT_NE(client.Ask("GET", "/metrics").find("\nliftpass_ready 0\n"), std::string::npos);
}

TEST_F(AdminTest, ARouteWhoseDependencyIsMissingIsRefused) {
  struct Case {
    void (*drop)(AdminDeps&);
    std::string error;
  };
  const Case cases[] = {
      {[](AdminDeps& d) { d.metrics = nullptr; }, "admin route /ready needs metrics"},
      {[](AdminDeps& d) { d.probe = nullptr; }, "admin route /ready needs probe"},
      {[](AdminDeps& d) { d.beforeScrape = nullptr; }, "admin route /metrics needs beforeScrape"},
  };
  for (const Case& c : cases) {
    // Fresh dependencies for each case, so exactly one is missing.
    AdminDeps deps = fullDeps();
    c.drop(deps);
    std::shared_ptr<http::Engine> engine;
    EXPECT_EQ(NewAdminEngine(std::move(deps), engine).Text(), c.error);
    EXPECT_EQ(engine, nullptr);
  }
}

// Probes that come while one is in flight share it: a probe stuck past the deadline
// answers each of them 503 at its own deadline, and starts no other.
TEST_F(AdminTest, OneProbeInFlightAtATime) {
  // Longer than the 2900 ms bound below, so replies within it cannot have waited for the probe,
  // which would have answered true and given 200.
  probeTakesMs_ = 3000;
  serve(fullDeps());
  std::vector<std::future<std::string>> replies;
  // Ask blocks, so each request needs its own thread and connection to overlap with the others.
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [this] {
      Client client(port_);
      return client.Ask("GET", "/ready");
    }));
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto& reply : replies) EXPECT_EQ(reply.get(), "503 ");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2900ms) << "each at its own deadline";
  EXPECT_EQ(probes_.load(), 1);
  // Once it has ended, the next request starts the next probe.
  std::this_thread::sleep_for(1200ms);
  probeTakesMs_ = 0;
  Client client(port_);
  EXPECT_EQ(client.Ask("GET", "/ready"), "200 ");
  EXPECT_EQ(probes_.load(), 2);
}

TEST_F(AdminTest, AFailingHandlerIsRecoveredAndTheConnectionKept) {
  serve(fullDeps());
  scrapeFails_ = true;
  Client client(port_);
  EXPECT_EQ(client.Ask("GET", "/metrics"), "500 ");
  // Sent on the same socket as the failed request; had the server closed it, Ask would return "".
  EXPECT_EQ(client.Ask("GET", "/live"), "200 ");
  EXPECT_EQ(scrapes_.load(), 1);
}

}  // namespace
}  // namespace liftpass::service
