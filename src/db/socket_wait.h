// Waiting for libpq's socket through the event loop (internal to db).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

namespace liftpass::db {

// What libpq waits for on its socket.
enum class Readiness { kRead, kWrite, kReadOrWrite };

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// `seconds` from now; capped so that the clock cannot overflow. 0 or less: none.
Deadline DeadlineAfter(std::int64_t seconds);

// Suspends the calling coroutine until the socket `fd` is ready as asked, or until
// `deadline`; true when the socket became ready, false when the deadline came first.
// The socket stays libpq's: it is watched for this one wait and handed back, never
// closed, so libpq may close or replace it between waits. A socket the event loop
// cannot watch counts as ready; libpq then meets its error itself.
boost::asio::awaitable<bool> WaitSocket(int fd, Readiness what, Deadline deadline = kNoDeadline);

}  // namespace liftpass::db
