// Come-backs for the queries turned away at the gate: one per hold, none past the horizon.
#include "service/comeback_slots.h"

#include <algorithm>

namespace liftpass::service {

namespace {

// Whole seconds, rounded up and at least one, as Retry-After carries them.
std::chrono::seconds wholeSecondsUp(std::chrono::nanoseconds d) {
  return std::max(std::chrono::seconds{1}, std::chrono::ceil<std::chrono::seconds>(d));
}

}  // namespace

ComeBackSlots::ComeBackSlots(std::chrono::nanoseconds hold, std::chrono::seconds horizon)
    : hold_(hold), horizon_(horizon) {
  // Bookings lie between a hold ago and the horizon, a hold apart: this many at most, so
  // booking never allocates.
  booked_.reserve(static_cast<std::size_t>((horizon_ + hold_) / hold_) + 1);
}

std::chrono::seconds ComeBackSlots::Book(Clock::time_point now, std::chrono::nanoseconds untilPlace,
                                         std::chrono::nanoseconds maxWait) {
  const std::chrono::nanoseconds apart = maxWait >= 2 * hold_ ? hold_ : hold_ + kLead;
  // A come-back a hold in the past cannot meet one told from now on.
  const auto live = std::find_if(booked_.begin(), booked_.end(),
                                 [&](Clock::time_point at) { return at + hold_ > now; });
  booked_.erase(booked_.begin(), live);

  std::chrono::seconds wait =
      wholeSecondsUp(std::max(untilPlace, std::chrono::nanoseconds{0}) + kLead);
  if (wait > horizon_) return wait;
  // The first come-back from `wait` on that is `apart` from every booked one. What is
  // compared is the whole-second time the client is told, not the moment before rounding.
  auto next = booked_.begin();
  for (; next != booked_.end(); ++next) {
    const Clock::time_point at = now + wait;
    if (*next + apart <= at) continue;
    if (*next >= at + apart) break;
    wait = wholeSecondsUp(*next + apart - now);
  }
  if (wait > horizon_) return horizon_;
  booked_.insert(next, now + wait);
  return wait;
}

}  // namespace liftpass::service
