// The server over real loopback sockets: routes, hooks, not-found and redirect
// replies, keep-alive, pipelining, size limits, malformed requests and recovery.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_quote.h"
#include "http/access_log.h"
#include "http/engine.h"
#include "http/recovery.h"
#include "http/server.h"
#include "http/traffic_observer.h"
#include "log/process_log.h"

namespace liftpass::http {

// Fails a few calls below a handler; the recovery report must name it. Neither
// inlined nor cloned, and not in an unnamed namespace, so that the stack trace can
// show its name; not a tail call, so that each call keeps its frame.
int deepCalls = 0;
[[gnu::noipa]] void ThrowFromDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("deep failure");
  ThrowFromDeepInside(depth - 1);
  ++deepCalls;
}

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kIndex = "Todo: Create a nice homepage for this powerful api ;)";

struct Response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;

  // The value of the first header of that name, "" when absent.
  std::string Header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const std::size_t start = pos + 2;
      const std::size_t end = head.find("\r\n", start);
      const std::string_view line(head.data() + start, end - start);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
          same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                             std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) return std::string(line.substr(colon + 2));
      }
      pos = end;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    return head.find("\r\n" + std::string(name) + ":") != std::string::npos;
  }
};

// A blocking loopback client that speaks raw bytes.
class Client {
 public:
  // Without `connectNow` the socket is made but connected only by Connect().
  explicit Client(unsigned short port, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (connectNow) Connect();
  }
  void Connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // Drops the connection with a reset instead of an orderly close.
  void Reset() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd_);
    fd_ = -1;
  }

  // Sends each byte in a segment of its own, so the server reads them one at a time.
  void SendByteByByte(std::string_view bytes) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (std::size_t i = 0; i < bytes.size(); ++i) Send(bytes.substr(i, 1));
  }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads one reply; a HEAD reply has no body whatever Content-Length says.
  Response Read(bool headRequest = false) {
    Response r;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    r.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (const std::string cl = r.Header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    if (headRequest) length = 0;
    while (buffer_.size() < length) {
      if (!fill()) break;
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, r.body.size());
    return r;
  }

  // True when the server has closed the connection (end of stream or reset) and
  // nothing more was sent.
  bool ClosedByServer() {
    char byte;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  unsigned short port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// Everything written to an in-memory file from a given offset on.
std::string readFrom(int fd, off_t from) {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::pread(fd, chunk, sizeof chunk, from)) > 0) {
    out.append(chunk, static_cast<std::size_t>(n));
    from += n;
  }
  return out;
}

off_t sizeOf(int fd) { return ::lseek(fd, 0, SEEK_END); }

// The access line is written once the reply has gone out, so the client may read
// the reply a moment before the line is there: wait for whole lines to arrive.
std::string accessLinesFrom(int fd, off_t from, long lines = 1) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string out = readFrom(fd, from);
  auto whole = [&] {
    return std::count(out.begin(), out.end(), '\n') >= lines && out.back() == '\n';
  };
  while (!whole() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    out = readFrom(fd, from);
  }
  return out;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accessFd_ = ::memfd_create("access", 0);
    recoveryFd_ = ::memfd_create("recovery", 0);
    ASSERT_GE(accessFd_, 0);
    ASSERT_GE(recoveryFd_, 0);
    auto engine = std::make_shared<Engine>();
    engine->Use(AccessLog(false, accessFd_));
    engine->Use(Recovery(recoveryFd_));
    engine->GET("/calc", [](Context& ctx) -> boost::asio::awaitable<void> {
      ctx.Json(200, "{\"id\":" + base::JsonQuote(ctx.Query("request_id")) + "}");
      co_return;
    });
    engine->GET("/", [](Context& ctx) -> boost::asio::awaitable<void> {
      ctx.Text(200, kIndex);
      co_return;
    });
    engine->GET("/boom", [](Context&) -> boost::asio::awaitable<void> {
      throw std::runtime_error("boom: the handler failed");
      co_return;
    });
    engine->GET("/boom-deep", [](Context&) -> boost::asio::awaitable<void> {
      ThrowFromDeepInside(3);
      co_return;
    });
    engine->GET("/boom-after-reply", [](Context& ctx) -> boost::asio::awaitable<void> {
      ctx.Text(202, "partial");
      throw std::runtime_error("late failure");
      co_return;
    });
    engine->GET("/status-only", [](Context& ctx) -> boost::asio::awaitable<void> {
      ctx.SetStatus(204);
      co_return;
    });
    engine->GET("/unregistered", [](Context& ctx) -> boost::asio::awaitable<void> {
      ctx.SetHeader("X-One", "1");
      ctx.SetHeader("X-Two", "two words");
      ctx.Text(299, "odd");
      co_return;
    });
    engine->GET("/slow", [](Context& ctx) -> boost::asio::awaitable<void> {
      // A handler that suspends, as one waiting at a gate does.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      ctx.Text(200, "slept");
    });
    engine->GET("/hold-loop", [this](Context& ctx) -> boost::asio::awaitable<void> {
      // Blocks the loop's one thread, so that whatever falls due meanwhile is handled
      // together in the turn after.
      holding_ = true;
      std::this_thread::sleep_for(900ms);
      ctx.Text(200, "held");
      co_return;
    });
    const base::Error err = Serve(
        ioc_, "127.0.0.1:0", engine, [](base::Error e) { ADD_FAILURE() << e.Text(); }, port_);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_NE(port_, 0);
    thread_ = std::thread([this] { ioc_.run(); });
  }

  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    ::close(accessFd_);
    ::close(recoveryFd_);
  }

  // Sends one request on a fresh connection and reads the reply.
  Response RoundTrip(const std::string& request, bool head = false) {
    Client client(port_);
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    return client.Read(head);
  }

  boost::asio::io_context ioc_;
  std::thread thread_;
  unsigned short port_ = 0;
  int accessFd_ = -1;
  int recoveryFd_ = -1;
  std::atomic<bool> holding_{false};
};

