// The pacing gate: passing it, leaving it, and the worker that holds and releases each query.
#include "service/pacing_gate.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

namespace liftpass::service {

namespace asio = boost::asio;

std::chrono::nanoseconds GateBacklog::PredictedWait(Clock::time_point now) const {
  std::chrono::nanoseconds rest{0};
  if (holding_) rest = std::max(std::chrono::nanoseconds{0}, holdEndsAt_ - now);
  return rest + hold_ * static_cast<std::int64_t>(waiting_) + hold_;
}

namespace {

// Whether `ticket` was handed out after `held`; tickets wrap, and only ones close to
// each other are ever compared.
bool later(int ticket, int held) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ticket) -
                                   static_cast<std::uint32_t>(held)) > 0;
}

}  // namespace

void GateBacklog::Taken(Clock::time_point now, int ticket) {
  holding_ = true;
  holdEndsAt_ = now + hold_;
  movedAt_ = now;
  heldTicket_ = ticket;
  heldLeft_ = earlyLeft_ == ticket;
  heldWaiting_ = heldLeft_ || earlyWaiting_ == ticket;
  earlyLeft_.reset();
  earlyWaiting_.reset();
  release_.emplace();
  if (heldLeft_) release_->Take();
}

int GateBacklog::Joined() {
  if (waiting_++ == 0) waitingSince_ = Clock::now();
  return static_cast<int>(++nextTicket_);
}

void GateBacklog::WaitsForRelease(int ticket) {
  if (ticket == heldTicket_) {
    heldWaiting_ = true;
  } else if (later(ticket, heldTicket_)) {
    earlyWaiting_ = ticket;
  }
}

void GateBacklog::HeldQueryLeft(int ticket) {
  if (ticket != heldTicket_) {
    if (later(ticket, heldTicket_)) earlyLeft_ = ticket;
    return;
  }
  if (heldLeft_) return;
  heldLeft_ = true;
  // A release already waiting for this passage gives up.
  release_->Take();
}

asio::awaitable<void> RunPacingWorker(TokenChannel& requestChan, TokenChannel& responseChan,
                                      GateBacklog& backlog) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const int ticket = co_await requestChan.async_receive(asio::use_awaitable);
    backlog.Taken(GateBacklog::Clock::now(), ticket);
    // The hold comes between taking a query and releasing it, never after a
    // release, so a busy gate takes the next query at once.
    timer.expires_after(backlog.Hold());
    co_await timer.async_wait(asio::use_awaitable);
    backlog.HoldEnded();
    // Its query left while held: the hold was kept all the same, the release is
    // owed to nobody, and the next query is taken at once.
    if (backlog.HeldLeft()) continue;
    // The release never blocks on a passage that has gone: one waiting for it takes it
    // now; one that waited and waits no more has left.
    if (responseChan.try_send(boost::system::error_code{}, 0)) continue;
    if (backlog.HeldWaiting()) continue;
    // Its passage has not come back from the hand-over yet (the loop ran late): wait for
    // it to reach the release, or for its leave.
    base::WayOut& release = backlog.ReleaseWayOut();
    if (release.Taken()) continue;
    co_await responseChan.async_send(
        boost::system::error_code{}, 0,
        asio::bind_cancellation_slot(release.Slot(), asio::as_tuple(asio::use_awaitable)));
  }
}

namespace {

// A passage that never leaves: nothing but the two channels in its frame.
asio::awaitable<GatePassage> passStaying(TokenChannel& requestChan, TokenChannel& responseChan,
                                         GateBacklog& backlog) {
  const int ticket = backlog.Joined();
  co_await requestChan.async_send(boost::system::error_code{}, ticket, asio::use_awaitable);
  backlog.LeftQueue();
  backlog.WaitsForRelease(ticket);
  co_await responseChan.async_receive(asio::use_awaitable);
  co_return GatePassage::kReleased;
}

// A passage that leaves when `out` is taken, at whatever step it is.
asio::awaitable<GatePassage> passLeaving(TokenChannel& requestChan, TokenChannel& responseChan,
                                         GateBacklog& backlog, base::WayOut& out) {
  if (out.Taken()) co_return GatePassage::kLeft;
  // A cancelled send leaves the request channel's queue, so the senders behind it move
  // up. After the hand-over the worker holds this passage's token: from then on its
  // leave is told to the worker at once, by the way out's hook, and the worker keeps
  // the hold and releases nobody.
  const int ticket = backlog.Joined();
  auto [sendEc] = co_await requestChan.async_send(
      boost::system::error_code{}, ticket,
      asio::bind_cancellation_slot(out.Slot(), asio::as_tuple(asio::use_awaitable)));
  backlog.LeftQueue();
  if (sendEc) co_return GatePassage::kLeft;
  // Taken while the hand-over's completion was queued: the cancel found nothing.
  if (out.Taken()) {
    backlog.HeldQueryLeft(ticket);
    co_return GatePassage::kLeft;
  }
  const base::WayOut::Hook tell(out, [&backlog, ticket] { backlog.HeldQueryLeft(ticket); });
  backlog.WaitsForRelease(ticket);
  auto [receiveEc, token] = co_await responseChan.async_receive(
      asio::bind_cancellation_slot(out.Slot(), asio::as_tuple(asio::use_awaitable)));
  // A release that came with the leave is kept: the gate's pace was spent on it.
  if (receiveEc) co_return GatePassage::kLeft;
  co_return GatePassage::kReleased;
}

}  // namespace

// Not a coroutine itself: the passage's one frame is the one its kind needs.
asio::awaitable<GatePassage> PassGate(TokenChannel& requestChan, TokenChannel& responseChan,
                                      GateBacklog& backlog, base::WayOut* out) {
  if (out == nullptr) return passStaying(requestChan, responseChan, backlog);
  return passLeaving(requestChan, responseChan, backlog, *out);
}

}  // namespace liftpass::service
