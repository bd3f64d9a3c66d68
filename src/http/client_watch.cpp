// Watching a connection's client while a handler runs.
#include "http/client_watch.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace liftpass::http {

void ConnectionWatch::Start(std::function<void()> gone) {
  if (pipelined_) return;
  if (watch_ && !watch_->stop.Taken()) {
    watch_->gone = std::move(gone);
    return;
  }
  watch_ = std::make_shared<Watch>();
  watch_->gone = std::move(gone);
  arm(watch_);
}

void ConnectionWatch::Stop() {
  if (!watch_) return;
  const std::shared_ptr<Watch> watch = std::move(watch_);
  watch->gone = nullptr;
  // The wait's completion, aborted or queued already, finds the stop and does nothing.
  // Woken by the socket's own cancel, not a bound slot: a slot's handler would cost every
  // watched connection an allocation, and nothing else waits on the socket meanwhile.
  const bool waiting = !watch->stop.Taken();
  watch->stop.Take();
  if (waiting) {
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

void ConnectionWatch::arm(std::shared_ptr<Watch> watch) {
  socket_.async_wait(
      boost::asio::ip::tcp::socket::wait_read, [this, watch](boost::system::error_code ec) {
        if (watch->stop.Taken() || ec) return;
        char byte;
        const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
          // A next request: left in the socket for the connection.
          pipelined_ = true;
          watch->stop.Take();
          return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          arm(watch);
          return;
        }
        // End of stream, or reset: the client has gone. Called last, as
        // it may run the rest of the request to its end.
        std::function<void()> gone = std::move(watch->gone);
        watch->stop.Take();
        if (gone) gone();
      });
}

}  // namespace liftpass::http
