/*
 * Turns nanosecond counts into short readable text. The magnitude picks the unit, and integer
 * arithmetic splits it into whole and fraction, so no digit is lost to floating-point rounding.
 * The log variant first cuts long durations to whole seconds and then uses the same path.
 */
#include "http/latency_text.h"

#include <cstdint>

namespace liftpass::http {

namespace {

// Appends whole + "." + fraction (of `digits` digits), trailing zeros and a bare
// point dropped.
void appendFixed(std::string& out, std::uint64_t value, int digits) {
  // Value 12345 with 3 digits gives scale 1000, whole part 12 and fraction 345, so "12.345".
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  std::string frac(static_cast<std::size_t>(digits), '0');
  // Fills from the right so that leading zeros survive: 1050 gives "050", trimmed to "05", so
  // "1.05".
  for (int i = digits - 1; i >= 0; --i) {
    frac[static_cast<std::size_t>(i)] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  out.push_back('.');
  out += frac;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::int64_t count = d.count();
  if (count == 0) return "0s";
  std::string out;
  // The magnitude of the most negative value still fits an unsigned 64-bit integer.
  std::uint64_t ns = static_cast<std::uint64_t>(count);
  if (count < 0) {
    out.push_back('-');
    // Negates in unsigned arithmetic, where the most negative count cannot overflow.
    ns = ~ns + 1;
  }
  if (ns < 1000) {
    out += std::to_string(ns);
    out += "ns";
  } else if (ns < 1000000) {
    appendFixed(out, ns, 3);
    out += "\u00B5s";
  } else if (ns < 1000000000) {
    appendFixed(out, ns, 6);
    out += "ms";
  } else {
    const std::uint64_t totalSeconds = ns / 1000000000;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    // Zero minutes are still shown after hours: 3605 seconds give "1h0m5s".
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out += 'm';
    }
    appendFixed(out, ns % 60000000000ULL, 9);
    out += 's';
  }
  return out;
}

std::string LatencyText(std::chrono::nanoseconds d) {
  // Exactly one minute is left as it is; 75.9 seconds become "1m15s".
  if (d > std::chrono::minutes(1)) d = std::chrono::duration_cast<std::chrono::seconds>(d);
  return DurationText(d);
}

}  // namespace liftpass::http
