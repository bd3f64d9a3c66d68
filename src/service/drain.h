// The graceful drain: what the process does between the first SIGTERM or SIGINT and its end.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

#include "base/way_out.h"

namespace liftpass::service {

// Armed, the first SIGTERM or SIGINT starts the drain: the main listener stops accepting
// (its stop is taken), the service is no longer ready, and the floor queries in flight
// are answered at the gate's own pace for up to `grace`; those still waiting then are
// turned away (their ways out are taken). Once none is left and the main
// listener's connections are closed (or a second has passed), `finished` is called and
// the process ends normally. A second signal ends the process at once, as an unarmed one
// does, and so does the first while the grace is 0. One process-log line when the drain
// starts, one when it ends. All of it runs on the loop of `ioc`.
//
// What bounds the end: at the grace's end the gate's queries leave at once, and a lookup
// begins no new try (its retries hook NoNewTries); a try already running ends within its
// own deadline, `tryLimit` (db_timeout_seconds). So the last reply comes within grace +
// tryLimit, and the process ends at most a second (the closing) later. The start's line
// says so; with no try limit (0) it says that the lookups have none.
class Drain {
 public:
  // `openConnections` counts the main listener's connections.
  Drain(boost::asio::io_context& ioc, std::chrono::seconds grace, std::chrono::seconds tryLimit,
        std::function<std::size_t()> openConnections);
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  // Takes SIGTERM and SIGINT over, once the grace is above 0; `started` is called when the
  // drain starts, `finished` when it ends. Call once, on the loop.
  void Arm(std::function<void()> started, std::function<void()> finished);

  // The grace and try limit of a drain that starts from now on (one under way keeps its
  // own); a grace of 0 makes the next signal end the process at once. Once armed, a grace
  // above 0 takes the signals over, for good: letting them go again could drop one that
  // has just come in.
  void SetLimits(std::chrono::seconds grace, std::chrono::seconds tryLimit);

  // True from the first signal on.
  bool Draining() const { return draining_; }
  // True once the grace has run out: nothing new may begin (no lookup's next try).
  bool GraceOver() const { return graceOver_; }
  // Taken when the grace runs out: the lookups' retries hook it, so that none begins
  // another try and a backoff under way ends at once. Lives as long as the drain.
  base::WayOut& NoNewTries() { return noNewTries_; }
  // The seconds from the drain's start within which the process ends, closing included;
  // 0 when a lookup in flight has no limit.
  std::chrono::seconds Bound() const;
  // Taken when the drain starts; the main listener's accept loop waits bound to it and
  // reads it after every accept.
  const std::shared_ptr<base::WayOut>& StopAccepting() const { return stopAccepting_; }

  // One floor query from its hand-over to the gate to its reply. `leave` is taken when
  // the grace runs out while the query waits at the gate; one that arrives after that is
  // turned away at once, without a take.
  class Query {
   public:
    Query() = default;
    Query(Query&& other) noexcept;
    Query& operator=(Query&&) = delete;
    ~Query();
    // True when the drain's end made it leave.
    bool TurnedAway() const;
    // The gate released it: from now on it is answered, whenever the grace runs out.
    void Released();

   private:
    friend class Drain;
    struct Entry {
      base::WayOut* leave;
      bool turnedAway = false;
    };
    Query(Drain* drain, std::list<Entry>::iterator entry) : drain_(drain), entry_(entry) {}
    Drain* drain_ = nullptr;
    std::list<Entry>::iterator entry_{};
  };
  Query Enter(base::WayOut& leave);

 private:
  void listen();
  void waitSignal();
  void start(int signal);
  void graceOver();
  void left(std::list<Query::Entry>::iterator entry);
  void finishWhenQuiet();
  void pollQuiet();

  boost::asio::io_context& ioc_;
  std::chrono::seconds grace_;
  std::chrono::seconds tryLimit_;
  std::function<std::size_t()> openConnections_;
  std::function<void()> started_;
  std::function<void()> finished_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer timer_;      // the grace
  boost::asio::steady_timer pollTimer_;  // the end's checks
  std::shared_ptr<base::WayOut> stopAccepting_ = std::make_shared<base::WayOut>();
  base::WayOut noNewTries_;
  std::list<Query::Entry> inFlight_;
  bool armed_ = false;
  bool listening_ = false;  // SIGTERM and SIGINT are taken over
  bool draining_ = false;
  bool graceOver_ = false;
  bool finishing_ = false;
  std::size_t answered_ = 0;
  std::size_t turnedAway_ = 0;
  std::chrono::steady_clock::time_point quietSince_{};
};

}  // namespace liftpass::service
