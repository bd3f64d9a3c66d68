// Whole lines to a descriptor: each line goes in whole or not at all, and losses are told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace liftpass::log {

// Writes texts of whole lines (each ending in '\n') to a descriptor it does not own,
// so that a reader of the file finds only whole lines, even on a full disk:
//
// - a short write is followed by the rest, as long as the descriptor takes it;
// - when it stops taking it, the part of a line that went in is taken back: the file
//   is cut back to the end of the last whole line, provided it is a regular file that
//   nothing else has written to since (a rotation that empties the file during the
//   cut leaves it empty, never regrown with NUL bytes); otherwise the next line that
//   can be written starts with a line break of its own, so that it does not continue
//   the cut one;
// - the first loss after a time of success writes one notice on standard error, and
//   the first success after losses one more with the number of lines lost between.
//
// Thread-safe: the lines of one Write stay together.
class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Writes `lines`; returns how many of its lines did not go in whole (0 on success).
  std::size_t Write(std::string_view lines);

 private:
  std::size_t write(std::string_view lines);
  std::size_t lose(std::string_view lines, std::size_t written, int error);
  void notice(std::string_view text) const;
  std::string where() const;

  std::mutex mu_;
  int fd_;
  bool midLine_ = false;       // the descriptor's last bytes are a line cut short
  bool failing_ = false;       // lines have been lost since the last success
  std::uint64_t lostSince_ = 0;  // lines lost since the failures began
};

// The LineOutput of `fd`: for standard output and standard error one shared by every
// writer of the process (the process log and the access log both write standard
// output), for any other descriptor a new one.
std::shared_ptr<LineOutput> LinesTo(int fd);

}  // namespace liftpass::log
