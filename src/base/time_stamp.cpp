// The date and time as the program's log lines and reports write them.
#include "base/time_stamp.h"

namespace liftpass::base {

namespace {

// Appends `value` in decimal, zero-padded to `width` characters (a sign counting
// as one), as printf's "%0*d" does.
void appendPadded(std::string& out, int value, int width) {
  long magnitude = value;
  if (magnitude < 0) {
    out.push_back('-');
    magnitude = -magnitude;
    --width;
  }
  char digits[16];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  for (int i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

}  // namespace

void AppendTimeStamp(std::string& out, const std::tm& when, std::string_view between) {
  appendPadded(out, when.tm_year + 1900, 4);
  out.push_back('/');
  appendPadded(out, when.tm_mon + 1, 2);
  out.push_back('/');
  appendPadded(out, when.tm_mday, 2);
  out += between;
  appendPadded(out, when.tm_hour, 2);
  out.push_back(':');
  appendPadded(out, when.tm_min, 2);
  out.push_back(':');
  appendPadded(out, when.tm_sec, 2);
}

}  // namespace liftpass::base
