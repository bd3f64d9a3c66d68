#include "http/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "http/latency_text.h"
#include "http/quoted_text.h"

namespace liftpass::http {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::size_t charCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

void padLeft(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t n = charCount(text);
  if (n < width) out.append(width - n, ' ');
  out += text;
}

void padRight(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t n = charCount(text);
  if (n < width) out.append(width - n, ' ');
}

void appendTwo(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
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

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a lost access line is not reported
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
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
  out += kAccessTag;
  out.push_back(' ');
  // YYYY/MM/DD - HH:MM:SS
  const int year = r.when.tm_year + 1900;
  char yearText[16];
  const int yearLength = std::snprintf(yearText, sizeof yearText, "%04d", year);
  out.append(yearText, yearLength > 0 ? static_cast<std::size_t>(yearLength) : 0);
  out.push_back('/');
  appendTwo(out, r.when.tm_mon + 1);
  out.push_back('/');
  appendTwo(out, r.when.tm_mday);
  out += " - ";
  appendTwo(out, r.when.tm_hour);
  out.push_back(':');
  appendTwo(out, r.when.tm_min);
  out.push_back(':');
  appendTwo(out, r.when.tm_sec);
  out += " |";

  if (colour) out += StatusColour(r.status);
  out.push_back(' ');
  padLeft(out, std::to_string(r.status), 3);
  out.push_back(' ');
  if (colour) out += kReset;
  out += "| ";

  padLeft(out, LatencyText(r.latency), 13);
  out += " | ";
  padLeft(out, r.clientIp, 15);
  out += " |";

  if (colour) out += MethodColour(r.method);
  out.push_back(' ');
  padRight(out, r.method, 7);
  out.push_back(' ');
  if (colour) out += kReset;
  out.push_back(' ');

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
      char label[32];
      const int n = std::snprintf(label, sizeof label, "Error #%02d: ", number);
      out.append(label, n > 0 ? static_cast<std::size_t>(n) : 0);
      out += error;
      out.push_back('\n');
    }
  }
}

namespace {

// Kept out of the hook's coroutine so that its frame, alive while a handler waits,
// stays small.
void writeAccessLine(const Context& ctx, std::chrono::steady_clock::time_point start, bool colour,
                     int fd) {
  AccessRecord record;
  record.latency = std::chrono::steady_clock::now() - start;
  record.when = localNow();
  record.status = ctx.Status();
  record.clientIp = ctx.ClientIP();
  record.method = ctx.Method();
  record.path = ctx.Path();
  record.rawQuery = ctx.RawQuery();
  record.errors = &ctx.Errors();
  thread_local std::string line;
  line.clear();
  AppendAccessLine(line, record, colour);
  writeAll(fd, line);
}

}  // namespace

Hook AccessLog(bool colour, int fd) {
  return [colour, fd](Context& ctx) -> boost::asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    co_await ctx.Next();
    // The line goes out once the reply has been written, so that a reply that could
    // not be sent shows as an error line under it.
    ctx.AfterReply([start, colour, fd](const Context& sent) {
      writeAccessLine(sent, start, colour, fd);
    });
  };
}

Hook AccessLog() {
  return AccessLog(AccessLogColour(::isatty(STDOUT_FILENO) == 1, std::getenv("TERM")),
                   STDOUT_FILENO);
}

}  // namespace liftpass::http
