// The service's own metrics and the registry the admin listener exposes.
#include "metrics/service_metrics.h"

#include <prometheus/text_serializer.h>

#include "metrics/process_collector.h"

namespace liftpass::metrics {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// A query waits at least one hold of 4 s; a backlog shows in the upper buckets.
const prometheus::Histogram::BucketBoundaries kGateWaitBuckets = {0.1, 1,   4,   8,   16,   32,
                                                                  60,  120, 300, 600, 1800, 3600};
// Upper bounds in seconds, from half a millisecond to 10 s, in the ascending order a histogram
// needs. A lookup of 0.03 s falls in the bucket that ends at 0.05; one above 10 s counts only in
// the +Inf bucket that the library adds.
const prometheus::Histogram::BucketBoundaries kLookupBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Called once for each phase. Registering the same name again in one registry gives back the
// family that is there already, so the calls add series to one family; name and help stay in this
// one place so that they cannot drift apart.
prometheus::Counter& httpTimeouts(prometheus::Registry& registry, const std::string& phase) {
  return BuildCounter()
      .Name("liftpass_http_timeouts_total")
      .Help("Connections of the main listener closed by a time-out, by phase.")
      .Register(registry)
      .Add({{"phase", phase}});
}

// The label tells which log lost lines, "process" or "access". SetLogWriteFailures moves both
// series.
prometheus::Counter& logWriteFailures(prometheus::Registry& registry, const std::string& log) {
  return BuildCounter()
      .Name("liftpass_log_write_failures_total")
      .Help("Log lines that could not be written whole to one of their destinations, by log.")
      .Register(registry)
      .Add({{"log", log}});
}

// Both results are created at construction, so a scrape shows the failure series at 0 before any
// reload has failed.
prometheus::Counter& configReloads(prometheus::Registry& registry, const std::string& result) {
  return BuildCounter()
      .Name("liftpass_config_reloads_total")
      .Help("Readings of the configuration file on a hangup (SIGHUP), by result.")
      .Register(registry)
      .Add({{"result", result}});
}

// Moves a counter up to a total kept elsewhere; a counter never goes down.
void catchUp(prometheus::Counter& counter, std::uint64_t total) {
  // With a total of 7 and the counter at 5 it adds 2; an equal or smaller total adds nothing, so
  // repeating a call with the same total is harmless.
  const double value = static_cast<double>(total);
  if (value > counter.Value()) counter.Increment(value - counter.Value());
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order of this list,
// so registry_ has to be declared before all members that register with it. The references taken
// here point into metrics that the registry's families own, and hold as long as the registry does.
// floorQueries and httpRequests_ keep the family itself instead of one metric, because their
// labels are known only when something is counted; they have no series until then.
ServiceMetrics::ServiceMetrics(std::string_view version)
    : registry_(std::make_shared<prometheus::Registry>()),
      gateWaiting(BuildGauge()
                      .Name("liftpass_gate_waiting")
                      .Help("Floor queries handed to the pacing gate and not yet released.")
                      .Register(*registry_)
                      .Add({})),
      gateStalledSeconds(BuildGauge()
                             .Name("liftpass_gate_stalled_seconds")
                             .Help("How long floor queries have waited while the pacing gate "
                                   "neither took a query nor ended a hold; 0 while none wait.")
                             .Register(*registry_)
                             .Add({})),
      gateWaitSeconds(BuildHistogram()
                          .Name("liftpass_gate_wait_seconds")
                          .Help("Time from hand-over at the pacing gate to release.")
                          .Register(*registry_)
                          .Add({}, kGateWaitBuckets)),
      lookupDurationSeconds(BuildHistogram()
                                .Name("liftpass_lookup_duration_seconds")
                                .Help("Time of one user lookup at the database.")
                                .Register(*registry_)
                                .Add({}, kLookupBuckets)),
      lookupRetries(BuildCounter()
                        .Name("liftpass_lookup_retries_total")
                        .Help("Lookups sent again on another connection after a failure that "
                              "may pass (db_retry_seconds).")
                        .Register(*registry_)
                        .Add({})),
      httpConnections(BuildGauge()
                          .Name("liftpass_http_connections")
                          .Help("Open connections on the main listener.")
                          .Register(*registry_)
                          .Add({})),
      ready(BuildGauge()
                .Name("liftpass_ready")
                .Help("1 when the last readiness check (a database round trip within 2 s) "
                      "passed, else 0.")
                .Register(*registry_)
                .Add({})),
      dbConnectionsIdle(BuildGauge()
                            .Name("liftpass_db_connections")
                            .Help("Database connections by state.")
                            .Register(*registry_)
                            .Add({{"state", "idle"}})),
      dbConnectionsBusy(BuildGauge()
                            .Name("liftpass_db_connections")
                            .Help("Database connections by state.")
                            .Register(*registry_)
                            .Add({{"state", "busy"}})),
      httpTimeoutsHeader(httpTimeouts(*registry_, "header")),
      httpTimeoutsIdle(httpTimeouts(*registry_, "idle")),
      httpTimeoutsBody(httpTimeouts(*registry_, "body")),
      floorQueries(BuildCounter()
                       .Name("liftpass_floor_queries_total")
                       .Help("Floor queries by outcome.")
                       .Register(*registry_)),
      configReloadsSuccess(configReloads(*registry_, "success")),
      configReloadsFailure(configReloads(*registry_, "failure")),
      configLastReloadSuccess(BuildGauge()
                                  .Name("liftpass_config_last_reload_success_timestamp_seconds")
                                  .Help("When the running configuration was last read "
                                        "successfully (at the start, or by a reload).")
                                  .Register(*registry_)
                                  .Add({})),
      process_(std::make_shared<ProcessCollector>()),
      httpRequests_(BuildCounter()
                        .Name("liftpass_http_requests_total")
                        .Help("Replies sent by the main listener, by status code.")
                        .Register(*registry_)),
      logWriteFailuresProcess_(logWriteFailures(*registry_, "process")),
      logWriteFailuresAccess_(logWriteFailures(*registry_, "access")) {
  // The information is in the label, the value is only a carrier. No member keeps this gauge,
  // since it is set once and not changed afterwards; the registry keeps it alive.
  BuildGauge()
      .Name("liftpass_build_info")
      .Help("The running build; always 1.")
      .Register(*registry_)
      .Add({{"version", std::string(version)}})
      .Set(1);
}

// Counts one reply under its status code. The series for a code is created at its first reply, so
// only codes that were really sent are exposed; later replies reach it through the pointer kept in
// httpCodes_, without building a label or searching the family.
void ServiceMetrics::CountHttpReply(int status) {
  // Keeps the index below within 0 to 499; a status outside the range is not counted at all.
  if (status < 100 || status > 599) return;
  // Status 404 uses slot 304. It is a reference to the slot, so that the assignment below fills
  // the table and not a copy.
  prometheus::Counter*& counter = httpCodes_[static_cast<std::size_t>(status - 100)];
  if (counter == nullptr) counter = &httpRequests_.Add({{"code", std::to_string(status)}});
  counter->Increment();
}

// Takes running totals since the start, not the losses since the last call: passing 3 and later 5
// leaves the counter at 5. The exposed values are as recent as the last call, so it belongs before
// Expose.
void ServiceMetrics::SetLogWriteFailures(std::uint64_t processLog, std::uint64_t accessLog) {
  catchUp(logWriteFailuresProcess_, processLog);
  catchUp(logWriteFailuresAccess_, accessLog);
}

// Builds the text for a scrape from two sources. The process collector is not registered with the
// registry, so its families are collected here and put after the registry's; registering it there
// as well would expose them twice.
std::string ServiceMetrics::Expose() const {
  std::vector<prometheus::MetricFamily> families = registry_->Collect();
  // The vector that Collect returns lives until the loop ends, so its families can be moved out
  // instead of copied.
  for (prometheus::MetricFamily& family : process_->Collect())
    families.push_back(std::move(family));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace liftpass::metrics
