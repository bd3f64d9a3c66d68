// The access log: one line per request on standard output, with its quoting and latency texts.
#include "http/access_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/text_escape.h"
#include "base/time_stamp.h"
#include "base/utf8.h"
#include "http/text_cursor.h"
#include "http/turn_writer.h"

namespace liftpass::http {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Room for any duration's text: "-2562047h47m16.854775808s" is the longest.
constexpr std::size_t kDurationTextMax = 32;
std::size_t latencyText(char* out, std::chrono::nanoseconds d);

// "YYYY/MM/DD - HH:MM:SS" of `when`. The text of the latest second is kept: a busy
// loop writes many lines in the same second.
std::string_view stampText(const std::tm& when) {
  thread_local std::tm last{};
  thread_local std::string text;
  if (text.empty() || when.tm_sec != last.tm_sec || when.tm_min != last.tm_min ||
      when.tm_hour != last.tm_hour || when.tm_mday != last.tm_mday || when.tm_mon != last.tm_mon ||
      when.tm_year != last.tm_year) {
    last = when;
    text.clear();
    base::AppendTimeStamp(text, when, " - ");
  }
  return text;
}

std::size_t charCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The blanks that pad a text of `chars` characters to `width`, at `at`; returns the end.
char* putPadding(char* at, std::size_t chars, std::size_t width) {
  if (chars >= width) return at;
  std::memset(at, ' ', width - chars);
  return at + (width - chars);
}

// Local time of the current second; localtime_r is not cheap, one call a second is.
std::tm localNow() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::tm cached{};
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    localtime_r(&now, &cached);
  }
  return cached;
}

}  // namespace

bool AccessLogColour(bool stdoutIsTty, const char* term) {
  return stdoutIsTty && !(term != nullptr && std::string_view(term) == "dumb");
}

std::string_view StatusColour(int status) {
  if (status >= 100 && status < 200) return "\x1b[90;47m";
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return kReset;
}

void AppendAccessLine(std::string& out, const AccessRecord& r, bool colour) {
  char number[kNumberRoom];
  const std::string_view status(number,
                                static_cast<std::size_t>(PutNumber(number, r.status) - number));
  char latencyBuffer[kDurationTextMax];
  const std::string_view latency(latencyBuffer, latencyText(latencyBuffer, r.latency));
  const std::string_view stamp = stampText(r.when);
  const std::string_view statusColour = colour ? StatusColour(r.status) : std::string_view();
  const std::string_view methodColour = colour ? MethodColour(r.method) : std::string_view();
  const std::string_view reset = colour ? kReset : std::string_view();

  // Everything up to the quoted target; padding adds at most the field's width.
  const std::size_t room = kAccessTag.size() + 1 + stamp.size() + 2 + statusColour.size() + 1 +
                           (3 + status.size()) + 1 + reset.size() + 2 + (13 + latency.size()) + 3 +
                           (15 + r.clientIp.size()) + 2 + methodColour.size() + 1 +
                           (7 + r.method.size()) + 1 + reset.size() + 1;
  AppendWritten(out, room, [&](char* at) {
    at = PutText(at, kAccessTag);
    *at++ = ' ';
    at = PutText(at, stamp);
    at = PutText(at, " |");
    at = PutText(at, statusColour);
    *at++ = ' ';
    // Only the latency can hold a character of more than one byte (µ): the status is
    // digits, the address is written in ASCII and the parser takes a method only as a
    // token, which is ASCII.
    at = PutText(putPadding(at, status.size(), 3), status);
    *at++ = ' ';
    at = PutText(at, reset);
    at = PutText(at, "| ");
    at = PutText(putPadding(at, charCount(latency), 13), latency);
    at = PutText(at, " | ");
    at = PutText(putPadding(at, r.clientIp.size(), 15), r.clientIp);
    at = PutText(at, " |");
    at = PutText(at, methodColour);
    *at++ = ' ';
    at = putPadding(PutText(at, r.method), r.method.size(), 7);
    *at++ = ' ';
    at = PutText(at, reset);
    *at++ = ' ';
    return at;
  });

  if (r.rawQuery.empty()) {
    AppendQuoted(out, r.path);
  } else {
    std::string full;
    full.reserve(r.path.size() + 1 + r.rawQuery.size());
    full += r.path;
    full.push_back('?');
    full += r.rawQuery;
    AppendQuoted(out, full);
  }
  out.push_back('\n');

  if (r.errors != nullptr) {
    int number = 0;
    for (const std::string& error : *r.errors) {
      ++number;
      out += "Error #";
      if (number < 10) out.push_back('0');
      out += std::to_string(number);
      out += ": ";
      out += error;
      out.push_back('\n');
    }
  }
}

