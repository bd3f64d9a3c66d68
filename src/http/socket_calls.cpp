// The connection's reads and writes, made as direct system calls.
#include "http/socket_calls.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace liftpass::http {

std::size_t ReceiveSome(int fd, char* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    const long n = ::syscall(SYS_recvfrom, fd, data, size, 0, nullptr, nullptr);
    if (n > 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    // Zero means the peer finished sending only if `size` is above zero: a read into an empty
    // buffer also returns 0 and would be reported as eof.
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t SendSome(int fd, const iovec* parts, std::size_t count,
                     boost::system::error_code& ec) {
  msghdr message{};
  // msghdr is shared with receiving, so its field is not const; sending only reads the array.
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  for (;;) {
    const long n = ::syscall(SYS_sendmsg, fd, &message, MSG_NOSIGNAL);
    // May be short: if parts of 4 and 6 bytes return 7, the caller must resume 3 bytes into the
    // second.
    if (n >= 0) {
      ec.clear();
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace liftpass::http
