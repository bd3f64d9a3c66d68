#include "http/connection.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/date_header.h"
#include "http/reply_head.h"
#include "http/request_feed.h"
#include "http/request_parser.h"
#include "http/request_target.h"

namespace liftpass::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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

// Gives back what a request left behind, so that waiting connections stay small.
void releaseSpare(std::string& pending, std::string& head, std::string& body) {
  if (pending.empty() && pending.capacity() > 15) std::string().swap(pending);
  if (pending.capacity() > kKeptCapacity) pending.shrink_to_fit();
  if (body.capacity() > kKeptCapacity) std::string().swap(body);
  if (head.capacity() > kKeptCapacity) std::string().swap(head);
}

}  // namespace

// Everything lives in this one coroutine frame: ten thousand connections waiting in
// handlers must stay cheap.
asio::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<const Engine> engine) {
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
    StartRequest(parser);

    // Read the header. The thread's chunk is parsed before the next suspension.
    std::size_t headerConsumed = 0;
    HeaderStep step = FeedHeader(parser, request, pending, {}, headerConsumed);
    while (step == HeaderStep::kMore) {
      const std::size_t n = socket.read_some(asio::buffer(threadChunk(), kChunkSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
        if (waitEc) co_return;
        continue;
      }
      if (ec) co_return;  // end of stream or reset: nobody to answer
      step =
          FeedHeader(parser, request, pending, std::string_view(threadChunk(), n), headerConsumed);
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
    std::optional<Context> ctx;  // absent for what the server answers by itself
    if (method == "OPTIONS" && request.Target() == "*") {
      // Answered by the server itself: no hooks, no access line.
      head.clear();
      AppendReplyHead(head, reply, CurrentHttpDate());
    } else if (!ParseRequestTarget(request.Target(), target)) {
      co_await refuse(socket, 400, "400 Bad Request");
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
      sendBody = method != "HEAD" && BodyAllowed(reply.status);
      head.clear();
      AppendReplyHead(head, reply, CurrentHttpDate());
    }
    const std::array<asio::const_buffer, 2> out{
        asio::buffer(head), sendBody ? asio::buffer(body) : asio::const_buffer()};
    auto [writeEc, written] = co_await asio::async_write(socket, out, kUseTuple);
    if (ctx) {
      if (writeEc) ctx->RecordError("write: " + writeEc.message());
      ctx->ReplySent();
      ctx.reset();
    }
    if (writeEc) co_return;
    if (closeAfter) {
      co_await lingeringClose(socket);
      co_return;
    }

    // Drop the rest of a small body so the next request starts where it should.
    if (!parser.is_done() && !FeedBody(parser, pending, {})) co_return;
    while (!parser.is_done()) {
      const std::size_t n = socket.read_some(asio::buffer(threadChunk(), kChunkSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
        if (waitEc) co_return;
        continue;
      }
      if (ec) co_return;
      if (!FeedBody(parser, pending, std::string_view(threadChunk(), n))) co_return;
    }
    releaseSpare(pending, head, body);
  }
}

}  // namespace liftpass::http