namespace {

// Access lines of every hook that could not be written whole.
std::atomic<std::uint64_t> writeFailures{0};

// Where a hook's lines go: gathered per turn of the loop, written at its end.
struct AccessOutput {
  explicit AccessOutput(int fd, bool useColour)
      : writer(std::make_shared<TurnWriter>(fd, &writeFailures)), colour(useColour) {}
  std::shared_ptr<TurnWriter> writer;
  bool colour;
  // The loop the hook's requests run on, taken from the first; the loop's own thread
  // is the only user of the writer, so there is only one.
  boost::asio::any_io_executor loop;
};

// Run after the reply, from the connection: nothing of it waits with the handler.
void writeAccessLine(const Context& ctx, std::chrono::steady_clock::time_point start,
                     AccessOutput& output) {
  AccessRecord record;
  record.latency = std::chrono::steady_clock::now() - start;
  record.when = localNow();
  record.status = ctx.Status();
  record.clientIp = ctx.ClientIP();
  record.method = ctx.Method();
  record.path = ctx.Path();
  record.rawQuery = ctx.RawQuery();
  record.errors = &ctx.Errors();
  AppendAccessLine(output.writer->Pending(), record, output.colour);
  output.writer->Added(output.loop);
}

// The hook's first request: the loop it runs on is the one the writer schedules on.
boost::asio::awaitable<void> learnLoop(std::shared_ptr<AccessOutput> output, Context& ctx) {
  output->loop = co_await boost::asio::this_coro::executor;
  co_await ctx.Next();
}

}  // namespace

Hook AccessLog(bool colour, int fd) {
  auto output = std::make_shared<AccessOutput>(fd, colour);
  // Not a coroutine, but for the first request: a handler waiting behind the hook holds
  // no frame of it.
  return [output](Context& ctx) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // The line goes out once the reply has been written, so that a reply that could
    // not be sent shows as an error line under it. A chain that throws past every hook
    // has no reply, and so no line.
    ctx.AfterReply(
        [start, out = output.get()](const Context& sent) { writeAccessLine(sent, start, *out); });
    if (!output->loop) return learnLoop(output, ctx);
    return ctx.Next();
  };
}

std::uint64_t AccessLogWriteFailures() { return writeFailures.load(std::memory_order_relaxed); }

Hook AccessLog() {
  return AccessLog(AccessLogColour(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM")),
                   STDOUT_FILENO);
}

// --- quoting ------------------------------------------------------------------------

namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Letters, marks, numbers, punctuation, symbols and U+0020; not controls, format
// characters, separators other than the blank, surrogates, private use or
// unassigned code points.
constexpr CodeRange kPrintableRanges[] = {
#include "http/printable_ranges.inc"
};

bool isPrintable(char32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune < 0x7F;
  const CodeRange* end = std::end(kPrintableRanges);
  // First range whose end is not below the rune.
  const CodeRange* it =
      std::lower_bound(std::begin(kPrintableRanges), end, rune,
                       [](const CodeRange& range, char32_t value) { return range.last < value; });
  return it != end && it->first <= rune;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++pos;
      continue;
    }
    if (c < 0x80) {
      if (const std::string_view letter = base::ControlLetterEscape(c); !letter.empty()) {
        out += letter;
      } else {
        out += "\\x";
        base::AppendLowerHex(out, c, 2);
      }
      ++pos;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(text, pos);
    if (!r.valid) {
      out += "\\x";
      base::AppendLowerHex(out, c, 2);
    } else if (isPrintable(r.rune)) {
      out.append(text.data() + pos, r.size);
    } else if (r.rune < 0x10000) {
      out += "\\u";
      base::AppendLowerHex(out, r.rune, 4);
    } else {
      out += "\\U";
      base::AppendLowerHex(out, r.rune, 8);
    }
    pos += r.size;
  }
  out.push_back('"');
}

// --- latency ------------------------------------------------------------------------

namespace {

// Writes whole + "." + fraction (of `digits` digits) at `at`, trailing zeros and a
// bare point dropped; returns the end.
char* putFixed(char* at, std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  at = PutNumber(at, value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return at;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  *at++ = '.';
  for (int i = digits - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  return at + digits;
}

// The duration's text at `out` (kDurationTextMax bytes); returns its length. Built
// in place: the access log writes one per request.
std::size_t durationText(char* out, std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  char* at = out;
  if (count == 0) return static_cast<std::size_t>(PutText(at, "0s") - out);
  // The magnitude of the most negative value still fits an unsigned 64-bit integer.
  std::uint64_t ns = static_cast<std::uint64_t>(count);
  if (count < 0) {
    *at++ = '-';
    ns = ~ns + 1;
  }
  if (ns < 1000) {
    at = PutText(PutNumber(at, ns), "ns");
  } else if (ns < 1000000) {
    at = PutText(putFixed(at, ns, 3), "\u00B5s");
  } else if (ns < 1000000000) {
    at = PutText(putFixed(at, ns, 6), "ms");
  } else {
    const std::uint64_t totalSeconds = ns / 1000000000;
    const std::uint64_t hours = totalSeconds / 3600;
    const std::uint64_t minutes = totalSeconds / 60 % 60;
    if (hours > 0) at = PutText(PutNumber(at, hours), "h");
    if (hours > 0 || minutes > 0) at = PutText(PutNumber(at, minutes), "m");
    at = PutText(putFixed(at, ns % 60000000000ULL, 9), "s");
  }
  return static_cast<std::size_t>(at - out);
}

std::size_t latencyText(char* out, std::chrono::nanoseconds d) {
  if (d > std::chrono::minutes(1)) d = std::chrono::duration_cast<std::chrono::seconds>(d);
  return durationText(out, d);
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  char text[kDurationTextMax];
  return std::string(text, durationText(text, d));
}

std::string LatencyText(std::chrono::nanoseconds d) {
  char text[kDurationTextMax];
  return std::string(text, latencyText(text, d));
}

}  // namespace liftpass::http
