// The connection's reads and writes, made as direct system calls.
#pragma once

#include <sys/uio.h>

#include <boost/system/error_code.hpp>
#include <cstddef>

namespace liftpass::http {

// glibc's recv and sendmsg are cancellation points: once a process has a second
// thread, each call switches asynchronous cancellation on and off around the system
// call, two atomic operations that cost more than the rest of the wrapper. This
// program never cancels a thread, so the per-request reads and writes go to the
// kernel directly. Both retry on EINTR; "would block" comes back as an error.

// Reads up to `size` bytes of what the socket holds. Returns the count, 0 at the end
// of the stream (with asio::error::eof set), or 0 with the failure set.
std::size_t ReceiveSome(int fd, char* data, std::size_t size, boost::system::error_code& ec);

// Sends what the socket takes from `count` buffers, without raising SIGPIPE. Returns
// the bytes taken, or 0 with the failure set.
std::size_t SendSome(int fd, const iovec* parts, std::size_t count,
                     boost::system::error_code& ec);

}  // namespace liftpass::http
