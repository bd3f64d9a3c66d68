// Whether the database answers, asked for by the admin listener: one probe at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/way_out.h"

namespace liftpass::service {

// True when one database round trip through the pool succeeded.
using ReadinessProbe = std::function<boost::asio::awaitable<bool>()>;

// One probe in flight at a time, whose outcome every request that came while it ran
// shares. A probe stuck at the server is not cancelled; the requests stop waiting for
// it at their deadline. A probe answers for the requests that come while it is younger
// than `probeDeadline`; a request that finds it older starts a fresh one (on another of
// the pool's connections), so one frozen connection does not keep the answer no for
// good. At most kMaxProbes run at once, stuck ones included: past that, requests join
// the newest, so a database outage costs a few stuck connections, not one per probe.
// Loop thread only.
class SharedReadiness : public std::enable_shared_from_this<SharedReadiness> {
 public:
  static constexpr std::size_t kMaxProbes = 3;

  explicit SharedReadiness(ReadinessProbe probe,
                           std::chrono::nanoseconds probeDeadline = std::chrono::seconds(2))
      : probe_(std::move(probe)), probeDeadline_(probeDeadline) {}

  // True when the probe this request joins, or one started for it, succeeds within
  // `limit`.
  boost::asio::awaitable<bool> Ask(std::chrono::nanoseconds limit);

  // Probes started so far.
  long Started() const { return started_; }
  // Probes running now, stuck ones included.
  std::size_t Running() const { return running_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter;
  // One probe, and the requests it answers.
  struct Probe {
    Clock::time_point startedAt;
    std::vector<Waiter*> waiters;
  };
  // One request's wait, in the request's frame: the probe's end sets the outcome and
  // takes the way out, which ends the wait early. It leaves its probe's list when the
  // frame goes, so the probe never touches a wait that is gone.
  struct Waiter {
    Waiter(std::shared_ptr<Probe> probe, const boost::asio::any_io_executor& executor,
           std::chrono::nanoseconds limit);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    std::shared_ptr<Probe> probe;
    boost::asio::steady_timer wake;
    base::WayOut woken;
    std::optional<bool> outcome;  // set by the probe's end
  };

  // The probe holds its share of this object: its end finds it whole.
  static boost::asio::awaitable<void> run(std::shared_ptr<SharedReadiness> self,
                                          std::shared_ptr<Probe> probe);

  ReadinessProbe probe_;
  const std::chrono::nanoseconds probeDeadline_;
  long started_ = 0;
  std::size_t running_ = 0;
  std::shared_ptr<Probe> current_;  // the newest probe while it runs
};

}  // namespace liftpass::service
