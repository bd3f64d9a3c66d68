// The admin listener: its routes, each a row with the dependencies it needs.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/engine.h"
#include "metrics/service_metrics.h"
#include "service/readiness.h"

namespace liftpass::service {

// What the admin routes may use, handed in by ServerApp::serveAdmin.
struct AdminDeps {
  metrics::ServiceMetrics* metrics = nullptr;
  // One database round trip through the pool.
  ReadinessProbe probe;
  // Brings the values read on demand (pool counts, log losses) up to date for a scrape.
  std::function<void()> beforeScrape;
};

// The parts of AdminDeps a route needs, as bits.
enum AdminNeed : std::uint8_t {
  kNeedsNothing = 0,
  kNeedsMetrics = 1 << 0,
  kNeedsProbe = 1 << 1,
  kNeedsBeforeScrape = 1 << 2,
};

// What a handler is given: the dependencies, and the probe in flight that /ready and
// the scrapes share.
struct AdminParts {
  AdminDeps deps;
  std::shared_ptr<SharedReadiness> readiness;  // set when deps.probe is
};

using AdminHandler = boost::asio::awaitable<void> (*)(AdminParts&, http::Context&);

// One route of the admin listener: GET and HEAD of `path`, answered by `handler`,
// which may use what `needs` names and nothing else.
struct AdminRoute {
  std::string_view path;
  AdminHandler handler;
  std::uint8_t needs;  // AdminNeed bits
};

// /live: 200, empty body.
boost::asio::awaitable<void> AdminLive(AdminParts& parts, http::Context& c);
// /ready: 200 when the probe answers true within 2 s, else 503; empty body. Sets
// liftpass_ready.
boost::asio::awaitable<void> AdminReady(AdminParts& parts, http::Context& c);
// /metrics: the text exposition, after the readiness check has set liftpass_ready and
// beforeScrape has brought the polled values up to date.
boost::asio::awaitable<void> AdminMetrics(AdminParts& parts, http::Context& c);

// The admin listener's routes; a new one is a row here and its handler.
inline constexpr std::array<AdminRoute, 3> kAdminRoutes = {{
    {"/live", AdminLive, kNeedsNothing},
    {"/ready", AdminReady, kNeedsMetrics | kNeedsProbe},
    {"/metrics", AdminMetrics, kNeedsMetrics | kNeedsProbe | kNeedsBeforeScrape},
}};

// The admin listener's engine: the recovery hook, then every row of kAdminRoutes;
// anything else 404. No access log: the admin side writes no access lines. Fails,
// naming the route and the part, when `deps` lacks a part a route needs.
base::Error NewAdminEngine(AdminDeps deps, std::shared_ptr<http::Engine>& engine);

}  // namespace liftpass::service
