// Text forms of the HTTP layer: access-log quoting and latency texts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/access_log.h"

namespace liftpass::http {
namespace {

using namespace std::chrono_literals;

// Pairs raw input bytes with the exact quoted text expected for them. Both are std::string, so a
// case can carry a zero byte or broken UTF-8.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(QuotedTest, EscapesLikeTheAccessLog) {
  const TextCase cases[] = {
      {"/", "\"/\""},
      {"/calc?request_id=1001", "\"/calc?request_id=1001\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/\a\b\f\n\r\t\v", "\"/\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("/\0\x01\x1b\x7f", 5), "\"/\\x00\\x01\\x1b\\x7f\""},
      {"/bad\xff\xfe", "\"/bad\\xff\\xfe\""},
      {"/\xe4\xb8", "\"/\\xe4\\xb8\""},
      {"/楼层/用户", "\"/楼层/用户\""},
      {"/caf\xc3\xa9 x", "\"/caf\xc3\xa9 x\""},
      {"/\xc2\xa0", "\"/\\u00a0\""},                   // no-break space is not printable
      {"/\xc2\x85", "\"/\\u0085\""},                   // C1 control
      {"/\xe2\x80\x8b", "\"/\\u200b\""},               // zero-width space (format)
      {"/\xe2\x80\xa8", "\"/\\u2028\""},               // line separator
      {"/\xef\xbb\xbf", "\"/\\ufeff\""},               // byte order mark
      {"/\xf3\xa0\x80\x81", "\"/\\U000e0001\""},       // language tag
      {"/\xf0\x9f\x98\x80", "\"/\xf0\x9f\x98\x80\""},  // emoji is a symbol
      {"/\xee\x80\x80", "\"/\\ue000\""},               // private use
  };
  for (const TextCase& c : cases) {
    // Starts empty for each case, as the result is appended to it.
    std::string quoted;
    AppendQuoted(quoted, c.input);
    EXPECT_EQ(quoted, c.expected) << "input: " << c.input;
  }
}

TEST(LatencyTextTest, WritesDurationsWithTheirUnits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string expected;
  };
  // Trailing zeros of the fraction are dropped, so 12300ns reads 12.3 and not 12.300. From a
  // minute up, smaller units stay even when zero, as in 1h0m5s.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00B5s"},
      {12345ns, "12.345\u00B5s"},
      {12300ns, "12.3\u00B5s"},
      {1234567ns, "1.234567ms"},
      {1000000ns, "1ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {4s, "4s"},
      {4001234567ns, "4.001234567s"},
      {4500ms, "4.5s"},
      {1min, "1m0s"},
      {75s, "1m15s"},
      {1h + 5s, "1h0m5s"},
      {2h + 3min + 4s, "2h3m4s"},
      {-1500ms, "-1.5s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DurationText(c.d), c.expected) << c.d.count();
  }
}

TEST(LatencyTextTest, CutsLatenciesOverAMinuteToWholeSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string expected;
  };
  // The fraction is cut, not rounded: 1h 5.999s gives 1h0m5s, not 1h0m6s. Up to and including one
  // minute the text matches DurationText, as the cases shared with the table above show.
  const Case cases[] = {
      {75400ms, "1m15s"},
      {1min, "1m0s"},                    // exactly one minute stays as it is
      {59999999999ns, "59.999999999s"},  // below a minute keeps its fraction
      {60000000001ns, "1m0s"},
      {1h + 5s + 999ms, "1h0m5s"},
      {4001234567ns, "4.001234567s"},
      {12345ns, "12.345\u00B5s"},
  };
  for (const Case& c : cases) {
    // A failure prints the input as a count of nanoseconds.
    EXPECT_EQ(LatencyText(c.d), c.expected) << c.d.count();
  }
}

}  // namespace
}  // namespace liftpass::http
