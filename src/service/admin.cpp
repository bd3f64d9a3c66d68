// The admin listener: its routes, each a row with the dependencies it needs.
#include "service/admin.h"

#include <chrono>
#include <string>
#include <utility>

#include "http/recovery.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(2);
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// The first part `needs` names that `deps` lacks, "" when none.
std::string_view missingPart(const AdminDeps& deps, std::uint8_t needs) {
  if ((needs & kNeedsMetrics) != 0 && deps.metrics == nullptr) return "metrics";
  if ((needs & kNeedsProbe) != 0 && !deps.probe) return "probe";
  if ((needs & kNeedsBeforeScrape) != 0 && !deps.beforeScrape) return "beforeScrape";
  return {};
}

}  // namespace

asio::awaitable<void> AdminLive(AdminParts&, http::Context& c) {
  c.Text(200, "");
  co_return;
}

asio::awaitable<void> AdminReady(AdminParts& parts, http::Context& c) {
  const bool ready = co_await parts.readiness->Ask(kReadyDeadline);
  parts.deps.metrics->ready.Set(ready ? 1 : 0);
  c.Text(ready ? 200 : 503, "");
}

asio::awaitable<void> AdminMetrics(AdminParts& parts, http::Context& c) {
  // Each scrape runs the readiness check too, so that liftpass_ready is current whether
  // or not anything asks /ready.
  parts.deps.metrics->ready.Set(co_await parts.readiness->Ask(kReadyDeadline) ? 1 : 0);
  parts.deps.beforeScrape();
  c.SetHeader("Content-Type", std::string(kExpositionType));
  c.Text(200, parts.deps.metrics->Expose());
}

base::Error NewAdminEngine(AdminDeps deps, std::shared_ptr<http::Engine>& engine) {
  for (const AdminRoute& route : kAdminRoutes) {
    if (const std::string_view part = missingPart(deps, route.needs); !part.empty()) {
      return base::Error::New("admin route " + std::string(route.path) + " needs " +
                              std::string(part));
    }
  }
  auto parts = std::make_shared<AdminParts>();
  if (deps.probe) parts->readiness = std::make_shared<SharedReadiness>(deps.probe);
  parts->deps = std::move(deps);
  auto built = std::make_shared<http::Engine>();
  // A failing handler costs its request a 500 and a report, not its connection.
  built->Use(http::Recovery());
  for (const AdminRoute& route : kAdminRoutes) {
    http::Handler handler = [parts, answer = route.handler](http::Context& c) {
      return answer(*parts, c);
    };
    built->Handle("HEAD", std::string(route.path), handler);
    built->GET(std::string(route.path), std::move(handler));
  }
  engine = std::move(built);
  return {};
}

}  // namespace liftpass::service
