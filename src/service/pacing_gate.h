// The pacing gate: floor queries pass it one at a time, each held for a fixed time.
#pragma once

// The whole process releases at most one query per hold.
//
// Two zero-capacity channels carry tokens: a handler sends one into the request
// channel (completing only when the worker takes it), then receives one from the
// response channel (completing when the worker releases it). Waiting senders are
// served first come, first served. A handler waiting here holds no thread.
//
// A passage may be cancelled from outside (its client has gone, the process is
// draining). A query still waiting to be taken leaves the request channel's queue and
// the ones behind it move up. A query already taken leaves at once too, but the worker
// holds its token to the end all the same and then releases nobody: the gate never
// goes faster than one query per hold.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace liftpass::service {

// A rendezvous channel of integer tokens; create it with capacity 0.
using TokenChannel = boost::asio::experimental::channel<void(boost::system::error_code, int)>;

// What the gate's users know of its queue, so that a query's wait can be told before
// it joins. Kept by the worker and the passages, all on the gate's event loop (no lock).
class GateBacklog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit GateBacklog(std::chrono::nanoseconds hold) : hold_(hold) {}
  GateBacklog(const GateBacklog&) = delete;
  GateBacklog& operator=(const GateBacklog&) = delete;

  std::chrono::nanoseconds Hold() const { return hold_; }
  // Queries handed to the gate and not yet taken by the worker.
  std::size_t Waiting() const { return waiting_; }
  // How long a query arriving at `now` would wait for its release: the rest of the hold
  // in progress, one hold for each query waiting ahead of it, and its own hold.
  std::chrono::nanoseconds PredictedWait(Clock::time_point now) const;

  // The worker's side: a token was taken at `now`; the hold ended. Whether the query
  // taken last has gone and the release is owed to nobody.
  void Taken(Clock::time_point now);
  void HoldEnded() {
    holding_ = false;
    movedAt_ = Clock::now();
  }
  bool HeldLeft() const { return heldLeft_; }

  // When the worker last took a query or ended a hold, and when the queue last
  // became non-empty: what tells a gate that has stopped moving (see GateStall).
  Clock::time_point MovedAt() const { return movedAt_; }
  Clock::time_point WaitingSince() const { return waitingSince_; }

  // The passages' side.
  void Joined() {
    if (waiting_++ == 0) waitingSince_ = Clock::now();
  }
  void LeftQueue() { --waiting_; }
  void HeldQueryLeft() { heldLeft_ = true; }

 private:
  const std::chrono::nanoseconds hold_;
  std::size_t waiting_ = 0;
  bool holding_ = false;
  Clock::time_point holdEndsAt_{};
  bool heldLeft_ = false;
  Clock::time_point movedAt_{};
  Clock::time_point waitingSince_{};
};

// How a passage ended.
enum class GatePassage : std::uint8_t {
  kReleased,  // held its full time and released
  kLeft,      // cancelled: left the queue, or left while held (the hold runs on without it)
};

// The worker loop: take a token, hold, release it to the one handler that sent it (or to
// nobody when that one has left meanwhile). Never returns.
boost::asio::awaitable<void> RunPacingWorker(TokenChannel& requestChan, TokenChannel& responseChan,
                                             GateBacklog& backlog);

// A handler's passage: hand over a token, then wait for the release. No time-out. An
// emit on the signal behind `cancel` (any cancellation type) makes the passage leave
// the gate; a slot that is not connected never cancels.
boost::asio::awaitable<GatePassage> PassGate(TokenChannel& requestChan, TokenChannel& responseChan,
                                             GateBacklog& backlog,
                                             boost::asio::cancellation_slot cancel = {});

}  // namespace liftpass::service
