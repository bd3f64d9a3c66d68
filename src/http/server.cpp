#include "http/server.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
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
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Request line and headers may take 1 MiB plus 4096 bytes.
constexpr std::uint32_t kHeaderLimit = (1u << 20) + 4096;
// The read buffer must hold a whole header block plus what follows it in the packet.
constexpr std::size_t kBufferLimit = kHeaderLimit + 65536;
// A read buffer grown past this by a big header is given back after the request.
constexpr std::size_t kKeptBufferCapacity = 16 * 1024;
// An unread request body up to this size is read and dropped to keep the
// connection; a larger one closes it.
constexpr std::uint64_t kDiscardLimit = 256 * 1024;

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
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < 8 * kHeaderLimit) {
    auto [readEc, n] = co_await socket.async_read_some(asio::buffer(sink), kUseTuple);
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

bool quietEnd(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::timed_out;
}

// One connection: its requests one after another, each answered with one write.
asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const Engine> engine) {
  const std::string clientIp = clientAddress(socket);
  beast::flat_buffer buffer(kBufferLimit);
  std::string head;
  std::string body;
  RequestTarget target;
  RequestHead request;
  for (;;) {
    RequestParser parser(request);
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);
    auto [readEc, n] = co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
    if (readEc) {
      if (readEc == bhttp::error::header_limit || readEc == bhttp::error::buffer_overflow) {
        co_await refuse(socket, 431, "431 Request Header Fields Too Large");
      } else if (!quietEnd(readEc)) {
        co_await refuse(socket, 400, "400 Bad Request");
      }
      co_return;
    }
    const std::string_view method = request.Method();
    const std::string_view rawTarget = request.Target();
    const bool http10 = request.Version() == 10;
    bool closeAfter = !parser.keep_alive();
    if (!parser.is_done()) {
      // The handlers never read bodies; a small one is dropped afterwards, anything
      // else costs the connection.
      const bool expectContinue = !request.Field("Expect").empty();
      const auto length = parser.content_length();
      if (parser.chunked() || !length || *length > kDiscardLimit || expectContinue) {
        closeAfter = true;
      }
    }

    ReplyHead reply;
    reply.connection = closeAfter ? "close" : (http10 ? "keep-alive" : "");
    body.clear();
    bool sendBody = true;
    if (method == "OPTIONS" && rawTarget == "*") {
      // Answered by the server itself: no hooks, no access line.
      reply.status = 200;
      head.clear();
      AppendReplyHead(head, reply, CurrentHttpDate());
    } else {
      if (!ParseRequestTarget(rawTarget, target)) {
        co_await refuse(socket, 400, "400 Bad Request");
        co_return;
      }
      Context ctx(method, std::move(target.path), target.rawQuery, &request, clientIp, body);
      bool failed = false;
      try {
        co_await engine->Dispatch(ctx);
      } catch (...) {
        // Nothing caught it (no recovery hook): the connection goes.
        failed = true;
      }
      if (failed) co_return;
      reply.status = ctx.Status();
      reply.contentType = ctx.ContentType();
      reply.headers = &ctx.ReplyHeaders();
      sendBody = method != "HEAD" && BodyAllowed(reply.status);
      reply.contentLength = body.size();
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
    if (!parser.is_done()) {
      auto [bodyEc, bodyBytes] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
      if (bodyEc) co_return;
    }
    if (buffer.capacity() > kKeptBufferCapacity && buffer.size() <= kKeptBufferCapacity) {
      buffer.shrink_to_fit();
    }
    if (body.capacity() > kKeptBufferCapacity) std::string().swap(body);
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