TEST_F(HttpServerTest, RoutesReplyWithFramingAndAccessLine) {
  const off_t mark = sizeOf(accessFd_);
  const Response index = RoundTrip("GET /?ignored=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(index.body, kIndex);
  EXPECT_EQ(index.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(index.Header("Content-Length"), "53");
  EXPECT_TRUE(index.Header("Date").ends_with(" GMT")) << index.head;

  const Response calc = RoundTrip("GET /calc?request_id=a+b%3C HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(calc.status, 200);
  EXPECT_EQ(calc.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(calc.body, "{\"id\":\"a b\\u003c\"}");

  const std::string log = accessLinesFrom(accessFd_, mark, 2);
  EXPECT_NE(log.find(" | 200 | "), std::string::npos) << log;
  EXPECT_NE(log.find("|       127.0.0.1 | GET      \"/?ignored=1\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("| GET      \"/calc?request_id=a+b%3C\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("[LIFTPASS] ", 0), 0u) << log;
}

TEST_F(HttpServerTest, ReplyHeadsAreExact) {
  struct Case {
    std::string request;
    bool head;
    std::string expected;  // the Date value stands as DATE
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: DATE\r\n"
       "Content-Length: 53\r\n\r\n"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nDate: DATE\r\n"
       "Content-Length: 53\r\nConnection: keep-alive\r\n\r\n"},
      {"GET /unregistered HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
       "HTTP/1.1 299 status code 299\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-One: 1\r\nX-Two: two words\r\nDate: DATE\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /status-only HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP/1.1 204 No Content\r\nDate: DATE\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const Response r = RoundTrip(c.request, c.head);
    std::string head = r.head;
    const std::size_t date = head.find("Date: ");
    ASSERT_NE(date, std::string::npos) << head;
    const std::size_t end = head.find("\r\n", date);
    EXPECT_TRUE(head.substr(date + 6, end - date - 6).ends_with(" GMT")) << head;
    head.replace(date + 6, end - date - 6, "DATE");
    EXPECT_EQ(head + "\r\n", c.expected) << c.request;  // the reader keeps no blank line
  }
}

TEST_F(HttpServerTest, UnroutedRequestsGetNotFoundThroughTheHooks) {
  struct Case {
    std::string method;
    std::string target;
    std::string loggedPath;
  };
  const Case cases[] = {
      {"GET", "/unknown", "\"/unknown\""},
      {"POST", "/calc", "\"/calc\""},
      {"GET", "/CALC", "\"/CALC\""},
      {"PUT", "/", "\"/\""},
      {"PROPFIND", "/", "\"/\""},
      {"get", "/", "\"/\""},
      {"GET", "/%00%ff/%E6%A5%BC", "\"/\\x00\\xff/楼\""},
      {"HEAD", "/", "\"/\""},
      {"HEAD", "/calc/", "\"/calc/\""},  // only GET is redirected
  };
  for (const Case& c : cases) {
    const off_t mark = sizeOf(accessFd_);
    const bool head = c.method == "HEAD";
    const Response r = RoundTrip(c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n", head);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Length"), "18");
    EXPECT_FALSE(r.HasHeader("Allow"));
    EXPECT_EQ(r.body, head ? "" : "404 page not found");
    std::string method = c.method;
    method.resize(std::max<std::size_t>(method.size(), 7), ' ');
    const std::string log = accessLinesFrom(accessFd_, mark);
    EXPECT_NE(log.find(" | 404 | "), std::string::npos) << log;
    EXPECT_NE(log.find("| " + method + "  " + c.loggedPath + "\n"), std::string::npos) << log;
  }
}

TEST_F(HttpServerTest, HeadNotFoundSendsNoBodyOnAKeptConnection) {
  Client client(port_);
  client.Send("HEAD /calc HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response head = client.Read(true);
  EXPECT_EQ(head.status, 404);
  const Response next = client.Read();
  // Had a body followed the HEAD reply, this would not parse as the index reply.
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, kIndex);
}

TEST_F(HttpServerTest, TrailingSlashRedirectsSkipTheHooks) {
  struct Case {
    std::string target;
    std::string extraHeader;
    std::string location;
  };
  const Case cases[] = {
      {"/calc/", "", "/calc"},
      {"/calc/?request_id=7", "", "/calc?request_id=7"},
      {"//", "", "/"},
      {"/calc/", "X-Forwarded-Prefix: /api/../v1//x\r\n", "/v1/x/calc"},
      {"/calc/", "X-Forwarded-Prefix: ...\r\n", "/calc"},
      {"/calc/?q=\xe4\xb8\xad", "", "/calc?q=%E4%B8%AD"},
  };
  for (const Case& c : cases) {
    const off_t mark = sizeOf(accessFd_);
    const Response r =
        RoundTrip("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.extraHeader + "\r\n");
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.head.substr(0, 32), "HTTP/1.1 301 Moved Permanently\r\n");
    EXPECT_EQ(r.Header("Location"), c.location);
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n");
    EXPECT_EQ(readFrom(accessFd_, mark), "") << "a redirect leaves no access line";
  }
}

TEST_F(HttpServerTest, OptionsStarIsAnsweredByTheServer) {
  const off_t mark = sizeOf(accessFd_);
  const Response r = RoundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(readFrom(accessFd_, mark), "");
  // OPTIONS on a path is an ordinary request: not found, with a line.
  const Response path = RoundTrip("OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(path.status, 404);
  EXPECT_NE(accessLinesFrom(accessFd_, mark).find("| OPTIONS  \"/\""), std::string::npos);
}

TEST_F(HttpServerTest, KeepAliveFollowsTheProtocolVersion) {
  struct Case {
    std::string version;
    std::string connection;  // request header value, "" for none
    bool staysOpen;
    std::string replyConnection;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true, ""},
      {"HTTP/1.1", "close", false, "close"},
      {"HTTP/1.0", "", false, "close"},
      {"HTTP/1.0", "keep-alive", true, "keep-alive"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    std::string request = "GET / " + c.version + "\r\nHost: x\r\n";
    if (!c.connection.empty()) request += "Connection: " + c.connection + "\r\n";
    request += "\r\n";
    client.Send(request);
    const Response first = client.Read();
    EXPECT_EQ(first.status, 200) << c.version << " " << c.connection;
    EXPECT_EQ(first.head.substr(0, 9), "HTTP/1.1 ");
    EXPECT_EQ(first.Header("Connection"), c.replyConnection) << c.version << " " << c.connection;
    if (c.staysOpen) {
      client.Send(request);
      EXPECT_EQ(client.Read().body, kIndex) << c.version << " " << c.connection;
    } else {
      EXPECT_TRUE(client.ClosedByServer()) << c.version << " " << c.connection;
    }
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client client(port_);
  client.Send(
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /calc?request_id=2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body, "slept");
  EXPECT_EQ(client.Read().body, "{\"id\":\"2\"}");
  EXPECT_EQ(client.Read().status, 404);
  EXPECT_EQ(client.Read().body, kIndex);
}

TEST_F(HttpServerTest, RequestBodiesAreDroppedAndTheConnectionKept) {
  Client client(port_);
  client.Send("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world");
  client.Send("GET /calc?request_id=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body, kIndex);
  EXPECT_EQ(client.Read().body, "{\"id\":\"3\"}");
}

// The bodies of one request's cases, each followed on the same connection by a
// pipelined request; both are answered and the connection stays open.
TEST_F(HttpServerTest, ChunkedBodiesAreDroppedAndTheConnectionKept) {
  struct Case {
    std::string name;
    std::string body;  // after the header block
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n"},
      {"no chunk", "0\r\n\r\n"},
      {"extensions and trailers",
       "3;name=value;q=\"a b\"\r\nabc\r\n00A \r\n0123456789\r\n0;last\r\nX-T: 1\r\n\r\n"},
      // 262,144 bytes on the wire, framing included: just within the limit.
      {"the limit", "3FFF2\r\n" + std::string(0x3FFF2, 'x') + "\r\n0\r\n\r\n"},
  };
  for (const bool byteByByte : {false, true}) {
    for (const Case& c : cases) {
      if (byteByByte && c.body.size() > 4096) continue;
      const off_t mark = sizeOf(accessFd_);
      Client client(port_);
      const std::string bytes = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                c.body + "GET /calc?request_id=3 HTTP/1.1\r\nHost: x\r\n\r\n";
      byteByByte ? client.SendByteByByte(bytes) : client.Send(bytes);
      const std::string label = c.name + (byteByByte ? ", byte by byte" : ", whole");
      const Response first = client.Read();
      EXPECT_EQ(first.status, 404) << label;
      EXPECT_EQ(first.body, "404 page not found") << label;
      EXPECT_EQ(first.Header("Connection"), "") << label;
      const Response second = client.Read();
      EXPECT_EQ(second.status, 200) << label;
      EXPECT_EQ(second.body, "{\"id\":\"3\"}") << label;
      EXPECT_EQ(second.Header("Connection"), "") << label;
      client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_EQ(client.Read().body, kIndex) << label << ": the connection is kept";
      const std::string log = accessLinesFrom(accessFd_, mark, 3);
      EXPECT_NE(log.find("| POST     \"/\"\n"), std::string::npos) << label << "\n" << log;
    }
  }
}

TEST_F(HttpServerTest, ContentLengthBodyByteByByteKeepsTheConnection) {
  Client client(port_);
  client.SendByteByByte(
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world"
      "GET /calc?request_id=4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body, kIndex);
  EXPECT_EQ(client.Read().body, "{\"id\":\"4\"}");
}

// A client that asks to hear "100 Continue" first sends its body only after it.
TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  const std::string framings[] = {"Content-Length: 5", "Transfer-Encoding: chunked"};
  const std::string bodies[] = {"hello", "5\r\nhello\r\n0\r\n\r\n"};
  for (int i = 0; i < 2; ++i) {
    Client client(port_);
    client.Send("GET /calc?request_id=5 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" +
                framings[i] + "\r\n\r\n");
    const Response go = client.Read();
    EXPECT_EQ(go.status, 100) << framings[i];
    EXPECT_EQ(go.head, "HTTP/1.1 100 Continue\r\n") << framings[i];
    client.Send(bodies[i] + "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    const Response answer = client.Read();
    EXPECT_EQ(answer.body, "{\"id\":\"5\"}") << framings[i];
    EXPECT_EQ(answer.Header("Connection"), "") << framings[i];
    EXPECT_EQ(client.Read().body, kIndex) << framings[i] << ": the connection is kept";
  }
}

// Bodies too large to drop, or with broken chunks, cost the connection; the first
// are still answered.
TEST_F(HttpServerTest, BodiesThatCannotBeDroppedEndTheConnection) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"length over the limit, client waiting for 100 Continue",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 262145\r\n\r\n", 200},
      {"length over the limit", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 262145\r\n\r\nabc",
       200},
      {"chunk over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\nabc", 200},
      {"chunked body one byte over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3FFF3\r\n" +
           std::string(0x3FFF3, 'x') + "\r\n0\r\n\r\n",
       200},
      {"chunks over the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(300000, '0') + "1\r\n",
       200},
      {"chunk data without its line break",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n", 400},
      {"chunk size that is not hexadecimal",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"control byte in a chunk extension",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a\x01\r\nx\r\n0\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    const off_t mark = sizeOf(accessFd_);
    Client client(port_);
    client.Send(c.request);
    const Response r = client.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(readFrom(accessFd_, mark), "") << c.name << ": refused before the hooks";
    }
  }
  EXPECT_EQ(RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, kIndex);
}

// RFC 9112 6.1 and 6.3: a body whose length cannot be known for sure is not guessed at.
// Each request hides a second one where its body would be; it must never be answered.
TEST_F(HttpServerTest, FramingThatCannotBeTrustedEndsTheConnection) {
  const std::string smuggled = "GET /calc?request_id=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string head;  // up to the blank line, then the smuggled request follows
    int status;        // 400: refused before the hooks; else answered, then closed
  };
  const Case cases[] = {
      {"final coding not chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       400},
      {"chunked, then another coding",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"a coding that only ends in chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
      {"final coding not chunked, with a length of zero",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", 400},
      {"chunked in two fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked"
       "\r\n\r\n0\r\n\r\n",
       400},
      {"chunked with a length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"a length with a sign", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello",
       400},
      {"HTTP/1.0 with chunked, keep-alive asked for",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       200},
  };
  for (const Case& c : cases) {
    const off_t mark = sizeOf(accessFd_);
    Client client(port_);
    client.Send(c.head + smuggled);
    const Response r = client.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name << ": nothing more, the smuggled request unread";
    if (c.status == 400) {
      EXPECT_EQ(r.body, "400 Bad Request") << c.name;
      EXPECT_EQ(readFrom(accessFd_, mark), "") << c.name << ": refused before the hooks";
    } else {
      EXPECT_EQ(r.body, kIndex) << c.name;
      const std::string log = accessLinesFrom(accessFd_, mark);
      EXPECT_NE(log.find("| GET      \"/\"\n"), std::string::npos) << c.name << "\n" << log;
      EXPECT_EQ(log.find("smuggled"), std::string::npos) << c.name << "\n" << log;
    }
  }
  EXPECT_EQ(RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, kIndex);
}

TEST_F(HttpServerTest, HeaderBlockLimit) {
  const std::size_t limit = (1u << 20) + 4096;
  // Just inside the limit: request line, one big header, end of block.
  const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: ";
  std::string fits = start + std::string(limit - start.size() - 4 - 64, 'a') + "\r\n\r\n";
  const Response ok = RoundTrip(fits);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kIndex);

  Client client(port_);
  client.Send(start + std::string(limit + 8192, 'a') + "\r\n\r\n");
  const Response refused = client.Read();
  EXPECT_EQ(refused.status, 431);
  EXPECT_EQ(refused.head.substr(0, 46), "HTTP/1.1 431 Request Header Fields Too Large\r\n");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(HttpServerTest, MalformedRequestsGetACleanBadRequest) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /100% HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET calc HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 31),
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n",
      "GET / HTTZ/1.1\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",  // only HTTP/1.x is spoken
      "GET / HTTP/1.1\r\n\r\n",             // HTTP/1.1 names its host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
  };
  const off_t mark = sizeOf(accessFd_);
  for (const std::string& request : cases) {
    Client client(port_);
    client.Send(request);
    const Response r = client.Read();
    EXPECT_EQ(r.status, 400) << request;
    EXPECT_EQ(r.body, "400 Bad Request");
    EXPECT_TRUE(client.ClosedByServer()) << request;
  }
  EXPECT_EQ(readFrom(accessFd_, mark), "") << "refused requests do not reach the hooks";
  EXPECT_EQ(RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, kIndex);
}

TEST_F(HttpServerTest, FailingHandlerIsRecovered) {
  const off_t accessMark = sizeOf(accessFd_);
  const off_t recoveryMark = sizeOf(recoveryFd_);
  Client client(port_);
  client.Send("GET /boom HTTP/1.1\r\nHost: x\r\nAuthorization: secret-token\r\n\r\n");
  const Response failed = client.Read();
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.head.substr(0, 36), "HTTP/1.1 500 Internal Server Error\r\n");
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(failed.Header("Content-Length"), "0");

  const std::string report = readFrom(recoveryFd_, recoveryMark);
  EXPECT_EQ(report.rfind("\n\n\x1b[31m", 0), 0u) << report;
  EXPECT_NE(report.find("boom: the handler failed\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("\x1b[0m\n")) << report;
  EXPECT_EQ(report.find("secret-token"), std::string::npos) << "headers stay out of reports";
  EXPECT_NE(report.find("raised at:\n"), std::string::npos) << report;

  // The same connection serves the next request normally.
  client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.Read().body, kIndex);

  const std::string log = accessLinesFrom(accessFd_, accessMark, 2);
  EXPECT_NE(log.find(" | 500 | "), std::string::npos) << log;
  EXPECT_NE(log.find("\"/boom\"\n"), std::string::npos) << log;
}

TEST_F(HttpServerTest, RecoveryReportShowsWhereTheFailureWasRaised) {
  const off_t mark = sizeOf(recoveryFd_);
  EXPECT_EQ(RoundTrip("GET /boom-deep HTTP/1.1\r\nHost: x\r\n\r\n").status, 500);
  const std::string report = readFrom(recoveryFd_, mark);
  const std::size_t raised = report.find("raised at:\n");
  ASSERT_NE(raised, std::string::npos) << report;
  // The frames that raised it, gone by the time the failure is caught, are listed.
  EXPECT_NE(report.find("liftpass::http::ThrowFromDeepInside(int)", raised), std::string::npos)
      << report;
}

TEST_F(HttpServerTest, FailureAfterReplyKeepsTheReply) {
  const off_t mark = sizeOf(accessFd_);
  const Response r = RoundTrip("GET /boom-after-reply HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "partial");
  EXPECT_NE(accessLinesFrom(accessFd_, mark).find(" | 202 | "), std::string::npos);
}

TEST_F(HttpServerTest, ReplyThatCannotBeSentIsReportedUnderTheAccessLine) {
  const off_t mark = sizeOf(accessFd_);
  {
    // The client asks, then resets the connection while the handler still works.
    Client client(port_);
    ASSERT_TRUE(client.Connected());
    client.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    client.Reset();
  }
  const std::string log = accessLinesFrom(accessFd_, mark);
  EXPECT_NE(log.find(" | 200 | "), std::string::npos) << log;
  EXPECT_NE(log.find("\"/slow\"\nError #01: write: "), std::string::npos) << log;
  // The server goes on serving.
  EXPECT_EQ(RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, kIndex);
}

TEST_F(HttpServerTest, ChainEndingWithoutReplySendsTheStatusSet) {
  const Response r = RoundTrip("GET /status-only HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  EXPECT_TRUE(r.HasHeader("Date"));
}

// A connection closed after its reply lingers up to half a second, draining what its
// client still sends. When that half second runs out while the loop is held, and the
// client's end arrives in the same turn, the connection ends on the read: the wait
// that ran out ends with it and touches nothing of it afterwards (a sanitizer build
// reports the use of freed memory otherwise).
TEST_F(HttpServerTest, LingeringCloseEndsItsOwnWaits) {
  const std::string closing[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",  // 400
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",                 // 400
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (const std::string& request : closing) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->Send(request);
    EXPECT_NE(clients.back()->Read().status, 0) << request;
    // The server's end of stream: it has shut its side and lingers now.
    EXPECT_TRUE(clients.back()->ClosedByServer()) << request;
  }
  holding_ = false;
  Client holder(port_);
  holder.Send("GET /hold-loop HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!holding_) std::this_thread::sleep_for(1ms);
  // The clients' ends reach the server while its loop is held past the lingering time.
  clients.clear();
  EXPECT_EQ(holder.Read().body, "held");
  // Whatever the held turn left due has run by the time a later request is answered.
  EXPECT_EQ(RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").body, kIndex);
  holder.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(holder.Read().body, kIndex);
}

// Collects process log lines.
class CaptureWriter : public log::Writer {
 public:
  explicit CaptureWriter(std::shared_ptr<std::string> lines) : lines_(std::move(lines)) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_->append(line);
  }
  static std::mutex mutex_;

 private:
  std::shared_ptr<std::string> lines_;
};
std::mutex CaptureWriter::mutex_;

TEST_F(HttpServerTest, RunningOutOfDescriptorsIsRetried) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open descriptors of their own and misreport without them.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  auto lines = std::make_shared<std::string>();
  log::SetOutput(std::make_unique<CaptureWriter>(lines));
  // The clients' sockets are made first; once the server may open no more files they
  // connect, so their connections wait in the kernel's queue for an accept that fails.
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(port_, false));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::dup(0);
  ::close(probe);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);  // every lower descriptor is taken
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool allConnected = true;
  for (auto& client : clients) {
    client->Connect();
    allConnected = allConnected && client->Connected();
  }
  bool logged = false;
  for (int i = 0; i < 200 && !logged; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(CaptureWriter::mutex_);
    logged = lines->find("too many open files; retrying in ") != std::string::npos;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(allConnected);
  {
    std::lock_guard lock(CaptureWriter::mutex_);
    EXPECT_TRUE(logged) << *lines;
    EXPECT_NE(lines->find("http: Accept error: accept tcp 127.0.0.1:"), std::string::npos)
        << *lines;
    EXPECT_NE(lines->find("retrying in 5ms\n"), std::string::npos) << *lines;
  }
  // Serving goes on: the queued connections are accepted and answered.
  for (auto& client : clients) {
    client->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(client->Read().body, kIndex);
  }
  log::SetOutput(std::make_unique<log::FdWriter>(2));
}

TEST(HttpListenTest, ListeningErrorsNameOperationAddressAndReason) {
  boost::asio::io_context ioc;
  auto engine = std::make_shared<Engine>();
  unsigned short port = 0;
  ASSERT_FALSE(Serve(ioc, "127.0.0.1:0", engine, nullptr, port));
  const std::string taken = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    const base::Error err = Serve(ioc, c.address, engine, nullptr);
    ASSERT_TRUE(err) << c.address;
    EXPECT_EQ(err.Text(), c.error);
  }
}

// With an empty host the server listens on every interface; IPv4 peers are
// logged in dotted form even when the socket is IPv6.
TEST(HttpListenTest, EveryInterfaceAndPeerAddressText) {
  const int accessFd = ::memfd_create("access", 0);
  boost::asio::io_context ioc;
  auto engine = std::make_shared<Engine>();
  engine->Use(AccessLog(false, accessFd));
  unsigned short port = 0;
  const base::Error err = Serve(ioc, ":0", engine, nullptr, port);
  ASSERT_FALSE(err) << err.Text();
  std::thread runner([&ioc] { ioc.run(); });
  {
    Client client(port);
    ASSERT_TRUE(client.Connected());
    client.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n");
    EXPECT_EQ(client.Read().status, 404);
  }
  const std::string log = accessLinesFrom(accessFd, 0);
  ioc.stop();
  runner.join();
  EXPECT_NE(log.find("|       127.0.0.1 | GET      \"/x\""), std::string::npos) << log;
  EXPECT_EQ(log.find("203.0.113.9"), std::string::npos) << log;
  ::close(accessFd);
}

// A listener's traffic as the service counts it, readable from the test's thread.
class CountingObserver : public TrafficObserver {
 public:
  void ConnectionOpened() override { ++open; }
  void ConnectionClosed() override { --open; }
  void ReplySent(int) override { ++replies; }
  void TimedOut(TimeoutPhase phase) override { ++timedOut[static_cast<int>(phase)]; }
  int TimeOuts(TimeoutPhase phase) const { return timedOut[static_cast<int>(phase)].load(); }

  std::atomic<int> open{0};
  std::atomic<int> replies{0};
  std::atomic<int> timedOut[3] = {0, 0, 0};
};

// Seconds from `since` until the server closes each client's connection, read
// together so that one client's wait does not delay noticing another's end; -1 for a
// connection still open after `limit`. Whatever the server sends first is skipped.
std::vector<double> closedAfter(const std::vector<Client*>& clients,
                                std::chrono::steady_clock::time_point since,
                                std::chrono::milliseconds limit) {
  std::vector<double> seconds(clients.size(), -1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t open = clients.size();
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      fds.push_back({seconds[i] < 0 ? clients[i]->Fd() : -1, POLLIN, 0});
    }
    ::poll(fds.data(), fds.size(), 20);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      if (::recv(fds[i].fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) continue;
      seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
      --open;
    }
  }
  return seconds;
}

// A listener with every time-out at one second, and a handler that takes longer.
class HttpTimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    accessFd_ = ::memfd_create("access", 0);
    ASSERT_GE(accessFd_, 0);
    auto engine = std::make_shared<Engine>();
    engine->Use(AccessLog(false, accessFd_));
    engine->GET("/", [](Context& ctx) -> boost::asio::awaitable<void> {
      ctx.Text(200, kIndex);
      co_return;
    });
    engine->GET("/wait", [](Context& ctx) -> boost::asio::awaitable<void> {
      // Longer than every time-out, as a floor query waiting at the gate is.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 2500ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      ctx.Text(200, "waited");
    });
    ListenOptions options;
    options.timeouts = {std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
    options.observer = &observer_;
    const base::Error err = Serve(
        ioc_, "127.0.0.1:0", engine, [](base::Error e) { ADD_FAILURE() << e.Text(); }, port_,
        options);
    ASSERT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    ::close(accessFd_);
  }

  boost::asio::io_context ioc_;
  std::thread thread_;
  unsigned short port_ = 0;
  int accessFd_ = -1;
  CountingObserver observer_;
};

// Each phase's clock starts where the phase does, bytes coming in meanwhile do not
// restart it, and the connection is closed without a reply or an access line.
TEST_F(HttpTimeoutTest, EachPhaseClosesItsConnectionOnTime) {
  struct Case {
    std::string name;
    std::string first;    // sent at once; for a kept connection its reply is read
    std::string trickle;  // then sent a byte every 200 ms
    TimeoutPhase phase;
  };
  const Case cases[] = {
      {"new connection that sends nothing", "", "", TimeoutPhase::kIdle},
      {"kept connection after its reply", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "",
       TimeoutPhase::kIdle},
      {"head that does not end", "GET / HTTP/1.1\r\nHost: x\r\n", "", TimeoutPhase::kHeader},
      {"head sent a byte at a time", "G", "ET / HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa",
       TimeoutPhase::kHeader},
      {"next request begun right after a reply",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\n", "", TimeoutPhase::kHeader},
      {"body that does not come", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       "", TimeoutPhase::kBody},
      {"chunked body sent a byte at a time",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10\r\naaaaaaaaaaaaaaaa", TimeoutPhase::kBody},
      {"body after 100 Continue",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "",
       TimeoutPhase::kBody},
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Client*> waiting;
  const off_t mark = sizeOf(accessFd_);
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(clients.back()->Connected());
    clients.back()->Send(c.first);
    waiting.push_back(clients.back().get());
  }
  // The trickles go on past the limit.
  std::thread trickler([&] {
    for (std::size_t i = 0; i < 12; ++i) {
      std::this_thread::sleep_for(200ms);
      for (std::size_t k = 0; k < std::size(cases); ++k) {
        if (i < cases[k].trickle.size()) clients[k]->Send(cases[k].trickle.substr(i, 1));
      }
    }
  });
  const std::vector<double> seconds = closedAfter(waiting, start, 5s);
  trickler.join();
  int expected[3] = {0, 0, 0};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_GE(seconds[i], 0.9) << cases[i].name;
    EXPECT_LE(seconds[i], 2.0) << cases[i].name;
    ++expected[static_cast<int>(cases[i].phase)];
  }
  for (const TimeoutPhase phase : {TimeoutPhase::kHeader, TimeoutPhase::kIdle, TimeoutPhase::kBody}) {
    EXPECT_EQ(observer_.TimeOuts(phase), expected[static_cast<int>(phase)])
        << "phase " << static_cast<int>(phase);
  }
  // Two replies were due (the kept connection's and the one before the begun
  // request); the closed ones got none, and left no access line.
  EXPECT_EQ(observer_.replies.load(), 2);
  const std::string log = accessLinesFrom(accessFd_, mark, 2);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A handler may take as long as it takes: no time-out runs while it works, and the
// connection's idle time starts after its reply.
TEST_F(HttpTimeoutTest, AHandlerIsNeverTimedOut) {
  Client client(port_);
  const auto start = std::chrono::steady_clock::now();
  client.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  const Response r = client.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "waited");
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_GE(answered - start, 2500ms);
  const std::vector<double> seconds = closedAfter({&client}, answered, 3s);
  EXPECT_GE(seconds[0], 0.9) << "idle from the reply on";
  EXPECT_LE(seconds[0], 2.0);
  EXPECT_EQ(observer_.TimeOuts(TimeoutPhase::kIdle), 1);
  EXPECT_EQ(observer_.TimeOuts(TimeoutPhase::kHeader) + observer_.TimeOuts(TimeoutPhase::kBody), 0);
}

// Without time-outs, the default, a connection that waits stays open.
TEST_F(HttpServerTest, WithoutTimeOutsWaitingConnectionsStayOpen) {
  Client silent(port_);
  Client begun(port_);
  begun.Send("GET / HTTP/1.1\r\n");
  const std::vector<double> seconds =
      closedAfter({&silent, &begun}, std::chrono::steady_clock::now(), 2500ms);
  EXPECT_EQ(seconds, (std::vector<double>{-1, -1}));
  begun.Send("Host: x\r\n\r\n");
  EXPECT_EQ(begun.Read().body, kIndex);
  silent.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(silent.Read().body, kIndex);
}

// On a listener without the recovery hook, a failing chain costs
// the connection and leaves one process-log line naming the failure.
TEST(HttpUnhandledTest, AFailureNoHookCatchesIsLogged) {
  auto lines = std::make_shared<std::string>();
  log::SetOutput(std::make_unique<CaptureWriter>(lines));
  boost::asio::io_context ioc;
  auto engine = std::make_shared<Engine>();
  engine->GET("/boom", [](Context&) -> boost::asio::awaitable<void> {
    throw std::runtime_error("no hook\nto catch it");
    co_return;
  });
  engine->GET("/", [](Context& ctx) -> boost::asio::awaitable<void> {
    ctx.Text(200, kIndex);
    co_return;
  });
  unsigned short port = 0;
  ASSERT_FALSE(Serve(ioc, "127.0.0.1:0", engine, nullptr, port));
  std::thread runner([&ioc] { ioc.run(); });
  {
    Client client(port);
    client.Send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.ClosedByServer());
    Client next(port);
    next.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(next.Read().body, kIndex) << "serving goes on";
  }
  ioc.stop();
  runner.join();
  log::SetOutput(std::make_unique<log::FdWriter>(2));
  std::lock_guard lock(CaptureWriter::mutex_);
  EXPECT_NE(lines->find(" http: connection from 127.0.0.1 closed: GET /boom failed: "
                        "std::runtime_error: no hook\\nto catch it\n"),
            std::string::npos)
      << *lines;
}

}  // namespace
}  // namespace liftpass::http
