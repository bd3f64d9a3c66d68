// One connection's loop: read a request, answer it through the engine, write the reply, repeat.
#include "http/connection.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/request_target.h"
#include "http/socket_calls.h"
#include "http/text_cursor.h"

namespace liftpass::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Bytes taken from the socket per read.
constexpr std::size_t kChunkSize = 64 * 1024;
// A reply buffer grown past this by a big reply is given back after the request.
constexpr std::size_t kKeptReplyCapacity = 16 * 1024;

// Where every connection of the thread reads into: an idle or waiting connection
// then holds no read buffer at all, only bytes it has not used yet.
char* threadChunk() {
  thread_local std::array<char, kChunkSize> chunk;
  return chunk.data();
}

// --- the reply head -----------------------------------------------------------------

struct Reason {
  int status;
  std::string_view text;
};

// The registered reason phrases, by status.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// What goes into the head of one reply.
struct ReplyHead {
  int status = 200;
  std::string_view contentType;  // "" for none
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  std::size_t contentLength = 0;
  std::string_view connection;  // "close", "keep-alive" or "" for none
};

// True when a reply with this status may carry a body (not 1xx, 204 or 304).
bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// The registered reason phrase of a status, or "" for an unregistered one.
std::string_view registeredReason(int status) {
  const Reason* end = std::end(kReasons);
  const Reason* it = std::lower_bound(std::begin(kReasons), end, status,
                                      [](const Reason& r, int s) { return r.status < s; });
  return it != end && it->status == status ? it->text : std::string_view();
}

// The Date header value for now, the IMF-fixdate in UTC ("Fri, 17 Jan 2025 09:15:30
// GMT"). Rebuilt at most once per second per thread; the view stays valid until the
// next call on the same thread.
std::string_view currentHttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedSecond = -1;
  thread_local char buffer[32];
  thread_local std::string_view text;
  timespec now{};
  // The coarse clock is read without a system call and is exact enough for seconds.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cachedSecond) {
    cachedSecond = now.tv_sec;
    std::tm tm{};
    gmtime_r(&now.tv_sec, &tm);
    const int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return text;
}

// Appends the status line and headers, ending with the blank line: Content-Type,
// the other headers, Date, Content-Length (when a body is allowed), Connection. The
// head is written through a cursor into room reserved at the end of `out`: one per
// request, a dozen pieces each.
void appendReplyHead(std::string& out, const ReplyHead& head) {
  const bool withBody = bodyAllowed(head.status);
  const bool withType = !head.contentType.empty() && withBody;
  const std::string_view reason = registeredReason(head.status);
  const std::string_view date = currentHttpDate();
  constexpr std::string_view kUnregistered = "status code ";

  std::size_t room = "HTTP/1.1 "sv.size() + kNumberRoom + 1 +
                     (reason.empty() ? kUnregistered.size() + kNumberRoom : reason.size()) + 2;
  if (withType) room += "Content-Type: "sv.size() + head.contentType.size() + 2;
  if (head.headers != nullptr) {
    for (const auto& [name, value] : *head.headers) room += name.size() + 2 + value.size() + 2;
  }
  room += "Date: "sv.size() + date.size() + 2;
  if (withBody) room += "Content-Length: "sv.size() + kNumberRoom + 2;
  if (!head.connection.empty()) room += "Connection: "sv.size() + head.connection.size() + 2;
  room += 2;

  AppendWritten(out, room, [&](char* at) {
    at = PutText(at, "HTTP/1.1 "sv);
    at = PutNumber(at, static_cast<std::size_t>(head.status < 0 ? 0 : head.status));
    *at++ = ' ';
    at = reason.empty() ? PutNumber(PutText(at, kUnregistered), head.status) : PutText(at, reason);
    at = PutText(at, "\r\n"sv);
    if (withType) {
      at = PutText(at, "Content-Type: "sv);
      at = PutText(at, head.contentType);
      at = PutText(at, "\r\n"sv);
    }
    if (head.headers != nullptr) {
      for (const auto& [name, value] : *head.headers) {
        at = PutText(at, name);
        at = PutText(at, ": "sv);
        at = PutText(at, value);
        at = PutText(at, "\r\n"sv);
      }
    }
    at = PutText(at, "Date: "sv);
    at = PutText(at, date);
    at = PutText(at, "\r\n"sv);
    if (withBody) {
      at = PutText(at, "Content-Length: "sv);
      at = PutNumber(at, head.contentLength);
      at = PutText(at, "\r\n"sv);
    }
    if (!head.connection.empty()) {
      at = PutText(at, "Connection: "sv);
      at = PutText(at, head.connection);
      at = PutText(at, "\r\n"sv);
    }
    at = PutText(at, "\r\n"sv);
    return at;
  });
}

