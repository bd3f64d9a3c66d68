// The admin listener: /live, /ready and /metrics.
#include "service/admin.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "http/engine.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(2);
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// The probe's outcome, shared with the probe, which may outlive the request: a
// statement stuck at the server is not cancelled, only no longer waited for.
struct ProbeWait {
  explicit ProbeWait(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  bool answered = false;
  bool ok = false;
};

asio::awaitable<bool> readyWithin(const ReadinessProbe& probe, std::chrono::nanoseconds limit) {
  auto wait = std::make_shared<ProbeWait>(co_await asio::this_coro::executor);
  wait->wake.expires_after(limit);
  asio::co_spawn(
      wait->wake.get_executor(),
      [wait, probe]() -> asio::awaitable<void> {
        bool ok = false;
        try {
          ok = co_await probe();
        } catch (...) {
          ok = false;
        }
        wait->ok = ok;
        wait->answered = true;
        wait->wake.cancel();
      },
      asio::detached);
  // A probe that fails before its first suspension has run to its end inside co_spawn,
  // and its cancel found no wait to wake: then there is nothing to wait for.
  if (!wait->answered) co_await wait->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return wait->answered && wait->ok;
}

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
  route(*engine, "/ready", [&metrics, probe](http::Context& c) -> asio::awaitable<void> {
    const bool ready = co_await readyWithin(probe, kReadyDeadline);
    metrics.ready.Set(ready ? 1 : 0);
    c.Text(ready ? 200 : 503, "");
  });
  // Each scrape runs the readiness check too, so that liftpass_ready is current whether or
  // not anything asks /ready.
  route(*engine, "/metrics",
        [&metrics, probe = std::move(probe),
         beforeScrape = std::move(beforeScrape)](http::Context& c) -> asio::awaitable<void> {
          metrics.ready.Set(co_await readyWithin(probe, kReadyDeadline) ? 1 : 0);
          if (beforeScrape) beforeScrape();
          c.SetHeader("Content-Type", std::string(kExpositionType));
          c.Text(200, metrics.Expose());
          co_return;
        });
  return engine;
}

}  // namespace liftpass::service
