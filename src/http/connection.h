// One connection's loop: read a request, answer it through the engine, write the reply, repeat.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "http/engine.h"
#include "http/server.h"
#include "http/timeout_queues.h"
#include "http/traffic_observer.h"

namespace liftpass::http {

struct Listener;

// A connection waiting for its next request, in its listener's list while it waits, so
// that a listener that closes can end it. Lives in the connection's frame.
class IdleLink {
 public:
  IdleLink(Listener& listener, boost::asio::ip::tcp::socket& socket)
      : listener_(listener), socket_(socket) {}
  ~IdleLink() { Leave(); }
  IdleLink(const IdleLink&) = delete;
  IdleLink& operator=(const IdleLink&) = delete;
  void Join();
  void Leave();

 private:
  friend struct Listener;
  Listener& listener_;
  boost::asio::ip::tcp::socket& socket_;
  IdleLink* prev_ = nullptr;
  IdleLink* next_ = nullptr;
  bool joined_ = false;
};

// What the connections of one listener share: its engine, its observer and its time-outs.
struct Listener {
  Listener(std::shared_ptr<const Engine> routes, const boost::asio::any_io_executor& loop,
           const ListenOptions& options)
      : engine(std::move(routes)),
        observer(options.observer),
        timeouts(loop, options.timeouts, options.liveTimeouts) {}
  std::shared_ptr<const Engine> engine;
  TrafficObserver* observer;  // nullptr for none
  TimeoutQueues timeouts;
  // Set once the listener stops accepting (a drain): every reply then ends its
  // connection (Connection: close), and no connection waits for another request.
  bool closing = false;
  IdleLink* idle = nullptr;

  // Marks the listener closing and ends the waits of the connections between requests.
  void Close() {
    closing = true;
    for (IdleLink* link = idle; link != nullptr; link = link->next_) {
      boost::system::error_code ignored;
      link->socket_.cancel(ignored);
    }
  }
};

inline void IdleLink::Join() {
  if (joined_) return;
  joined_ = true;
  next_ = listener_.idle;
  if (next_ != nullptr) next_->prev_ = this;
  listener_.idle = this;
}

inline void IdleLink::Leave() {
  if (!joined_) return;
  joined_ = false;
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    listener_.idle = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
}

// Whether a connection stays open after a reply as the client asks, or closes.
enum class Persistence : std::uint8_t { kAsAsked, kCloseAfterReply };

// Serves one accepted connection: its requests one after another, each read whole
// (a body is dropped), answered through the listener's engine and sent with one
// write. Keeps the connection as HTTP/1.0 and 1.1 say; a client that waits for "100
// Continue" before sending a body gets it. A malformed request gets 400, one whose
// header passes the size limit 431, and the connection is closed; so it is after the
// reply to a request whose body is too large to drop or, in HTTP/1.0, comes with a
// Transfer-Encoding. A connection that waits longer than the listener's time-outs
// allow is closed without a reply. With kCloseAfterReply the first reply ends it.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<Listener> listener,
                                             Persistence persistence = Persistence::kAsAsked);

}  // namespace liftpass::http
