// Watching a connection's client while a handler runs.
#include "http/client_watch.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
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
  watch->stop.Take();
}

void ConnectionWatch::arm(std::shared_ptr<Watch> watch) {
  boost::asio::cancellation_slot slot = watch->stop.Slot();
  socket_.async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      boost::asio::bind_cancellation_slot(slot, [this, watch](boost::system::error_code ec) {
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
      }));
}

}  // namespace liftpass::http
