// A listener's time-outs: its connections queued by phase, with one timer for them all.
#include "http/timeout_queues.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace liftpass::http {

namespace asio = boost::asio;

namespace {

// A limit beyond this is as good as none, and this one still fits in the clock's range
// when added to any reading of it.
constexpr std::chrono::seconds kLongestLimit = std::chrono::hours(24 * 365 * 100);

std::chrono::steady_clock::duration clamp(std::chrono::seconds limit) {
  if (limit.count() <= 0) return std::chrono::steady_clock::duration::zero();
  return std::min(limit, kLongestLimit);
}

}  // namespace

TimeoutEntry::~TimeoutEntry() { queues_->Leave(*this); }

TimeoutQueues::TimeoutQueues(const boost::asio::any_io_executor& loop, const Timeouts& limits,
                             const Timeouts* live)
    : live_(live), timer_(loop, Clock::time_point::max()) {
  setLimits(live != nullptr ? *live : limits);
}

void TimeoutQueues::setLimits(const Timeouts& limits) {
  queues_[static_cast<std::size_t>(TimeoutPhase::kHeader)].limit = clamp(limits.header);
  queues_[static_cast<std::size_t>(TimeoutPhase::kIdle)].limit = clamp(limits.idle);
  queues_[static_cast<std::size_t>(TimeoutPhase::kBody)].limit = clamp(limits.body);
  any_ = false;
  for (const Queue& q : queues_) any_ = any_ || q.limit.count() > 0;
}

void TimeoutQueues::enter(TimeoutEntry& entry, TimeoutPhase phase) {
  if (entry.queued_) unlink(entry);
  Queue& q = queues_[static_cast<std::size_t>(phase)];
  if (q.limit.count() == 0) return;
  entry.phase_ = phase;
  entry.deadline_ = Clock::now() + q.limit;
  // Behind the last entry due no later: the tail, unless the limit was lowered since the
  // entries ahead came.
  TimeoutEntry* before = q.tail;
  while (before != nullptr && before->deadline_ > entry.deadline_) before = before->prev_;
  entry.prev_ = before;
  entry.next_ = before != nullptr ? before->next_ : q.head;
  (before != nullptr ? before->next_ : q.head) = &entry;
  (entry.next_ != nullptr ? entry.next_->prev_ : q.tail) = &entry;
  entry.queued_ = true;
  if (entry.deadline_ < armedFor_) arm(entry.deadline_);
}

void TimeoutQueues::unlink(TimeoutEntry& entry) {
  Queue& q = queues_[static_cast<std::size_t>(entry.phase_)];
  (entry.prev_ != nullptr ? entry.prev_->next_ : q.head) = entry.next_;
  (entry.next_ != nullptr ? entry.next_->prev_ : q.tail) = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  entry.queued_ = false;
  // The timer stays set: when it fires for an entry gone meanwhile, it finds nothing
  // due and is set for the earliest deadline left. That costs one wake-up per limit's
  // length at most, where resetting it here would cost one per request.
}

void TimeoutQueues::arm(Clock::time_point at) {
  armedFor_ = at;
  // Wakes Run() if it waits, which then waits for the new deadline.
  timer_.expires_at(at);
}

void TimeoutQueues::disarm() {
  armedFor_ = Clock::time_point::max();
  timer_.expires_at(Clock::time_point::max());
}

asio::awaitable<void> TimeoutQueues::Run() {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return;
    // An error means the deadline moved: wait for the new one. Success may come late,
    // after the deadline moved again; expire() then finds only what is due.
    if (!ec) expire();
  }
}

void TimeoutQueues::expire() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  for (Queue& q : queues_) {
    while (q.head != nullptr && q.head->deadline_ <= now) {
      TimeoutEntry& due = *q.head;
      unlink(due);
      due.expired_ = true;
      // Wakes the connection from its wait with an error; it sees Expired() and ends.
      boost::system::error_code ignored;
      due.socket_->cancel(ignored);
    }
    if (q.head != nullptr) next = std::min(next, q.head->deadline_);
  }
  if (next != Clock::time_point::max()) {
    arm(next);
  } else {
    disarm();
  }
}

}  // namespace liftpass::http
