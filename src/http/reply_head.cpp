// The head of a reply: the status line with its reason phrase, and the header fields.
#include "http/reply_head.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "http/text_cursor.h"

namespace liftpass::http {

using namespace std::string_view_literals;

namespace {

// One row of the table below, which registeredReason searches by status.
struct Reason {
  int status;
  std::string_view text;
};

// The registered reason phrases, by status.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The registered reason phrase of a status, or "" for an unregistered one.
std::string_view registeredReason(int status) {
  // The binary search relies on kReasons being in ascending order of status, so a new row must go
  // in at its sorted place or lookups may miss it.
  const Reason* end = std::end(kReasons);
  const Reason* it = std::lower_bound(std::begin(kReasons), end, status,
                                      [](const Reason& r, int s) { return r.status < s; });
  // lower_bound gives the first row not below the status, which need not be equal: 299 lands on
  // the row for 300 and yields "", and 599 runs off the end.
  return it != end && it->status == status ? it->text : std::string_view();
}

// The Date header value for now, the IMF-fixdate in UTC ("Fri, 17 Jan 2025 09:15:30
// GMT"). Rebuilt at most once per second per thread; the view stays valid until the
// next call on the same thread.
std::string_view currentHttpDate() {
  // Fixed English names, because the header's format does not follow the locale. They are indexed
  // by tm_wday, where 0 is Sunday, and by tm_mon, where 0 is January.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Each thread has its own second, buffer and view, so no lock is needed. The -1 start makes the
  // first call build the text.
  thread_local std::time_t cachedSecond = -1;
  // The date takes 29 characters and a terminating null, which fits.
  thread_local char buffer[32];
  thread_local std::string_view text;
  timespec now{};
  // The coarse clock is read without a system call and is exact enough for seconds.
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  // Any difference triggers a rebuild, not just a later second, so a clock set back is followed
  // too.
  if (now.tv_sec != cachedSecond) {
    cachedSecond = now.tv_sec;
    std::tm tm{};
    gmtime_r(&now.tv_sec, &tm);
    const int n = std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The view points into the thread's buffer, so the next rebuild overwrites what an earlier
    // caller still holds.
    text = std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  return text;
}

}  // namespace

// Decides both Content-Type and Content-Length in AppendReplyHead. A 205 counts as allowing a
// body, so it still gets a Content-Length.
bool BodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Written through a cursor into room reserved at the end of `out`: one per request, a
// dozen pieces each.
void AppendReplyHead(std::string& out, const ReplyHead& head) {
  const bool withBody = BodyAllowed(head.status);
  const bool withType = !head.contentType.empty() && withBody;
  const std::string_view reason = registeredReason(head.status);
  // Fetched once, so that the size counted and the text written agree even if the second changes
  // in between.
  const std::string_view date = currentHttpDate();
  constexpr std::string_view kUnregistered = "status code ";

  // This sum must cover everything the writer below puts down, under the same conditions, so a
  // piece added there needs its size added here. Numbers are counted at kNumberRoom whatever their
  // length. For 200 the rest is 9 for the version and blank, 1 for the blank after the status, 2
  // for "OK" and 2 for the line break.
  std::size_t room = "HTTP/1.1 "sv.size() + kNumberRoom + 1 +
                     (reason.empty() ? kUnregistered.size() + kNumberRoom : reason.size()) + 2;
  if (withType) room += "Content-Type: "sv.size() + head.contentType.size() + 2;
  if (head.headers != nullptr) {
    // The first 2 is for ": " and the second for the line break.
    for (const auto& [name, value] : *head.headers) room += name.size() + 2 + value.size() + 2;
  }
  room += "Date: "sv.size() + date.size() + 2;
  if (withBody) room += "Content-Length: "sv.size() + kNumberRoom + 2;
  if (!head.connection.empty()) room += "Connection: "sv.size() + head.connection.size() + 2;
  // The blank line that ends the head.
  room += 2;

  // The cursor moves forward only, and each Put call hands back the position after its piece, so
  // dropping a returned value would let the next piece overwrite the last.
  AppendWritten(out, room, [&](char* at) {
    at = PutText(at, "HTTP/1.1 "sv);
    at = PutNumber(at, static_cast<std::size_t>(head.status < 0 ? 0 : head.status));
    *at++ = ' ';
    // The number is repeated for an unregistered status: 299 gives "HTTP/1.1 299 status code 299".
    at = reason.empty() ? PutNumber(PutText(at, kUnregistered), head.status) : PutText(at, reason);
    at = PutText(at, "\r\n"sv);
    if (withType) {
      at = PutText(at, "Content-Type: "sv);
      at = PutText(at, head.contentType);
      at = PutText(at, "\r\n"sv);
    }
    if (head.headers != nullptr) {
      // Fields go out in the order of the vector and repeated names stay separate lines, as
      // several Set-Cookie fields require.
      for (const auto& [name, value] : *head.headers) {
        at = PutText(at, name);
        at = PutText(at, ": "sv);
        at = PutText(at, value);
        at = PutText(at, "\r\n"sv);
      }
    }
    at = PutText(at, "Date: "sv);
    at = PutText(at, date);
    at = PutText(at, "\r\n"sv);
    // An empty body still gets "Content-Length: 0", which tells the client where the reply ends on
    // a connection that stays open.
    if (withBody) {
      at = PutText(at, "Content-Length: "sv);
      at = PutNumber(at, head.contentLength);
      at = PutText(at, "\r\n"sv);
    }
    if (!head.connection.empty()) {
      at = PutText(at, "Connection: "sv);
      at = PutText(at, head.connection);
      at = PutText(at, "\r\n"sv);
    }
    at = PutText(at, "\r\n"sv);
    // The end position tells how much of the reserved room was really used, which is less than
    // counted when numbers are short.
    return at;
  });
}

}  // namespace liftpass::http
