/*
 * Formats times as HTTP dates in UTC and keeps the current one cached per thread, so a busy thread
 * formats again only when the second changes.
 */
#include "http/date_header.h"

#include <cstdio>

namespace liftpass::http {

std::string_view FormatHttpDate(std::time_t when, char (&buffer)[32]) {
  // Spelled out because strftime would take the names from the process locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  const int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A four-digit year gives 29 characters, which fit the buffer with their terminator; a failed
  // format gives an empty view.
  return std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string_view CurrentHttpDate() {
  // No present-day clock reading equals -1, so a thread's first call formats.
  thread_local std::time_t cachedSecond = -1;
  thread_local char buffer[32];
  thread_local std::string_view text;
  timespec now{};
  // The coarse clock is read without a system call and is exact enough for seconds.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cachedSecond) {
    cachedSecond = now.tv_sec;
    text = FormatHttpDate(now.tv_sec, buffer);
  }
  return text;
}

}  // namespace liftpass::http
