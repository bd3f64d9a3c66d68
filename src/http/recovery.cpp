#include "http/recovery.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace liftpass::http {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string FormatRecoveryReport(const std::tm& when, std::string_view failure,
                                 std::string_view stackTrace) {
  char stamp[64];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d - %02d:%02d:%02d", when.tm_year + 1900,
                    when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string report = "\n\n\x1b[31m[Recovery] ";
  report.append(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  report += " panic recovered:\n";
  report += failure;
  report += "\n";
  report += stackTrace;
  report += "\x1b[0m\n";
  return report;
}

std::string CurrentStackTrace() {
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    if (symbols != nullptr) {
      trace += symbols[i];
    } else {
      char address[32];
      std::snprintf(address, sizeof address, "%p", frames[i]);
      trace += address;
    }
    trace += '\n';
  }
  std::free(symbols);
  return trace;
}

namespace {

// Reports the failure and turns the reply into a 500 unless one was already given.
void recover(Context& ctx, const std::exception_ptr& failure, int fd) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  localtime_r(&now, &when);
  writeAll(fd, FormatRecoveryReport(when, text, CurrentStackTrace()));
  if (!ctx.Written()) {
    ctx.SetStatus(500);
    ctx.WriteHeaderNow();
  }
  ctx.Abort();
}

}  // namespace

Hook Recovery(int fd) {
  return [fd](Context& ctx) -> boost::asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await ctx.Next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) recover(ctx, failure, fd);
  };
}

Hook Recovery() { return Recovery(STDERR_FILENO); }

}  // namespace liftpass::http
