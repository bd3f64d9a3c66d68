// One connection's loop: read a request, answer it through the engine, write the reply, repeat.
#include "http/connection.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/text_escape.h"
#include "http/client_watch.h"
#include "http/reply_head.h"
#include "http/request.h"
#include "http/request_target.h"
#include "http/server_side.h"
#include "http/socket_calls.h"
#include "log/process_log.h"
#include "notice/catalogue.h"

namespace liftpass::http {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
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
// Each read and the timer are awaited together, and both have ended before the next
// step: neither can complete into a connection that is gone.
asio::awaitable<void> lingeringClose(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer timer(socket.get_executor(), 500ms);
  std::size_t drained = 0;
  while (drained < 8 * kHeaderLimit) {
    auto [order, readEc, n, timerEc] =
        co_await make_parallel_group(
            socket.async_read_some(asio::buffer(threadChunk(), kChunkSize), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] != 0 || readEc) break;
    drained += n;
  }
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
  void TimedOut(TimeoutPhase phase) const {
    if (observer_ != nullptr) observer_->TimedOut(phase);
  }

 private:
  TrafficObserver* observer_;
};

// A reply's two parts, from `offset` bytes into them on.
std::array<asio::const_buffer, 2> replyParts(const std::string& head, const std::string& body,
                                             std::size_t offset) {
  std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
  for (asio::const_buffer& part : parts) {
    const std::size_t skipped = std::min(offset, part.size());
    part += skipped;
    offset -= skipped;
  }
  return parts;
}

// Writes what the socket takes now of the reply; returns how much of it is left, 0 on
// an error. Kept out of the connection's coroutine so that its frame stays small.
std::size_t writeNow(tcp::socket& socket, const std::string& head, const std::string& body,
                     boost::system::error_code& ec) {
  const iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                          {const_cast<char*>(body.data()), body.size()}};
  const std::size_t sent = SendSome(socket.native_handle(), parts, 2, ec);
  const std::size_t size = head.size() + body.size();
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return size;
  }
  if (ec) return 0;
  return size - sent;
}

// The rest of a reply the socket did not take at once, through the loop.
asio::awaitable<boost::system::error_code> writeRest(tcp::socket& socket, const std::string& head,
                                                     const std::string& body, std::size_t left) {
  auto [ec, n] = co_await asio::async_write(
      socket, replyParts(head, body, head.size() + body.size() - left), kUseTuple);
  co_return ec;
}

// Tells a client that asked for it to send its body; false when the write failed.
asio::awaitable<bool> sendContinue(tcp::socket& socket) {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinue), kUseTuple);
  co_return !ec;
}

// Replies to a request the server refuses on its own (400 or 431) and closes the
// connection.
asio::awaitable<void> refuse(tcp::socket& socket, int status, const ObservedConnection& observed) {
  const std::string_view text =
      status == 431 ? "431 Request Header Fields Too Large"sv : "400 Bad Request"sv;
  std::string reply;
  ReplyHead head;
  head.status = status;
  head.contentType = "text/plain; charset=utf-8";
  head.contentLength = text.size();
  head.connection = "close";
  AppendReplyHead(reply, head);
  reply += text;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(reply), kUseTuple);
  if (ec) co_return;
  observed.ReplySent(status);
  co_await lingeringClose(socket);
}

// The context of a request the engine answers; false when its target is malformed. The
// target's parts live here only: the context takes the path, and the query is a view
// of the request's bytes.
bool openContext(std::optional<Context>& ctx, const RequestHead& request, std::string_view clientIp,
                 std::string& body) {
  RequestTarget target;
  if (!ParseRequestTarget(request.Target(), target)) return false;
  ctx.emplace(request.Method(), std::move(target.path), target.rawQuery, &request, clientIp, body);
  return true;
}

// Writes the head of the reply into `head`: the context's, or none's for what the server
// answers itself. Returns whether the body goes out with it.
bool writeHead(std::string& head, const Context* ctx, const RequestHead& request,
               std::size_t bodySize, bool closeAfter) {
  ReplyHead reply;
  reply.connection = closeAfter ? "close" : (request.Version() == 10 ? "keep-alive" : "");
  bool sendBody = true;
  if (ctx != nullptr) {
    reply.status = ctx->Status();
    reply.contentType = ServerSide::ContentType(*ctx);
    reply.headers = &ServerSide::ReplyHeaders(*ctx);
    reply.contentLength = bodySize;
    sendBody = request.Method() != "HEAD" && BodyAllowed(reply.status);
  }
  head.clear();
  AppendReplyHead(head, reply);
  return sendBody;
}

// The exception in flight, for a report: its type and, for a std::exception, its text.
std::string currentExceptionText() {
  std::string text = "unknown exception";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    text = status == 0 && readable != nullptr ? readable : type->name();
    std::free(readable);
  }
  try {
    throw;
  } catch (const std::exception& e) {
    text += ": ";
    text += e.what();
  } catch (...) {
  }
  return text;
}

// A request whose chain failed with nothing to catch it (a listener without the
// recovery hook) costs its connection; this line is all that is left of it.
void reportUnhandled(std::string_view clientIp, const Context& ctx) {
  log::Printf(notice::kConnectionFailed.text, clientIp, ctx.Method(),
              base::EscapeControlBytes(ctx.Path()),
              base::EscapeControlBytes(currentExceptionText()));
}

}  // namespace

