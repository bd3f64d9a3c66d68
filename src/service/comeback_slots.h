// When to tell a floor query turned away at the pacing gate to come back.
#pragma once

// The gate opens one place per hold. Telling every client turned away in the same moment
// the same wait brings them all back in the same moment, to find one place open: one is
// admitted and the rest are turned away again, wave after wave. So each client is told a
// come-back of its own: the first one, at or after the moment its place opens, that no
// client told earlier already holds. Come-backs are kept at least one hold apart, so the
// clients of one moment are told successive holds: 5, 9, 13, ... seconds on the gate's
// four.
//
// Each come-back is a whole number of seconds (Retry-After), told to come a second after
// the place opens (kLead): the gate's timer runs a little late on every hold, and a client
// that came back a moment early would find the place not yet open.
//
// That holds while a client coming back finds the gate still busy. Under a limit shorter
// than two holds the gate may have run empty by the time it is back (the lead, the
// rounding, the trip): its own hold then starts late, the next place opens a hold after
// it joined, and a client told a hold after it would come back a moment early. Under such
// a limit come-backs are a hold and the lead apart.
//
// No come-back is booked further than the horizon ahead (kHorizon, ten minutes: 150 of the
// gate's places). When every place up to it is taken, a client is told the horizon itself
// and books nothing; a client whose place opens beyond the horizon is told that place.
// Bookings a hold in the past are dropped, so the book never holds more than one entry per
// hold of the horizon (and one more).
//
// One per handler, used on the event loop only (no lock).

#include <chrono>
#include <cstddef>
#include <vector>

namespace liftpass::service {

class ComeBackSlots {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kHorizon{600};
  static constexpr std::chrono::seconds kLead{1};

  // `hold`: the gate's hold, one place per hold; more than zero.
  explicit ComeBackSlots(std::chrono::nanoseconds hold, std::chrono::seconds horizon = kHorizon);
  ComeBackSlots(const ComeBackSlots&) = delete;
  ComeBackSlots& operator=(const ComeBackSlots&) = delete;

  // A client turned away at `now` by the limit `maxWait` on the predicted wait, whose place
  // at the gate opens `untilPlace` later if no other query came first: the whole seconds it
  // is to wait before it asks again, at least 1, never before its place opens. Books that
  // come-back unless it is past the horizon.
  std::chrono::seconds Book(Clock::time_point now, std::chrono::nanoseconds untilPlace,
                            std::chrono::nanoseconds maxWait);

  // The come-backs booked and not yet dropped, ascending, each at least a hold after the
  // one before.
  const std::vector<Clock::time_point>& Bookings() const { return booked_; }

 private:
  const std::chrono::nanoseconds hold_;
  const std::chrono::seconds horizon_;
  std::vector<Clock::time_point> booked_;
};

}  // namespace liftpass::service