// --- the connection -----------------------------------------------------------------

// The peer's IP address: IPv4 (also when carried in IPv6 form) dotted, IPv6
// compressed; "" when the peer has no plain IP address.
std::string clientAddress(const tcp::socket& socket) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return {};
  const asio::ip::address address = peer.address();
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    if (v6.scope_id() != 0) return {};
    return v6.to_string();
  }
  return address.to_string();
}

// An HTTP/1.1 client asking to hear "100 Continue" before it sends the body.
bool expectsContinue(const RequestHead& request) {
  return request.Version() >= 11 && boost::beast::iequals(request.Field("Expect"), "100-continue");
}

// Shuts the sending side, then drains what the client still sends for a moment, so
// the kernel does not reset the connection before the client has read our reply.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(socket.get_executor(), 500ms);
  timer.async_wait([&socket](boost::system::error_code waitEc) {
    if (!waitEc) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
    }
  });
  std::size_t drained = 0;
  while (drained < 8 * kHeaderLimit) {
    auto [readEc, n] =
        co_await socket.async_read_some(asio::buffer(threadChunk(), kChunkSize), kUseTuple);
    if (readEc) break;
    drained += n;
  }
  timer.cancel();
  socket.close(ec);
}

// Keeps the engine's observer told of one connection, from its start to its end.
class ObservedConnection {
 public:
  explicit ObservedConnection(TrafficObserver* observer) : observer_(observer) {
    if (observer_ != nullptr) observer_->ConnectionOpened();
  }
  ~ObservedConnection() {
    if (observer_ != nullptr) observer_->ConnectionClosed();
  }
  ObservedConnection(const ObservedConnection&) = delete;
  ObservedConnection& operator=(const ObservedConnection&) = delete;

  void ReplySent(int status) const {
    if (observer_ != nullptr) observer_->ReplySent(status);
  }

 private:
  TrafficObserver* observer_;
};

// Writes what the socket takes now and leaves in `out` what it did not take. Kept
// out of the connection's coroutine so that its frame stays small.
boost::system::error_code writeNow(tcp::socket& socket, std::array<asio::const_buffer, 2>& out) {
  boost::system::error_code ec;
  const iovec parts[2] = {{const_cast<void*>(out[0].data()), out[0].size()},
                          {const_cast<void*>(out[1].data()), out[1].size()}};
  std::size_t sent = SendSome(socket.native_handle(), parts, 2, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
  if (ec) return ec;
  for (asio::const_buffer& part : out) {
    const std::size_t taken = std::min(sent, part.size());
    part += taken;
    sent -= taken;
  }
  return {};
}

// Replies to a request the server refuses on its own and closes the connection.
asio::awaitable<void> refuse(tcp::socket& socket, int status, std::string_view text,
                             const ObservedConnection& observed) {
  std::string reply;
  ReplyHead head;
  head.status = status;
  head.contentType = "text/plain; charset=utf-8";
  head.contentLength = text.size();
  head.connection = "close";
  appendReplyHead(reply, head);
  reply += text;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kUseTuple);
  if (ec) co_return;
  observed.ReplySent(status);
  co_await lingeringClose(socket);
}

}  // namespace

