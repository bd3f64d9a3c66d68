#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "http/connection.h"
#include "http/latency_text.h"
#include "http/listen_address.h"
#include "log/process_log.h"

namespace liftpass::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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
    asio::co_spawn(acceptor.get_executor(), ServeConnection(std::move(socket), engine),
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
