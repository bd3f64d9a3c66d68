// Counting the main listener's connections and replies into the service's metrics.
#include "service/traffic_metrics.h"

namespace liftpass::service {

// Raises the gauge that ConnectionClosed lowers, so the two calls must come in pairs or the number
// of open connections drifts.
void TrafficMetrics::ConnectionOpened() { metrics_.httpConnections.Increment(); }

void TrafficMetrics::ConnectionClosed() { metrics_.httpConnections.Decrement(); }

void TrafficMetrics::ReplySent(int status) { metrics_.CountHttpReply(status); }

// Each phase has its own counter; with no default case, a value outside these three would count
// nothing.
void TrafficMetrics::TimedOut(http::TimeoutPhase phase) {
  switch (phase) {
    case http::TimeoutPhase::kHeader:
      metrics_.httpTimeoutsHeader.Increment();
      return;
    case http::TimeoutPhase::kIdle:
      metrics_.httpTimeoutsIdle.Increment();
      return;
    case http::TimeoutPhase::kBody:
      metrics_.httpTimeoutsBody.Increment();
      return;
  }
}

}  // namespace liftpass::service
