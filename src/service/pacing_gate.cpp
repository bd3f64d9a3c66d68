// The pacing gate: passing it, leaving it, and the worker that holds and releases each query.
#include "service/pacing_gate.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace liftpass::service {

namespace asio = boost::asio;

std::chrono::nanoseconds GateBacklog::PredictedWait(Clock::time_point now) const {
  std::chrono::nanoseconds rest{0};
  if (holding_) rest = std::max(std::chrono::nanoseconds{0}, holdEndsAt_ - now);
  return rest + hold_ * static_cast<std::int64_t>(waiting_) + hold_;
}

void GateBacklog::Taken(Clock::time_point now) {
  holding_ = true;
  holdEndsAt_ = now + hold_;
  heldLeft_ = false;
  movedAt_ = now;
}

asio::awaitable<void> RunPacingWorker(TokenChannel& requestChan, TokenChannel& responseChan,
                                      GateBacklog& backlog) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await requestChan.async_receive(asio::use_awaitable);
    backlog.Taken(GateBacklog::Clock::now());
    // The hold comes between taking a query and releasing it, never after a
    // release, so a busy gate takes the next query at once.
    timer.expires_after(backlog.Hold());
    co_await timer.async_wait(asio::use_awaitable);
    backlog.HoldEnded();
    // Its query left while held: the hold was kept all the same, the release is
    // owed to nobody, and the next query is taken at once.
    if (backlog.HeldLeft()) continue;
    co_await responseChan.async_send(boost::system::error_code{}, 0, asio::use_awaitable);
  }
}

asio::awaitable<GatePassage> PassGate(TokenChannel& requestChan, TokenChannel& responseChan,
                                      GateBacklog& backlog, asio::cancellation_slot cancel) {
  // A cancelled send leaves the request channel's queue, so the senders behind it move
  // up; a cancelled receive comes after the worker took the token, so the worker is
  // told to keep the hold and release nobody.
  backlog.Joined();
  auto [sendEc] = co_await requestChan.async_send(
      boost::system::error_code{}, 0,
      asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
  backlog.LeftQueue();
  if (sendEc) co_return GatePassage::kLeft;
  auto [receiveEc, token] = co_await responseChan.async_receive(
      asio::bind_cancellation_slot(cancel, asio::as_tuple(asio::use_awaitable)));
  if (receiveEc) {
    backlog.HeldQueryLeft();
    co_return GatePassage::kLeft;
  }
  co_return GatePassage::kReleased;
}

}  // namespace liftpass::service
