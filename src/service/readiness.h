// Whether the database answers, asked for by the admin listener: one probe at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace liftpass::service {

// True when one database round trip through the pool succeeded.
using ReadinessProbe = std::function<boost::asio::awaitable<bool>()>;

// One probe in flight at a time, whose outcome every request that came while it ran
// shares. A probe stuck at the server is not cancelled; the requests stop waiting for
// it at their deadline, and the next ones join it instead of starting another, so a
// database outage costs one stuck connection, not one per probe. Loop thread only.
class SharedReadiness : public std::enable_shared_from_this<SharedReadiness> {
 public:
  explicit SharedReadiness(ReadinessProbe probe) : probe_(std::move(probe)) {}

  // True when the probe running now, or one started for this request, succeeds
  // within `limit`.
  boost::asio::awaitable<bool> Ask(std::chrono::nanoseconds limit);

  // Probes started so far.
  long Started() const { return started_; }

 private:
  // One request's wait, in the request's frame: the probe's end wakes it early. It
  // leaves the list when the frame goes, so the probe never touches a wait that is gone.
  struct Waiter {
    Waiter(SharedReadiness& owner, const boost::asio::any_io_executor& executor,
           std::chrono::nanoseconds limit);
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    SharedReadiness& owner;
    boost::asio::steady_timer wake;
    std::optional<bool> outcome;  // set by the probe's end
  };

  // The probe holds its share of this object: its end finds it whole.
  static boost::asio::awaitable<void> run(std::shared_ptr<SharedReadiness> self);

  ReadinessProbe probe_;
  bool running_ = false;
  long started_ = 0;
  std::vector<Waiter*> waiters_;  // requests waiting for the probe in flight
};

}  // namespace liftpass::service
