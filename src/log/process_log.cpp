// The process log: composing messages, the line header, and the one locked output.
#include "log/process_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/reason_text.h"
#include "base/time_stamp.h"

namespace liftpass::log {

namespace {

// The one logger of the process. Built on first use so that lines logged from
// static initialisers elsewhere still find it.
struct Logger {
  std::mutex mu;
  std::unique_ptr<Writer> out = std::make_unique<FdWriter>(STDERR_FILENO);
  // The log file that a reopen replaces: -1 for none.
  int fileFd = -1;
  std::string filePath;
};

// Read by the metrics at scrape time.
std::atomic<std::uint64_t> writeFailures{0};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: background tasks log until _Exit
  return *instance;
}

}  // namespace

std::string ComposeSpaced(std::initializer_list<Operand> operands) {
  std::string out;
  bool first = true;
  for (const Operand& op : operands) {
    if (!first) out += ' ';
    out += op.text;
    first = false;
  }
  out += '\n';
  return out;
}

std::string ComposeFormatted(std::string_view format, std::initializer_list<Operand> operands) {
  std::string out;
  auto next = operands.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (verb != 's' && verb != 'd') {
      // Only %s and %d are in use; anything else is kept visible rather than guessed at.
      out += '%';
      out += verb;
      continue;
    }
    if (next == operands.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Operands arrive already turned into text: an error as its message, an integer in decimal.
    out += (next++)->text;
  }
  for (; next != operands.end(); ++next) {
    out += "%!(EXTRA ";
    out += next->text;
    out += ')';
  }
  return out;
}

std::string ComposeJoined(std::initializer_list<Operand> operands) {
  std::string out;
  const Operand* prev = nullptr;
  for (const Operand& op : operands) {
    if (prev != nullptr && !prev->isText && !op.isText) out += ' ';
    out += op.text;
    prev = &op;
  }
  return out;
}

std::string FormatLine(const std::tm& when, std::string_view message) {
  std::string line;
  line.reserve(20 + message.size() + 1);
  base::AppendTimeStamp(line, when, " ");
  line += ' ';
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void FdWriter::Write(std::string_view line) {
  // One write(2) normally carries the whole line. Logging never fails: a line that
  // could not be written is counted, and told of on standard error.
  if (const std::size_t lost = out_->Write(line)) writeFailures += lost;
}

std::uint64_t WriteFailures() { return writeFailures.load(std::memory_order_relaxed); }

void TeeWriter::Write(std::string_view line) {
  if (first_) first_->Write(line);
  if (second_) second_->Write(line);
}

void Write(std::string_view message) {
  // The time is taken before waiting for the lock: it is the moment of the call.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line = FormatLine(local, message);

  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.out) l.out->Write(line);
}

void SetOutput(std::unique_ptr<Writer> writer) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.out = std::move(writer);
}

}  // namespace liftpass::log

namespace liftpass::log {

int OpenLogFile(const std::string& path) {
  // A NUL byte cannot be part of a file name: the system would see only the name before
  // it and open another file.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void SetReopenableFile(int fd, std::string path) {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.fileFd = fd;
  l.filePath = std::move(path);
}

base::Error ReopenLogFile() {
  Logger& l = logger();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.fileFd < 0) return {};
  const int fresh = OpenLogFile(l.filePath);
  if (fresh < 0) return base::Error::New(base::SystemErrorText("open", l.filePath, errno));
  // dup3 swaps the file behind the number in one step: the writers keep their descriptor.
  const bool swapped = ::dup3(fresh, l.fileFd, O_CLOEXEC) >= 0;
  const int error = errno;
  ::close(fresh);
  if (!swapped) return base::Error::New(base::SystemErrorText("dup3", l.filePath, error));
  return {};
}

}  // namespace liftpass::log
