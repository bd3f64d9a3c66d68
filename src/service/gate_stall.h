// Whether the pacing gate has stopped moving while queries wait for it.
#pragma once

#include <chrono>

#include "service/pacing_gate.h"
#include "service/readiness.h"

namespace liftpass::service {

// A gate that moves takes a waiting query within one hold of the last one's, so queries
// that wait through several holds with no take and no hold's end find a gate that will
// not move again by itself: the process should stop looking healthy (not ready, no
// watchdog pings) and be restarted. Reads the backlog's time stamps only; loop thread.
class GateStall {
 public:
  using Clock = GateBacklog::Clock;

  // Holds without progress that make a stall.
  static constexpr int kHolds = 3;

  explicit GateStall(const GateBacklog& backlog) : backlog_(backlog) {}

  // How long queries have waited at `now` with no progress at the gate: since the later
  // of its last take or hold's end and the moment the queue last became non-empty. Zero
  // while none wait.
  std::chrono::nanoseconds StalledFor(Clock::time_point now) const;
  // Whether that has lasted kHolds holds.
  bool Stalled(Clock::time_point now) const { return StalledFor(now) >= Limit(); }
  std::chrono::nanoseconds Limit() const { return backlog_.Hold() * kHolds; }
  // Not stalled now: what the watchdog's pings wait for.
  bool Moving() const { return !Stalled(Clock::now()); }

 private:
  const GateBacklog& backlog_;
};

// `probe`, except that it answers false at once, asking nothing, while the gate is stalled.
ReadinessProbe NotReadyWhileStalled(GateStall stall, ReadinessProbe probe);

}  // namespace liftpass::service
