// The access line layout, colours and the colour decision.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "calendar_time.h"
#include "http/access_log.h"

namespace liftpass::http {
namespace {

using namespace std::chrono_literals;

// A request that finished at 2025/01/17 10:15:30.
AccessRecord record(int status, std::chrono::nanoseconds latency, std::string_view client,
                    std::string_view method, std::string_view path, std::string_view query = "") {
  AccessRecord r;
  r.when = testing::CalendarTime(2025, 1, 17, 10, 15, 30);
  r.status = status;
  r.latency = latency;
  r.clientIp = client;
  r.method = method;
  r.path = path;
  r.rawQuery = query;
  return r;
}

// Starts from an empty string, so the result is exactly what one call appends, closing newline
// included.
std::string line(const AccessRecord& record, bool colour) {
  std::string out;
  AppendAccessLine(out, record, colour);
  return out;
}

TEST(AccessLineTest, PlainLayouts) {
  struct Case {
    int status;
    std::chrono::nanoseconds latency;
    std::string client;
    std::string method;
    std::string path;
    std::string query;
    std::string expected;  // after the tag and its blank
  };
  // Latency is right-aligned in 13 columns and the client in 15, counted in characters: `12.345µs`
  // is 8 characters, though 9 bytes in UTF-8, and gets 5 blanks of padding. The method is filled
  // up to 7 and two blanks follow, so `GET` has 6 blanks after it and `PROPFIND`, already past the
  // width, just the two. 75400ms loses its fraction and is written 1m15s, while 4001234567ns keeps
  // all nine decimals.
  const Case cases[] = {
      {200, 4001234567ns, "192.168.1.20", "GET", "/calc", "request_id=1001",
       "2025/01/17 - 10:15:30 | 200 |  4.001234567s |    192.168.1.20 | GET      "
       "\"/calc?request_id=1001\"\n"},
      {200, 12345ns, "127.0.0.1", "GET", "/", "",
       "2025/01/17 - 10:15:30 | 200 |      12.345\u00B5s |       127.0.0.1 | GET      \"/\"\n"},
      {404, 850ns, "127.0.0.1", "HEAD", "/", "",
       "2025/01/17 - 10:15:30 | 404 |         850ns |       127.0.0.1 | HEAD     \"/\"\n"},
      // An eight-letter method and a long IPv6 address are written whole.
      {404, 1ms, "2001:db8:85a3::8a2e:370:7334", "PROPFIND", "/x", "",
       "2025/01/17 - 10:15:30 | 404 |           1ms | 2001:db8:85a3::8a2e:370:7334 | PROPFIND  "
       "\"/x\"\n"},
      // No client address; quoting of the path; the query stays percent-encoded.
      {500, 75400ms, "", "GET", "/a\"b\n\xff/楼", "q=%E6%A5%BC",
       "2025/01/17 - 10:15:30 | 500 |         1m15s |                 | GET      "
       "\"/a\\\"b\\n\\xff/楼?q=%E6%A5%BC\"\n"},
      {301, 4s, "::1", "OPTIONS", "*", "",
       "2025/01/17 - 10:15:30 | 301 |            4s |             ::1 | OPTIONS  \"*\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line(record(c.status, c.latency, c.client, c.method, c.path, c.query), false),
              "[LIFTPASS] " + c.expected);
  }
}

// The colour covers the blanks on both sides of the status and the method, and the reset comes
// before whatever follows. With the escape sequences taken out, the text has the plain layout, so
// they must not count towards the padding.
TEST(AccessLineTest, ColouredStatusAndMethod) {
  EXPECT_EQ(line(record(200, 12345ns, "127.0.0.1", "GET", "/"), true),
            "[LIFTPASS] 2025/01/17 - 10:15:30 |\x1b[97;42m 200 \x1b[0m|      12.345\u00B5s |  "
            "     127.0.0.1 |\x1b[97;44m GET     \x1b[0m \"/\"\n");
}

// AppendAccessLine keeps what the string already holds, which lets a caller gather many lines in
// one buffer; each line brings its own newline, so no separator is needed.
TEST(AccessLineTest, LinesFollowWhatIsAlreadyGathered) {
  std::string out = "earlier line\n";
  AppendAccessLine(out, record(200, 12345ns, "127.0.0.1", "GET", "/"), false);
  AppendAccessLine(out, record(404, 850ns, "::1", "HEAD", "/x"), false);
  EXPECT_EQ(out,
            "earlier line\n"
            "[LIFTPASS] 2025/01/17 - 10:15:30 | 200 |      12.345\u00B5s |       127.0.0.1 | GET"
            "      \"/\"\n"
            "[LIFTPASS] 2025/01/17 - 10:15:30 | 404 |         850ns |             ::1 | HEAD"
            "     \"/x\"\n");
}

TEST(AccessLineTest, ErrorLinesFollowTheLine) {
  const std::vector<std::string> errors = {"write tcp: broken pipe", "second"};
  AccessRecord r = record(200, 1s, "127.0.0.1", "GET", "/");
  // The record holds only the vector's address, so the vector has to outlive its use. Errors come
  // after the line's newline, numbered from 01, one to a line.
  r.errors = &errors;
  EXPECT_EQ(line(r, false),
            "[LIFTPASS] 2025/01/17 - 10:15:30 | 200 |            1s |       127.0.0.1 | GET      "
            "\"/\"\nError #01: write tcp: broken pipe\nError #02: second\n");
}

TEST(AccessColourTest, StatusTable) {
  // 1xx and 3xx share one colour. 99 and 600 belong to no class and get the colour of 500, so an
  // odd status still stands out.
  const std::pair<int, std::string> cases[] = {
      {100, "\x1b[90;47m"}, {199, "\x1b[90;47m"}, {200, "\x1b[97;42m"}, {299, "\x1b[97;42m"},
      {301, "\x1b[90;47m"}, {399, "\x1b[90;47m"}, {400, "\x1b[90;43m"}, {404, "\x1b[90;43m"},
      {499, "\x1b[90;43m"}, {500, "\x1b[97;41m"}, {99, "\x1b[97;41m"},  {600, "\x1b[97;41m"},
  };
  for (const auto& [status, colour] : cases) EXPECT_EQ(StatusColour(status), colour) << status;
}

TEST(AccessColourTest, MethodTable) {
  // The match is case-sensitive: `get` and the unlisted `PROPFIND` get the bare reset sequence,
  // which leaves the method uncoloured.
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "\x1b[97;44m"},     {"POST", "\x1b[97;46m"},  {"PUT", "\x1b[90;43m"},
      {"DELETE", "\x1b[97;41m"},  {"PATCH", "\x1b[97;42m"}, {"HEAD", "\x1b[97;45m"},
      {"OPTIONS", "\x1b[90;47m"}, {"get", "\x1b[0m"},       {"PROPFIND", "\x1b[0m"},
  };
  for (const auto& [method, colour] : cases) EXPECT_EQ(MethodColour(method), colour) << method;
}

// `dumb` is the one name here that turns colour off on a terminal; a null or empty name does not.
// Without a terminal the name makes no difference.
TEST(AccessColourTest, DecisionNeedsATerminalThatIsNotDumb) {
  EXPECT_TRUE(AccessLogColour(true, "xterm-256color"));
  EXPECT_TRUE(AccessLogColour(true, nullptr));
  EXPECT_TRUE(AccessLogColour(true, ""));
  EXPECT_FALSE(AccessLogColour(true, "dumb"));
  EXPECT_FALSE(AccessLogColour(false, "xterm"));
  EXPECT_FALSE(AccessLogColour(false, nullptr));
}

}  // namespace
}  // namespace liftpass::http
