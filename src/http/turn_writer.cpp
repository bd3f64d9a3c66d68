// Text gathered during one turn of the event loop and written to a descriptor in one write at its
// end.
#include "http/turn_writer.h"

#include <boost/asio/post.hpp>


namespace liftpass::http {

namespace {

// A batch that grew past this (a burst of long error lines) is given back after
// its write, so that a quiet loop holds no big buffer.
constexpr std::size_t kKeptCapacity = 64 * 1024;

}  // namespace

TurnWriter::TurnWriter(int fd, std::atomic<std::uint64_t>* lost)
    : out_(log::LinesTo(fd)), lost_(lost) {}

void TurnWriter::Added(const boost::asio::any_io_executor& loop) {
  if (scheduled_ || pending_.empty()) return;
  scheduled_ = true;
  boost::asio::post(loop, [self = shared_from_this()] { self->Flush(); });
}

void TurnWriter::Flush() {
  scheduled_ = false;
  if (pending_.empty()) return;
  const std::size_t lost = out_->Write(pending_);
  if (lost > 0 && lost_ != nullptr) *lost_ += lost;
  pending_.clear();
  if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
}

}  // namespace liftpass::http
