#pragma once

#include <chrono>
#include <string>

namespace liftpass::http {

// A duration as text: "0s", "850ns", "12.345µs" (U+00B5), "1.234567ms", "4.001234567s",
// "1m15s", "1h0m5s". Fractions keep every significant digit down to the nanosecond
// and drop trailing zeros and a bare point. Negative durations get a leading "-".
std::string DurationText(std::chrono::nanoseconds d);

// The access log's latency: DurationText, after cutting a latency of more than one
// minute down to whole seconds.
std::string LatencyText(std::chrono::nanoseconds d);

}  // namespace liftpass::http
