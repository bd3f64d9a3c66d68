// Waiting for libpq's socket through the event loop.
#include "db/socket_wait.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace liftpass::db {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using Wait = asio::posix::descriptor_base::wait_type;

namespace {

// Watches a descriptor it does not own: hands it back instead of closing it.
class Borrowed {
 public:
  explicit Borrowed(const asio::any_io_executor& ex) : desc_(ex) {}
  // The check matters because assign may have failed and left nothing to hand back. release() also
  // cancels a wait still pending on the descriptor.
  ~Borrowed() {
    if (desc_.is_open()) desc_.release();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  asio::posix::stream_descriptor& operator*() { return desc_; }

 private:
  asio::posix::stream_descriptor desc_;
};

}  // namespace

Deadline DeadlineAfter(std::int64_t seconds) {
  if (seconds <= 0) return kNoDeadline;
  // The cap of 2^31 seconds is about 68 years, while a 64-bit count of nanoseconds holds about
  // 292.
  return std::chrono::steady_clock::now() +
         std::chrono::seconds(std::min<std::int64_t>(seconds, std::int64_t{1} << 31));
}

asio::awaitable<bool> WaitSocket(int fd, Readiness what, Deadline deadline) {
  const auto ex = co_await asio::this_coro::executor;
  Borrowed borrowed(ex);
  asio::posix::stream_descriptor& desc = *borrowed;
  boost::system::error_code ec;
  desc.assign(fd, ec);
  // After a failed assign the descriptor is not open here, so the destructor leaves fd alone.
  if (ec) co_return true;

  // For kReadOrWrite this value goes unused: those branches start both waits themselves.
  const Wait single = what == Readiness::kWrite ? Wait::wait_write : Wait::wait_read;
  if (deadline == kNoDeadline) {
    if (what != Readiness::kReadOrWrite) {
      // as_tuple turns a wait's error into a value instead of an exception; it is dropped, so a
      // failed wait also counts as ready.
      co_await desc.async_wait(single, asio::as_tuple(asio::use_awaitable));
    } else {
      // wait_for_one cancels the other wait once one ends, and the group completes only when both
      // have finished, so no wait is left when the descriptor is released.
      co_await make_parallel_group(desc.async_wait(Wait::wait_read, asio::deferred),
                                   desc.async_wait(Wait::wait_write, asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
    }
    co_return true;
  }

  // The timer takes a point in time, not a length, so successive waits can share one deadline; one
  // already past fires at once.
  asio::steady_timer timer(ex, deadline);
  if (what != Readiness::kReadOrWrite) {
    const auto result = co_await make_parallel_group(desc.async_wait(single, asio::deferred),
                                                     timer.async_wait(asio::deferred))
                            .async_wait(wait_for_one(), asio::use_awaitable);
    // The first element is the completion order, by position in the group: 0 is the socket, 1 the
    // timer.
    co_return std::get<0>(result)[0] == 0;
  }
  const auto result =
      co_await make_parallel_group(desc.async_wait(Wait::wait_read, asio::deferred),
                                   desc.async_wait(Wait::wait_write, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  // Here 0 is the read wait, 1 the write wait and 2 the timer.
  co_return std::get<0>(result)[0] != 2;
}

}  // namespace liftpass::db
