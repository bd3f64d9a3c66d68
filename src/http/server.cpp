#include "http/server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "http/date_header.h"
#include "http/latency_text.h"
#include "http/listen_address.h"
#include "http/reply_head.h"
#include "http/request_parser.h"
#include "http/request_target.h"
#include "log/process_log.h"

namespace liftpass::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Request line and headers may take 1 MiB plus 4096 bytes.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// Bytes taken from the socket per read.
constexpr std::size_t kChunkSize = 64 * 1024;
// A buffer grown past this by a big request is given back after the request.
constexpr std::size_t kKeptCapacity = 16 * 1024;
// An unread request body up to this size is read and dropped to keep the
// connection; a larger one closes it.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;

// Where every connection of the thread reads into: an idle or waiting connection
// then holds no read buffer at all, only bytes it has not parsed yet.
char* threadChunk() {
  thread_local std::array<char, kChunkSize> chunk;
  return chunk.data();
}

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

// Replies to a request the server refuses on its own and closes the connection.
asio::awaitable<void> refuse(tcp::socket& socket, int status, std::string_view text) {
  std::string reply;
  ReplyHead head;
  head.status = status;
  head.contentType = "text/plain; charset=utf-8";
  head.contentLength = text.size();
  head.connection = "close";
  AppendReplyHead(reply, head, CurrentHttpDate());
  reply += text;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kUseTuple);
  if (!ec) co_await lingeringClose(socket);
}

enum class HeaderStep { kMore, kReady, kRefuse400, kRefuse431 };

// What a parse step that took `used` more bytes means for the header being read.
// The parser measures its limit from the start of each put, not of the request, so
// the limit is narrowed by what earlier puts took: the request line and every header
// field count towards one budget.
HeaderStep afterHeaderPut(RequestParser& parser, boost::system::error_code ec,
                          std::size_t used, std::size_t& consumed) {
  if (ec == bhttp::error::need_more) ec = {};
  if (ec == bhttp::error::header_limit) return HeaderStep::kRefuse431;
  if (ec) return HeaderStep::kRefuse400;
  if (parser.is_header_done()) return HeaderStep::kReady;
  consumed += used;
  if (consumed >= kHeaderLimit) return HeaderStep::kRefuse431;
  parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit - consumed));
  return HeaderStep::kMore;
}

// Feeds bytes to the parser: straight from where they landed when nothing is pending
// (the usual case), otherwise after what is. Unused bytes stay pending.
HeaderStep feedHeader(RequestParser& parser, RequestHead& request, std::string& pending,
                      std::string_view fresh, std::size_t& consumed) {
  boost::system::error_code ec;
  if (pending.empty() && !fresh.empty()) {
    request.Reserve(fresh.size());
    const std::size_t used = parser.put(asio::buffer(fresh.data(), fresh.size()), ec);
    pending.assign(fresh.substr(used));
    return afterHeaderPut(parser, ec, used, consumed);
  }
  pending.append(fresh);
  if (pending.empty()) return HeaderStep::kMore;
  request.Reserve(pending.size());
  const std::size_t used = parser.put(asio::buffer(pending), ec);
  pending.erase(0, used);
  return afterHeaderPut(parser, ec, used, consumed);
}

// Feeds body bytes to the parser, which drops them. False on a malformed body.
bool feedBody(RequestParser& parser, std::string& pending, std::string_view fresh) {
  pending.append(fresh);
  if (pending.empty()) return true;
  boost::system::error_code ec;
  const std::size_t used = parser.put(asio::buffer(pending), ec);
  pending.erase(0, used);
  return !ec || ec == bhttp::error::need_more;
}

// Gives back what a request left behind, so that waiting connections stay small.
void releaseSpare(std::string& pending, std::string& head, std::string& body) {
  if (pending.empty() && pending.capacity() > 15) std::string().swap(pending);
  if (pending.capacity() > kKeptCapacity) pending.shrink_to_fit();
  if (body.capacity() > kKeptCapacity) std::string().swap(body);
  if (head.capacity() > kKeptCapacity) std::string().swap(head);
}

