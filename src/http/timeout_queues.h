// A listener's time-outs: its connections queued by phase, with one timer for them all.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "http/server.h"

namespace liftpass::http {

class TimeoutQueues;

// One connection's place in its listener's queues; it lives in the connection's frame
// and leaves its queue when it is destroyed.
class TimeoutEntry {
 public:
  TimeoutEntry(TimeoutQueues& queues, boost::asio::ip::tcp::socket& socket)
      : queues_(&queues), socket_(&socket) {}
  ~TimeoutEntry();
  TimeoutEntry(const TimeoutEntry&) = delete;
  TimeoutEntry& operator=(const TimeoutEntry&) = delete;

  // True once its time ran out: the socket's pending operations were cancelled and
  // the connection is to be closed.
  bool Expired() const { return expired_; }
  // The phase it was in when it expired.
  TimeoutPhase Phase() const { return phase_; }

 private:
  friend class TimeoutQueues;
  TimeoutQueues* queues_;
  boost::asio::ip::tcp::socket* socket_;
  TimeoutEntry* prev_ = nullptr;
  TimeoutEntry* next_ = nullptr;
  std::chrono::steady_clock::time_point deadline_{};
  TimeoutPhase phase_ = TimeoutPhase::kIdle;
  bool queued_ = false;
  bool expired_ = false;
};

// Each phase has one limit, so a queue kept in the order its entries came is also in
// the order of their deadlines: entering and leaving cost a few pointer moves and, on
// entering, a clock reading (after a limit was lowered, an entry passes the ones that
// came under the longer limit and are due after it); the timer is set only when the earliest
// deadline moves forward. A connection enters a phase when it first has to wait in it, which is
// right where the phase begins: at the first read that finds nothing after a reply
// (idle), after the first bytes of a request that are not yet a whole head (header),
// once a head announces a body (body). Only the loop's own thread may use it.
//
// The timer has one waiter, Run(), which the listener's own coroutine awaits for as
// long as it accepts; moving the deadline only wakes it. No completion is left to
// outlive the queues.
class TimeoutQueues {
 public:
  // With `live`, the limits are read from `*live` (which must outlive the queues) each time
  // an entry enters a phase, and `limits` is not used.
  TimeoutQueues(const boost::asio::any_io_executor& loop, const Timeouts& limits,
                const Timeouts* live = nullptr);
  TimeoutQueues(const TimeoutQueues&) = delete;
  TimeoutQueues& operator=(const TimeoutQueues&) = delete;

  // True when some phase has a limit, or may come to have one; without one, Run() need not
  // run.
  bool Any() const { return any_ || live_ != nullptr; }
  // Closes the connections whose time ran out, as they fall due; returns only when
  // cancelled. Its caller must keep the queues alive until it has returned.
  boost::asio::awaitable<void> Run();

  // Starts the clock of `phase` for `entry`, unless the entry is in that phase
  // already: it expires the phase's limit from now unless it leaves before. A phase
  // without a limit only takes the entry out of its queue.
  void Enter(TimeoutEntry& entry, TimeoutPhase phase) {
    if (live_ != nullptr) setLimits(*live_);
    if (entry.queued_ && entry.phase_ == phase) return;
    // Every limit gone since the entry came: the phase it begins has none either.
    if (!any_) {
      Leave(entry);
      return;
    }
    enter(entry, phase);
  }
  // Takes `entry` out of its queue: its connection is in no phase with a limit.
  void Leave(TimeoutEntry& entry) {
    if (entry.queued_) unlink(entry);
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Queue {
    Clock::duration limit{0};
    TimeoutEntry* head = nullptr;
    TimeoutEntry* tail = nullptr;
  };

  void setLimits(const Timeouts& limits);
  void enter(TimeoutEntry& entry, TimeoutPhase phase);
  void unlink(TimeoutEntry& entry);
  void arm(Clock::time_point at);
  void disarm();
  void expire();

  std::array<Queue, 3> queues_;  // by TimeoutPhase
  bool any_ = false;             // some phase has a limit
  const Timeouts* live_ = nullptr;
  boost::asio::steady_timer timer_;
  Clock::time_point armedFor_ = Clock::time_point::max();
};

}  // namespace liftpass::http
