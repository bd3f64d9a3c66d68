// Counting the main listener's connections and replies into the service's metrics.
#pragma once

#include "http/traffic_observer.h"
#include "metrics/service_metrics.h"

namespace liftpass::service {

// The http module reports a listener's traffic through http::TrafficObserver; this one
// turns it into liftpass_http_connections, liftpass_http_requests_total and
// liftpass_http_timeouts_total.
class TrafficMetrics : public http::TrafficObserver {
 public:
  explicit TrafficMetrics(metrics::ServiceMetrics& metrics) : metrics_(metrics) {}
  void ConnectionOpened() override;
  void ConnectionClosed() override;
  void ReplySent(int status) override;
  void TimedOut(http::TimeoutPhase phase) override;

 private:
  metrics::ServiceMetrics& metrics_;
};

}  // namespace liftpass::service
