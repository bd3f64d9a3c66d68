// Recovery from a failing handler: the report on standard error and the 500 reply.
#include "http/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "base/time_stamp.h"
#include "base/write_all.h"
#include "base/throw_site.h"
#include "notice/catalogue.h"
#include "notice/standard_error.h"

namespace liftpass::http {

namespace {

// The descriptor that stands for notice::Tell, where reports go outside tests.
constexpr int kTell = -1;

// One line per frame: "binary(function+offset) [address]", the function demangled.
std::string describeFrames(void* const* frames, int count) {
  std::string trace;
  const std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                             &std::free);
  for (int i = 0; i < count; ++i) {
    if (!symbols) {
      char address[32];
      std::snprintf(address, sizeof address, "%p", frames[i]);
      trace += address;
      trace += '\n';
      continue;
    }
    std::string_view line = symbols.get()[i];
    const std::size_t open = line.find('(');
    const std::size_t plus = line.find('+', open);
    if (open != std::string_view::npos && plus != std::string_view::npos && plus > open + 1) {
      const std::string mangled(line.substr(open + 1, plus - open - 1));
      int status = 0;
      const std::unique_ptr<char, decltype(&std::free)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
      if (status == 0 && name) {
        trace += line.substr(0, open + 1);
        trace += name.get();
        trace += line.substr(plus);
        trace += '\n';
        continue;
      }
    }
    trace += line;
    trace += '\n';
  }
  return trace;
}

// The trace for a failure whose exception object is `raised` (null when unknown).
std::string failureTrace(const void* raised) {
  const base::ThrowSite& thrown = base::LastThrow();
  if (raised != nullptr && raised == thrown.object && thrown.depth > 1) {
    // Frame 0 is the throw hook itself.
    return "raised at:\n" + describeFrames(thrown.frames + 1, thrown.depth - 1);
  }
  void* frames[base::kMaxThrowFrames];
  const int depth = ::backtrace(frames, base::kMaxThrowFrames);
  return "caught at:\n" + describeFrames(frames, depth);
}

// The report: two line breaks, ESC[31m, "[Recovery] " with the date and time, the
// failure's text, the stack trace, ESC[0m and a line break.
std::string formatReport(const std::tm& when, std::string_view failure,
                         std::string_view stackTrace) {
  std::string stamp;
  base::AppendTimeStamp(stamp, when, " - ");
  std::string report = "\n\n\x1b[31m" + notice::Format(notice::kRecovered.text, {stamp}) + "\n";
  report += failure;
  report += "\n";
  report += stackTrace;
  report += "\x1b[0m\n";
  return report;
}

// Reports the failure and turns the reply into a 500 unless one was already given.
void recover(Context& ctx, const std::exception_ptr& failure, int fd) {
  std::string text;
  const void* raised = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
    raised = dynamic_cast<const void*>(&e);
  } catch (...) {
    text = "unknown exception";
  }
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  localtime_r(&now, &when);
  const std::string report = formatReport(when, text, failureTrace(raised));
  if (fd == kTell) {
    notice::Tell(report);
  } else {
    base::WriteAll(fd, report);
  }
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

Hook Recovery() { return Recovery(kTell); }

}  // namespace liftpass::http
