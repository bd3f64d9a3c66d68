// Whether the pacing gate has stopped moving while queries wait for it.
#include "service/gate_stall.h"

#include <algorithm>

namespace liftpass::service {

std::chrono::nanoseconds GateStall::StalledFor(Clock::time_point now) const {
  if (backlog_.Waiting() == 0) return std::chrono::nanoseconds{0};
  const Clock::time_point since = std::max(backlog_.MovedAt(), backlog_.WaitingSince());
  return std::max(std::chrono::nanoseconds{0}, now - since);
}

ReadinessProbe NotReadyWhileStalled(GateStall stall, ReadinessProbe probe) {
  return [stall, probe = std::move(probe)]() -> boost::asio::awaitable<bool> {
    if (!stall.Moving()) co_return false;
    co_return co_await probe();
  };
}

}  // namespace liftpass::service
