// The pacing gate: floor queries pass it one at a time, each held for a fixed time.
#pragma once

// The whole process releases at most one query per hold.
//
// Two zero-capacity channels carry tokens: a handler sends one into the request
// channel (completing only when the worker takes it), then receives one from the
// response channel (completing when the worker releases it). Waiting senders are
// served first come, first served. A handler waiting here holds no thread.
//
// A passage may be told to leave from outside (its client has gone, the process is
// draining) through its way out (base/way_out.h). A query still waiting to be taken
// leaves the request channel's queue and the ones behind it move up. A query already
// taken leaves at once too, and the worker learns of it at once, whatever the order of
// events in the loop: it holds the token to the end all the same and then releases
// nobody, so the gate never goes faster than one query per hold, and never waits on a
// query that has gone.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/way_out.h"

namespace liftpass::service {

// A rendezvous channel of integer tokens; create it with capacity 0. A passage's token
// is its ticket (GateBacklog::Joined), so that the worker knows whom it holds.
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

  // The worker's side: the token `ticket` was taken at `now`; the hold ended. Whether
  // the query taken last has gone and the release is owed to nobody. HeldWaiting: its
  // passage waits for the release (or did, until it left).
  void Taken(Clock::time_point now, int ticket = 0);
  void HoldEnded() {
    holding_ = false;
    movedAt_ = Clock::now();
  }
  bool HeldLeft() const { return heldLeft_; }
  bool HeldWaiting() const { return heldWaiting_; }
  // Taken by a release that must wait for its passage to reach the release: the query's
  // leave wakes that wait. Valid from Taken to the next Taken.
  base::WayOut& ReleaseWayOut() { return *release_; }

  // When the worker last took a query or ended a hold, and when the queue last
  // became non-empty: what tells a gate that has stopped moving (see GateStall).
  Clock::time_point MovedAt() const { return movedAt_; }
  Clock::time_point WaitingSince() const { return waitingSince_; }

  // The passages' side. Joined returns the passage's ticket.
  int Joined();
  void LeftQueue() { --waiting_; }
  // The passage with `ticket`, taken, now waits for its release.
  void WaitsForRelease(int ticket);
  // The passage with `ticket` left after it was taken: the query held now, or the one
  // the worker has taken but not yet noted (its word comes first); nothing for a
  // passage long over.
  void HeldQueryLeft(int ticket);
  // As above, for the query held now whoever it is.
  void HeldQueryLeft() { HeldQueryLeft(heldTicket_); }

 private:
  const std::chrono::nanoseconds hold_;
  std::size_t waiting_ = 0;
  bool holding_ = false;
  Clock::time_point holdEndsAt_{};
  bool heldLeft_ = false;
  Clock::time_point movedAt_{};
  Clock::time_point waitingSince_{};
  bool heldWaiting_ = false;
  int heldTicket_ = 0;
  std::uint32_t nextTicket_ = 0;
  // Word from the passage taken next, come before the worker noted it.
  std::optional<int> earlyLeft_;
  std::optional<int> earlyWaiting_;
  std::optional<base::WayOut> release_{std::in_place};
};

// How a passage ended.
enum class GatePassage : std::uint8_t {
  kReleased,  // held its full time and released
  kLeft,      // cancelled: left the queue, or left while held (the hold runs on without it)
};

// The worker loop: take a token, hold, release it to the one handler that sent it (or to
// nobody when that one has left meanwhile: the release never waits on a passage that
// has gone). Never returns.
boost::asio::awaitable<void> RunPacingWorker(TokenChannel& requestChan, TokenChannel& responseChan,
                                             GateBacklog& backlog);

// A handler's passage: hand over a token, then wait for the release. No time-out. Taking
// `out` makes the passage leave the gate, at whatever step it is (one taken already
// never joins); none: the passage never leaves. `out` must outlive the passage.
boost::asio::awaitable<GatePassage> PassGate(TokenChannel& requestChan, TokenChannel& responseChan,
                                             GateBacklog& backlog, base::WayOut* out = nullptr);

}  // namespace liftpass::service