// Everything lives in this one coroutine frame: ten thousand connections waiting in
// handlers must stay cheap.
asio::awaitable<void> ServeConnection(tcp::socket socket, std::shared_ptr<Listener> listener,
                                      Persistence persistence) {
  using Step = RequestReader::Step;
  const ObservedConnection observed(listener->observer);
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  const std::string clientIp = clientAddress(socket);
  // In a queue of the listener's time-outs while the connection waits for a request,
  // its head or its body; never while a handler runs or a reply is written.
  TimeoutEntry timeout(listener->timeouts, socket);
  // The client, watched while a handler that asked for it runs.
  ConnectionWatch watch(socket);
  IdleLink idle(*listener, socket);
  bool kept = false;  // a reply was sent, and the connection stayed open
  RequestReader reader;
  RequestHead request;
  std::string head;  // reply head, reused
  std::string body;  // reply body, reused
  for (;;) {
    // Read the request: its header, then its body, which is dropped. The thread's
    // chunk is used up before the next suspension.
    reader.Start(request);
    // Bytes of this request came with the previous one's: the client pipelines.
    if (reader.Begun()) watch.SetPipelined();
    Step step = reader.Feed({});
    while (step == Step::kMore || step == Step::kHeader) {
      if (step == Step::kHeader) {
        listener->timeouts.Enter(timeout, TimeoutPhase::kBody);
        if (expectsContinue(request)) {
          const bool sent = co_await sendContinue(socket);
          if (timeout.Expired()) {
            observed.TimedOut(timeout.Phase());
            co_return;
          }
          if (!sent) co_return;
        }
        step = reader.Feed({});
        continue;
      }
      const std::size_t n = ReceiveSome(socket.native_handle(), threadChunk(), kChunkSize, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        listener->timeouts.Enter(timeout, reader.InBody()  ? TimeoutPhase::kBody
                                          : reader.Begun() ? TimeoutPhase::kHeader
                                                           : TimeoutPhase::kIdle);
        // A closing listener waits for no further request on a kept connection; a new
        // one's first request is on its way and is answered.
        const bool waitsIdle = kept && !reader.Begun() && !reader.InBody();
        if (waitsIdle && listener->closing) co_return;
        if (waitsIdle) idle.Join();
        auto [waitEc] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
        idle.Leave();
        if (timeout.Expired()) {
          // Closed without a reply, and so without an access line.
          observed.TimedOut(timeout.Phase());
          co_return;
        }
        if (waitEc) co_return;
        continue;
      }
      if (ec) co_return;  // end of stream or reset: nobody to answer
      step = reader.Feed(std::string_view(threadChunk(), n));
    }
    listener->timeouts.Leave(timeout);
    // Bytes of a next request came with this one: the client pipelines, and is not
    // watched while this one is answered (its end of stream is then a half-close).
    if (reader.HoldsNext()) watch.SetPipelined();
    // What the server refuses by itself is answered, and the connection ends; one wait
    // for all of them, so that the frame keeps one set of its parts.
    int refusal = step == Step::kHeaderTooLarge ? 431 : step == Step::kBadRequest ? 400 : 0;
    body.clear();
    std::optional<Context> ctx;  // absent for what the server answers by itself
    // OPTIONS * is answered by the server itself: no hooks, no access line.
    if (refusal == 0 && !(request.Method() == "OPTIONS" && request.Target() == "*") &&
        !openContext(ctx, request, clientIp, body)) {
      refusal = 400;
    }
    if (refusal != 0) {
      co_await refuse(socket, refusal, observed);
      co_return;
    }

    // Answer it. A body too large to drop, or one whose framing cannot be trusted,
    // was left unread, so the connection ends.
    bool closeAfter = step == Step::kBodyTooLarge || step == Step::kBodyUnframed ||
                      !reader.KeepAlive() || persistence == Persistence::kCloseAfterReply;
    if (ctx) {
      ServerSide::SetClientWatch(*ctx, &watch);
      bool failed = false;
      try {
        const Engine::Outcome outcome = listener->engine->Begin(*ctx);
        if (outcome != Engine::Outcome::kRedirect) co_await ctx->Next();
        listener->engine->End(*ctx, outcome);
      } catch (...) {
        reportUnhandled(clientIp, *ctx);
        failed = true;  // no recovery hook caught it: the connection goes
      }
      watch.Stop();
      if (failed) co_return;
      // The listener closed while the handler ran: this reply is the connection's last.
      if (listener->closing) closeAfter = true;
    }
    const int status = ctx ? ctx->Status() : 200;
    if (!writeHead(head, ctx ? &*ctx : nullptr, request, body.size(), closeAfter)) body.clear();

    // Write the reply: at once while the socket takes it, which spares a pass
    // through the loop; what it does not take goes through the loop.
    const std::size_t left = writeNow(socket, head, body, ec);
    if (left > 0) ec = co_await writeRest(socket, head, body, left);
    if (ctx) {
      if (ec) ctx->RecordError("write: " + ec.message());
      ServerSide::ReplySent(*ctx);
      ctx.reset();
    }
    if (ec) co_return;
    observed.ReplySent(status);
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
    kept = true;
    // Give back what a big request left behind, so that waiting connections stay small.
    reader.ReleaseSpare();
    if (body.capacity() > kKeptReplyCapacity) std::string().swap(body);
    if (head.capacity() > kKeptReplyCapacity) std::string().swap(head);
  }
}

}  // namespace liftpass::http
