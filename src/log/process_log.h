// The process log: every log line of the program passes through here.
#pragma once

// A line is "YYYY/MM/DD HH:MM:SS " (local time) + message + "\n" (the newline is
// added only when the message does not already end with one), written with one
// write per destination under one lock.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "log/line_output.h"

namespace liftpass::log {

// One operand of a log call: a text, an integer or an error value.
struct Operand {
  Operand(std::string_view s) : text(s), isText(true) {}
  Operand(const char* s) : text(s), isText(true) {}
  Operand(const std::string& s) : text(s), isText(true) {}
  Operand(int v) : text(std::to_string(v)), isText(false) {}
  Operand(long v) : text(std::to_string(v)), isText(false) {}
  Operand(long long v) : text(std::to_string(v)), isText(false) {}
  Operand(unsigned long v) : text(std::to_string(v)), isText(false) {}
  Operand(const base::Error& e) : text(e.Text()), isText(false) {}
  std::string text;
  bool isText;
};

// Spaced style: operands separated by one blank, newline appended.
std::string ComposeSpaced(std::initializer_list<Operand> operands);
// Formatted style: "%s" inserts a text, "%d" an integer; nothing else added.
std::string ComposeFormatted(std::string_view format, std::initializer_list<Operand> operands);
// Joined style: concatenated; a blank only between two adjacent non-text operands.
std::string ComposeJoined(std::initializer_list<Operand> operands);
// The whole line for a message logged at `when` (local time already applied).
std::string FormatLine(const std::tm& when, std::string_view message);

// A destination of log lines. Write failures are swallowed by the writer.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes each line with one write(2) to a file descriptor it does not own, whole or
// not at all as far as the program can tell (see LineOutput: a short write is
// completed, a cut line taken back, losses told once on standard error). Lines it
// cannot write whole count into WriteFailures().
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : out_(LinesTo(fd)) {}
  void Write(std::string_view line) override;

 private:
  std::shared_ptr<LineOutput> out_;
};

// Standard output first, the log file second. The file receives every line even
// when standard output refuses it: losing the console must not cost the records.
class TeeWriter : public Writer {
 public:
  TeeWriter(std::unique_ptr<Writer> first, std::unique_ptr<Writer> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void Write(std::string_view line) override;

 private:
  std::unique_ptr<Writer> first_;
  std::unique_ptr<Writer> second_;
};

// Writes one line with the current local time. Thread-safe.
void Write(std::string_view message);
// Process log lines not written whole since the process started, once for each
// destination that missed one (under `start`: standard output and the log file).
std::uint64_t WriteFailures();
// Replaces the destination (standard error at start). Thread-safe.
void SetOutput(std::unique_ptr<Writer> writer);

// Opens the log file at `path` for appending, creating it with mode 0644: the descriptor,
// or -1 with errno set.
int OpenLogFile(const std::string& path);
// Names the log file that ReopenLogFile opens again: descriptor `fd`, a writer of the
// output, opened from `path`.
void SetReopenableFile(int fd, std::string path);
// Opens the log file's path again and puts the new file in the place of the old one, under
// the same descriptor number, so that after a rotation has renamed the file the next line
// goes to a new file at the path. Under the lock that lines are written with: every line is
// whole in one of the two files. Fails with the system's text (the old file then stays in
// use); without a file named, does nothing. Thread-safe.
base::Error ReopenLogFile();

template <class... A>
void Println(A&&... operands) {
  Write(ComposeSpaced({Operand(operands)...}));
}
template <class... A>
void Printf(std::string_view format, A&&... operands) {
  Write(ComposeFormatted(format, {Operand(operands)...}));
}
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, A&&... operands) {
  Write(ComposeFormatted(format, {Operand(operands)...}));
  std::_Exit(1);
}
template <class... A>
[[noreturn]] void Fatal(A&&... operands) {
  Write(ComposeJoined({Operand(operands)...}));
  std::_Exit(1);
}

}  // namespace liftpass::log
