// Whole lines to a descriptor: each line goes in whole or not at all, and losses are told.
#include "log/line_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/reason_text.h"
#include "base/write_all.h"
#include "log/process_log.h"
#include "notice/catalogue.h"
#include "notice/standard_error.h"

namespace liftpass::log {

namespace {

// Takes the last `cut` bytes written to `fd` back out of the file. Only a regular
// file that ends where this process's write left it: had something else written to
// it since, or had log rotation truncated it (copytruncate), the bytes at its end would
// not be ours to remove.
//
// A rotation may still empty the file between that check and the cut, and a cut past
// the file's end would grow it back with NUL bytes. So the byte before the cut is read
// before and after it: the file was emptied in between when it reads differently after
// (a NUL from the regrown file), and is then emptied again, as the rotation left it.
// A file that already holds a NUL there gives no such sign, and is not cut; nor is one
// that cannot be read.
bool takeBack(int fd, std::size_t cut) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  const off_t start = end - static_cast<off_t>(cut);
  if (end < 0 || end != st.st_size || start < 0) return false;
  off_t next = start;
  if (start > 0) {
    // The log file and a shell's "> file" are open for writing only: read through a
    // descriptor of the same file opened for reading.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    int reader = fd;
    if ((flags & O_ACCMODE) == O_WRONLY) {
      reader = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (reader < 0) return false;
    }
    char before = 0;
    char after = 0;
    bool cutDone = false;
    if (::pread(reader, &before, 1, start - 1) == 1 && before != '\0' &&
        ::ftruncate(fd, start) == 0) {
      cutDone = true;
      if (::pread(reader, &after, 1, start - 1) == 1 && after != before) {
        // Truncating to zero can never grow a file, whatever happens meanwhile.
        cutDone = ::ftruncate(fd, 0) == 0;
        next = 0;
      }
    }
    if (reader != fd) ::close(reader);
    if (!cutDone) return false;
  } else if (::ftruncate(fd, 0) != 0) {
    return false;
  }
  // Without O_APPEND (a shell's "> file") the next write goes where the offset is.
  ::lseek(fd, next, SEEK_SET);
  return true;
}

std::string lineCount(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " line" : " lines");
}

}  // namespace

std::size_t LineOutput::Write(std::string_view lines) {
  if (lines.empty()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return write(lines);
}

std::size_t LineOutput::write(std::string_view lines) {
  if (midLine_) {
    // The descriptor ends in a line cut short that could not be taken back: end it
    // there, so that these lines start on lines of their own.
    ssize_t n;
    do {
      n = ::write(fd_, "\n", 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return lose(lines, 0, n < 0 ? errno : 0);
    midLine_ = false;
  }
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = ::write(fd_, lines.data() + written, lines.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lose(lines, written, n < 0 ? errno : 0);
    written += static_cast<std::size_t>(n);
  }
  if (failing_) {
    notice(liftpass::notice::Format(liftpass::notice::kLinesWrittenAgain.text,
                                    {where(), lineCount(lostSince_)}));
    failing_ = false;
    lostSince_ = 0;
  }
  return 0;
}

// `written` bytes of `lines` went in before the descriptor refused the rest.
std::size_t LineOutput::lose(std::string_view lines, std::size_t written, int error) {
  // The lines that went in whole end at the last line break written (npos + 1 is 0).
  const std::size_t whole = written == 0 ? 0 : lines.rfind('\n', written - 1) + 1;
  if (written > whole && !takeBack(fd_, written - whole)) midLine_ = true;
  const std::size_t lost =
      static_cast<std::size_t>(std::count(lines.begin() + static_cast<std::ptrdiff_t>(whole),
                                          lines.end(), '\n'));
  lostSince_ += lost;
  if (!failing_) {
    failing_ = true;
    const std::string failure = error != 0 ? base::SystemErrorText("write", where(), error)
                                           : "write " + where() + ": nothing written";
    notice(liftpass::notice::Format(liftpass::notice::kLinesLost.text, {failure}));
  }
  return lost;
}

// One line on standard error, headed like a process log line; not through the process
// log, whose own output may be what fails.
void LineOutput::notice(std::string_view text) const {
  if (fd_ == STDERR_FILENO) return;  // nowhere else to tell it
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  liftpass::notice::Tell(FormatLine(local, text));
}

// What the descriptor is, for the notices: "standard output", or the file's path.
std::string LineOutput::where() const {
  if (fd_ == STDOUT_FILENO) return "standard output";
  char path[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd_);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  if (n <= 0) return "descriptor " + std::to_string(fd_);
  return std::string(path, static_cast<std::size_t>(n));
}

std::shared_ptr<LineOutput> LinesTo(int fd) {
  // Never destroyed: detached threads may log until the process ends.
  static const auto* standardOutput =
      new std::shared_ptr<LineOutput>(std::make_shared<LineOutput>(STDOUT_FILENO));
  static const auto* standardError =
      new std::shared_ptr<LineOutput>(std::make_shared<LineOutput>(STDERR_FILENO));
  if (fd == STDOUT_FILENO) return *standardOutput;
  if (fd == STDERR_FILENO) return *standardError;
  return std::make_shared<LineOutput>(fd);
}

}  // namespace liftpass::log
