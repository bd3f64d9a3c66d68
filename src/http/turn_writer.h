// Text gathered during one turn of the event loop and written to a descriptor in one write at its
// end.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "log/line_output.h"

namespace liftpass::http {

// Many requests finish in one turn of a busy loop; each used to cost a write of its
// own. Texts appended during a turn are written together in one write once the
// handlers already queued have run: the flush is a handler posted behind them, and
// while it is queued the loop polls without blocking, so nothing waits in here while
// the loop sleeps. Only the loop's own thread may use it.
class TurnWriter : public std::enable_shared_from_this<TurnWriter> {
 public:
  // Lines that cannot be written whole count into `lost`, when given.
  explicit TurnWriter(int fd, std::atomic<std::uint64_t>* lost = nullptr);
  TurnWriter(const TurnWriter&) = delete;
  TurnWriter& operator=(const TurnWriter&) = delete;

  // Where this turn's texts go: append whole texts only, then call Added.
  std::string& Pending() { return pending_; }
  // Schedules the write on `loop` unless one is scheduled already.
  void Added(const boost::asio::any_io_executor& loop);
  // Writes everything pending, in one write unless the descriptor takes it in
  // parts (then the rest follows at once). What the descriptor refuses is dropped
  // line by line (log::LineOutput: no line is left cut in a file) and counted.
  void Flush();

 private:
  std::shared_ptr<log::LineOutput> out_;
  std::atomic<std::uint64_t>* lost_;
  std::string pending_;
  bool scheduled_ = false;
};

}  // namespace liftpass::http