// One connection: its requests one after another, each answered with one write.
// Everything lives in this one coroutine frame: ten thousand connections waiting in
// handlers must stay cheap.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Engine> engine) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  const std::string clientIp = clientAddress(socket);
  std::string pending;  // received, not yet parsed
  std::string head;     // reply head, reused
  std::string body;     // reply body, reused
  RequestHead request;
  RequestTarget target;
  for (;;) {
    RequestParser parser(request);
    parser.eager(false);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);

    // Read the header. The thread's chunk is parsed before the next suspension.
    std::size_t headerConsumed = 0;
    HeaderStep step = feedHeader(parser, request, pending, {}, headerConsumed);
    while (step == HeaderStep::kMore) {
      const std::size_t n = socket.read_some(asio::buffer(threadChunk(), kChunkSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
        if (waitEc) co_return;
        continue;
      }
      if (ec) co_return;  // end of stream or reset: nobody to answer
      step = feedHeader(parser, request, pending, std::string_view(threadChunk(), n),
                        headerConsumed);
    }
    if (step == HeaderStep::kRefuse431) {
      co_await refuse(socket, 431, "431 Request Header Fields Too Large");
      co_return;
    }
    if (step == HeaderStep::kRefuse400) {
      co_await refuse(socket, 400, "400 Bad Request");
      co_return;
    }

    const std::string_view method = request.Method();
    bool closeAfter = !parser.keep_alive();
    if (!parser.is_done()) {
      // The handlers never read bodies; a small one is dropped afterwards, anything
      // else costs the connection.
      const auto length = parser.content_length();
      if (parser.chunked() || !length || *length > kDiscardLimit ||
          !request.Field("Expect").empty()) {
        closeAfter = true;
      }
    }
    ReplyHead reply;
    reply.connection = closeAfter ? "close" : (request.Version() == 10 ? "keep-alive" : "");
    bool sendBody = true;
    body.clear();
    if (method == "OPTIONS" && request.Target() == "*") {
      // Answered by the server itself: no hooks, no access line.
    } else if (!ParseRequestTarget(request.Target(), target)) {
      co_await refuse(socket, 400, "400 Bad Request");
      co_return;
    } else {
      Context ctx(method, std::move(target.path), target.rawQuery, &request, clientIp, body);
      bool failed = false;
      try {
        const Engine::Outcome outcome = engine->Begin(ctx);
        if (outcome != Engine::Outcome::kRedirect) co_await ctx.Next();
        engine->End(ctx, outcome);
      } catch (...) {
        failed = true;  // no recovery hook caught it: the connection goes
      }
      if (failed) co_return;
      reply.status = ctx.Status();
      reply.contentType = ctx.ContentType();
      reply.headers = &ctx.ReplyHeaders();
      reply.contentLength = body.size();
      sendBody = method != "HEAD" && BodyAllowed(reply.status);
      head.clear();
      AppendReplyHead(head, reply, CurrentHttpDate());
    }
    if (reply.headers == nullptr) {
      head.clear();
      AppendReplyHead(head, reply, CurrentHttpDate());
    }
    const std::array<asio::const_buffer, 2> out{
        asio::buffer(head), sendBody ? asio::buffer(body) : asio::const_buffer()};
    auto [writeEc, written] = co_await asio::async_write(socket, out, kUseTuple);
    if (writeEc) co_return;
    if (closeAfter) {
      co_await lingeringClose(socket);
      co_return;
    }

    // Drop the rest of a small body so the next request starts where it should.
    if (!parser.is_done() && !feedBody(parser, pending, {})) co_return;
    while (!parser.is_done()) {
      const std::size_t n = socket.read_some(asio::buffer(threadChunk(), kChunkSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
        if (waitEc) co_return;
        continue;
      }
      if (ec) co_return;
      if (!feedBody(parser, pending, std::string_view(threadChunk(), n))) co_return;
    }
    releaseSpare(pending, head, body);
  }
}

// Accept failures that pass: out of descriptors or memory, or a peer gone early.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string listenerText(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return "?";
  if (local.address().is_v6()) {
    return "[" + local.address().to_string() + "]:" + std::to_string(local.port());
  }
  return local.address().to_string() + ":" + std::to_string(local.port());
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<const Engine> engine,
                                 std::function<void(Error)> onFatal) {
  const std::string where = listenerText(acceptor);
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec) {
      const std::string failure = "accept tcp " + where + ": accept4: " + ReasonText(ec);
      if (!temporaryAcceptError(ec)) {
        if (onFatal) onFatal(Error::New(failure));
        co_return;
      }
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      plog::Printf("http: Accept error: %s; retrying in %s\n", failure, DurationText(delay));
      pause.expires_after(delay);
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    delay = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), engine),
                   asio::detached);
  }
}

}  // namespace

Error Serve(asio::io_context& ioc, const std::string& listenAddr,
            std::shared_ptr<const Engine> engine, std::function<void(Error)> onFatal,
            unsigned short& boundPort) {
  tcp::acceptor acceptor(ioc);
  if (Error err = Listen(ioc, listenAddr, acceptor)) return err;
  boost::system::error_code ec;
  boundPort = acceptor.local_endpoint(ec).port();
  asio::co_spawn(ioc, acceptLoop(std::move(acceptor), std::move(engine), std::move(onFatal)),
                 asio::detached);
  return {};
}

Error Serve(asio::io_context& ioc, const std::string& listenAddr,
            std::shared_ptr<const Engine> engine, std::function<void(Error)> onFatal) {
  unsigned short port = 0;
  return Serve(ioc, listenAddr, std::move(engine), std::move(onFatal), port);
}

}  // namespace liftpass::http
