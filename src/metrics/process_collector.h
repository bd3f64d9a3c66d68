// The standard process_* metrics (memory, descriptors, CPU, start time), read from /proc at each
// scrape.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace liftpass::metrics {

// Reads /proc/self/stat and /proc/self/fd through descriptors opened once, at
// construction: a scrape then needs no new descriptor, so it works when waiting
// queries hold every other one. A value that cannot be read is left out.
class ProcessCollector : public prometheus::Collectable {
 public:
  ProcessCollector();
  ~ProcessCollector() override;
  ProcessCollector(const ProcessCollector&) = delete;
  ProcessCollector& operator=(const ProcessCollector&) = delete;

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  int statFd_ = -1;
  int fdDirFd_ = -1;
  double bootTimeSeconds_ = 0;
};

}  // namespace liftpass::metrics
