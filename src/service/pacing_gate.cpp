// The pacing gate: passing it, and the worker that holds and releases each query.
#include "service/pacing_gate.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace liftpass::service {

namespace asio = boost::asio;

asio::awaitable<void> RunPacingWorker(TokenChannel& requestChan, TokenChannel& responseChan,
                                      std::chrono::nanoseconds hold) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await requestChan.async_receive(asio::use_awaitable);
    // The hold comes between taking a query and releasing it, never after a
    // release, so a busy gate takes the next query at once.
    timer.expires_after(hold);
    co_await timer.async_wait(asio::use_awaitable);
    co_await responseChan.async_send(boost::system::error_code{}, 0, asio::use_awaitable);
  }
}

asio::awaitable<void> PassGate(TokenChannel& requestChan, TokenChannel& responseChan) {
  co_await requestChan.async_send(boost::system::error_code{}, 0, asio::use_awaitable);
  co_await responseChan.async_receive(asio::use_awaitable);
}

}  // namespace liftpass::service
