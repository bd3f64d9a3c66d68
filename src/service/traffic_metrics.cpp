// Counting the main listener's connections and replies into the service's metrics.
#include "service/traffic_metrics.h"

namespace liftpass::service {

void TrafficMetrics::ConnectionOpened() { metrics_.httpConnections.Increment(); }

void TrafficMetrics::ConnectionClosed() { metrics_.httpConnections.Decrement(); }

void TrafficMetrics::ReplySent(int status) { metrics_.CountHttpReply(status); }

}  // namespace liftpass::service
