// A broken-down local time from its six fields, for the tests of dated lines.
#pragma once

#include <ctime>

namespace liftpass::testing {

// `month` counts from 1, as written in the dates the tests expect.
inline std::tm CalendarTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = second;
  return when;
}

}  // namespace liftpass::testing
