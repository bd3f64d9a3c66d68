// The admin listener: /live, /ready and /metrics.
#include "service/admin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "http/engine.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(2);
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// /ready's probe: one in flight at a time, whose outcome every request that came
// while it ran shares. A probe stuck at the server is not cancelled; the requests stop
// waiting for it at their deadline, and the next ones join it instead of starting
// another, so a database outage costs one stuck connection, not one per probe.
class SharedProbe : public std::enable_shared_from_this<SharedProbe> {
 public:
  explicit SharedProbe(ReadinessProbe probe) : probe_(std::move(probe)) {}

  // True when the probe running now, or one started for this request, succeeds
  // within `limit`.
  asio::awaitable<bool> Ask(std::chrono::nanoseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    // The request's own wait: the probe's end wakes it early. It leaves the list when
    // the request's frame goes, so the probe never touches a wait that is gone.
    Waiter me(*this, executor, limit);
    if (!running_) {
      running_ = true;
      // The probe owns its share of this object: its end finds it whole.
      asio::co_spawn(executor, run(shared_from_this()), asio::detached);
    }
    // A probe that ended before its first suspension has answered already.
    if (!me.outcome) co_await me.wake.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return me.outcome.value_or(false);
  }

 private:
  struct Waiter {
    Waiter(SharedProbe& owner, const asio::any_io_executor& executor,
           std::chrono::nanoseconds limit)
        : owner(owner), wake(executor, limit) {
      owner.waiters_.push_back(this);
    }
    ~Waiter() { std::erase(owner.waiters_, this); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    SharedProbe& owner;
    asio::steady_timer wake;
    std::optional<bool> outcome;  // set by the probe's end
  };

  static asio::awaitable<void> run(std::shared_ptr<SharedProbe> self) {
    bool ok = false;
    try {
      ok = co_await self->probe_();
    } catch (...) {
      ok = false;
    }
    self->running_ = false;
    for (Waiter* waiter : self->waiters_) {
      waiter->outcome = ok;
      waiter->wake.cancel();
    }
    self->waiters_.clear();
  }

  ReadinessProbe probe_;
  bool running_ = false;
  std::vector<Waiter*> waiters_;  // requests waiting for the probe in flight
};

void route(http::Engine& engine, std::string path, http::Handler handler) {
  engine.Handle("HEAD", path, handler);
  engine.GET(std::move(path), std::move(handler));
}

}  // namespace

std::shared_ptr<http::Engine> NewAdminEngine(metrics::ServiceMetrics& metrics, ReadinessProbe probe,
                                             std::function<void()> beforeScrape) {
  auto engine = std::make_shared<http::Engine>();
  route(*engine, "/live", [](http::Context& c) -> asio::awaitable<void> {
    c.Text(200, "");
    co_return;
  });
  // /ready and the scrapes share one probe in flight.
  auto shared = std::make_shared<SharedProbe>(std::move(probe));
  route(*engine, "/ready", [&metrics, shared](http::Context& c) -> asio::awaitable<void> {
    const bool ready = co_await shared->Ask(kReadyDeadline);
    metrics.ready.Set(ready ? 1 : 0);
    c.Text(ready ? 200 : 503, "");
  });
  // Each scrape runs the readiness check too, so that liftpass_ready is current whether or
  // not anything asks /ready.
  route(*engine, "/metrics",
        [&metrics, shared,
         beforeScrape = std::move(beforeScrape)](http::Context& c) -> asio::awaitable<void> {
          metrics.ready.Set(co_await shared->Ask(kReadyDeadline) ? 1 : 0);
          if (beforeScrape) beforeScrape();
          c.SetHeader("Content-Type", std::string(kExpositionType));
          c.Text(200, metrics.Expose());
          co_return;
        });
  return engine;
}

}  // namespace liftpass::service
