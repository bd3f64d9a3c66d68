// Watching a connection's client while a handler runs, for Context::OnClientGone.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "base/way_out.h"
#include "http/engine.h"

namespace liftpass::http {

// One per connection, living in its frame. While a handler runs, a read wait on the
// socket tells a close or reset (end of stream, or an error, seen with a peek: nothing
// is taken from the socket). Bytes of a next request end the watch and stay in the
// socket for it, and from then on the connection is not watched again (Pipelined): a
// client that sends its next request before it has the reply wants that reply, and
// its end of stream after the requests is a half-close, not a departure.
class ConnectionWatch final : public ClientWatch {
 public:
  explicit ConnectionWatch(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;
  ~ConnectionWatch() override { Stop(); }

  void Start(std::function<void()> gone) override;
  // Ends the watch of the request in progress; `gone` is not called after this. Call
  // before the connection touches the socket again.
  void Stop();
  // Notes that a request's bytes came before the previous reply went out.
  void SetPipelined() { pipelined_ = true; }
  bool Pipelined() const { return pipelined_; }

 private:
  // What a wait in flight shares with its completion, which may come after the
  // connection is gone; it touches the socket and the watch only while `stop` is not
  // taken, which a completion queued before the stop reads too.
  struct Watch {
    std::function<void()> gone;
    base::WayOut stop;
  };
  void arm(std::shared_ptr<Watch> watch);

  boost::asio::ip::tcp::socket& socket_;
  std::shared_ptr<Watch> watch_;
  bool pipelined_ = false;
};

}  // namespace liftpass::http
