// The service's own metrics and the registry the admin listener exposes.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace liftpass::metrics {

class ProcessCollector;

// Every metric is created at construction, so a scrape shows each series from the
// start and counting on the request path never takes the registry's lock. Counting is
// thread-safe (prometheus-cpp's metrics are atomic).
class ServiceMetrics {
  std::shared_ptr<prometheus::Registry> registry_;

 public:
  explicit ServiceMetrics(std::string_view version);
  ServiceMetrics(const ServiceMetrics&) = delete;
  ServiceMetrics& operator=(const ServiceMetrics&) = delete;

  // Floor queries handed to the gate and not yet released.
  prometheus::Gauge& gateWaiting;
  // How long queries have waited while the gate neither took one nor ended a hold, in
  // seconds; 0 while none wait. Set at scrape time.
  prometheus::Gauge& gateStalledSeconds;
  // Hand-over to release, in seconds.
  prometheus::Histogram& gateWaitSeconds;
  // One lookup's time at the database, in seconds.
  prometheus::Histogram& lookupDurationSeconds;
  // Lookups sent again after a failure a new connection may cure (db_retry_seconds).
  prometheus::Counter& lookupRetries;
  // Open connections on the main listener.
  prometheus::Gauge& httpConnections;
  // 1 when the last readiness check (the one of /ready, which each scrape also runs)
  // passed, else 0.
  prometheus::Gauge& ready;
  prometheus::Gauge& dbConnectionsIdle;
  prometheus::Gauge& dbConnectionsBusy;
  // Connections of the main listener closed by a time-out, by the phase they were in.
  prometheus::Counter& httpTimeoutsHeader;
  prometheus::Counter& httpTimeoutsIdle;
  prometheus::Counter& httpTimeoutsBody;
  // Floor queries by outcome: the series, one per outcome the service knows, are made
  // by the floor query before serving (from its table of outcomes).
  prometheus::Family<prometheus::Counter>& floorQueries;
  // Readings of the configuration file on a hangup (SIGHUP), by result: success (the
  // file read and checked, its live keys taken) or failure (nothing changed).
  prometheus::Counter& configReloadsSuccess;
  prometheus::Counter& configReloadsFailure;
  // When the running configuration was last read successfully, in seconds since the
  // epoch: the start's reading until the first successful reload.
  prometheus::Gauge& configLastReloadSuccess;

  // A reply the main listener sent, by status code. Call from the event loop's thread.
  void CountHttpReply(int status);
  // Brings liftpass_log_write_failures_total up to the totals the process log and the
  // access log keep themselves (lines they could not write whole), read at scrape time.
  void SetLogWriteFailures(std::uint64_t processLog, std::uint64_t accessLog);

  // The text exposition of every metric, process_* included.
  std::string Expose() const;

 private:
  std::shared_ptr<ProcessCollector> process_;
  prometheus::Family<prometheus::Counter>& httpRequests_;
  // Status codes 100 to 599, each series made when first counted.
  std::array<prometheus::Counter*, 500> httpCodes_{};
  prometheus::Counter& logWriteFailuresProcess_;
  prometheus::Counter& logWriteFailuresAccess_;
};

}  // namespace liftpass::metrics