// Everything lives in this one coroutine frame: ten thousand connections waiting in
// handlers must stay cheap.
asio::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<const Engine> engine) {
  using Step = RequestReader::Step;
  const ObservedConnection observed(engine->Observer());
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  const std::string clientIp = clientAddress(socket);
  RequestReader reader;
  RequestHead request;
  RequestTarget target;
  std::string head;  // reply head, reused
  std::string body;  // reply body, reused
  for (;;) {
    // Read the request: its header, then its body, which is dropped. The thread's
    // chunk is used up before the next suspension.
    reader.Start(request);
    Step step = reader.Feed({});
    while (step == Step::kMore || step == Step::kHeader) {
      if (step == Step::kHeader) {
        if (expectsContinue(request)) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [writeEc, n] =
              co_await asio::async_write(socket, asio::buffer(kContinue), kUseTuple);
          if (writeEc) co_return;
        }
        step = reader.Feed({});
        continue;
      }
      const std::size_t n = ReceiveSome(socket.native_handle(), threadChunk(), kChunkSize, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
        if (waitEc) co_return;
        continue;
      }
      if (ec) co_return;  // end of stream or reset: nobody to answer
      step = reader.Feed(std::string_view(threadChunk(), n));
    }
    if (step == Step::kHeaderTooLarge) {
      co_await refuse(socket, 431, "431 Request Header Fields Too Large", observed);
      co_return;
    }
    if (step == Step::kBadRequest) {
      co_await refuse(socket, 400, "400 Bad Request", observed);
      co_return;
    }

    // Answer it. A body too large to drop was left unread, so the connection ends.
    const std::string_view method = request.Method();
    const bool closeAfter = step == Step::kBodyTooLarge || !reader.KeepAlive();
    ReplyHead reply;
    reply.connection = closeAfter ? "close" : (request.Version() == 10 ? "keep-alive" : "");
    bool sendBody = true;
    body.clear();
    std::optional<Context> ctx;  // absent for what the server answers by itself
    if (method == "OPTIONS" && request.Target() == "*") {
      // Answered by the server itself: no hooks, no access line.
      head.clear();
      appendReplyHead(head, reply);
    } else if (!ParseRequestTarget(request.Target(), target)) {
      co_await refuse(socket, 400, "400 Bad Request", observed);
      co_return;
    } else {
      ctx.emplace(method, std::move(target.path), target.rawQuery, &request, clientIp, body);
      bool failed = false;
      try {
        const Engine::Outcome outcome = engine->Begin(*ctx);
        if (outcome != Engine::Outcome::kRedirect) co_await ctx->Next();
        engine->End(*ctx, outcome);
      } catch (...) {
        failed = true;  // no recovery hook caught it: the connection goes
      }
      if (failed) co_return;
      reply.status = ctx->Status();
      reply.contentType = ctx->ContentType();
      reply.headers = &ctx->ReplyHeaders();
      reply.contentLength = body.size();
      sendBody = method != "HEAD" && bodyAllowed(reply.status);
      head.clear();
      appendReplyHead(head, reply);
    }

    // Write the reply: at once while the socket takes it, which spares a pass
    // through the loop; what it does not take goes through the loop.
    std::array<asio::const_buffer, 2> out{asio::buffer(head),
                                          sendBody ? asio::buffer(body) : asio::const_buffer()};
    boost::system::error_code writeEc = writeNow(socket, out);
    if (!writeEc && out[0].size() + out[1].size() > 0) {
      auto [restEc, n] = co_await asio::async_write(socket, out, kUseTuple);
      writeEc = restEc;
    }
    if (ctx) {
      if (writeEc) ctx->RecordError("write: " + writeEc.message());
      ctx->ReplySent();
      ctx.reset();
    }
    if (writeEc) co_return;
    observed.ReplySent(reply.status);
    // Once round the loop before reading on: a client that keeps requests queued
    // cannot hold the loop, a keep-alive client's next request has usually arrived
    // by then (a read that finds nothing costs two more system calls), and what this
    // turn has logged, this reply's access line among it, is written first, so that
    // a closing connection ends after its line.
    co_await asio::post(socket.get_executor(), asio::use_awaitable);
    if (closeAfter) {
      co_await lingeringClose(socket);
      co_return;
    }
    // Give back what a big request left behind, so that waiting connections stay small.
    reader.ReleaseSpare();
    if (body.capacity() > kKeptReplyCapacity) std::string().swap(body);
    if (head.capacity() > kKeptReplyCapacity) std::string().swap(head);
  }
}

}  // namespace liftpass::http
