#pragma once

// The admin listener's routes: /live, /ready and /metrics, for operators and their
// monitoring, on a port of their own so the service's HTTP surface stays as it is.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "http/engine.h"
#include "metrics/service_metrics.h"

namespace liftpass {

// True when one database round trip through the pool succeeded.
using ReadinessProbe = std::function<boost::asio::awaitable<bool>()>;

// GET and HEAD of /live (200), /ready (200 when `probe` answers true within 2 s,
// else 503) and /metrics (the text exposition of `metrics`); anything else 404.
// Bodies of /live and /ready are empty. No hooks: the admin side writes no access
// lines.
std::shared_ptr<http::Engine> NewAdminEngine(metrics::ServiceMetrics& metrics,
                                             ReadinessProbe probe);

}  // namespace liftpass
