// The server: listening on the configured address, the descriptor limit, and accepting connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/way_out.h"
#include "http/engine.h"

namespace liftpass::http {

// How long a connection may take, phase by phase, before it is closed without a
// reply; zero means no limit. Nothing limits a request in its handler (a floor
// query waiting at the gate) or the writing of a reply.
struct Timeouts {
  // From the first byte of a request, or from the end of the previous reply when
  // its bytes came earlier, to the end of its head.
  std::chrono::seconds header{0};
  // Waiting for the first byte of a request: on a new connection, or on a kept one
  // after its reply.
  std::chrono::seconds idle{0};
  // From the end of a head that announces a body to the end of the body.
  std::chrono::seconds body{0};
};

// Where a connection stood when a time-out closed it: reading a request's head,
// waiting for a request between requests (or for the first), or reading a body.
enum class TimeoutPhase : std::uint8_t { kHeader, kIdle, kBody };

class TrafficObserver;

// How a listener accepts.
struct ListenOptions {
  // Keep one descriptor in reserve and give it up to accept a connection when the
  // process has none left, so that this listener still answers when waiting
  // connections of another hold every other descriptor.
  bool reserveDescriptor = false;
  // None by default.
  Timeouts timeouts;
  // When set, the time-outs are read here instead, each time a connection begins a phase,
  // so that a change takes effect for the next wait; must outlive the listener.
  const Timeouts* liveTimeouts = nullptr;
  // Told of every connection and reply of this listener (http/traffic_observer.h); must
  // outlive them. None by default.
  TrafficObserver* observer = nullptr;
  // A listening TCP socket handed over by whoever started the process (systemd's socket
  // activation), served instead of binding `listenAddr`, which its bound address must
  // match; its name for errors. -1: bind as configured.
  int passedSocket = -1;
  std::string passedName;
  // Taken on the loop, stops accepting for good and closes the listener's descriptor,
  // whatever the accept loop was doing (a connection accepted in the same turn is still
  // answered, and closed after its reply). A passed socket stays open in whoever passed
  // it, with the connections queued on it for the next process; a bound one is gone,
  // and its queue with it.
  std::shared_ptr<base::WayOut> stopAccepting;
};

// Binds `listenAddr` exactly as configured ("host:port"; empty host = every
// interface; IPv6 in brackets; "" = every interface, port 80; port 0 = any free port)
// and starts accepting on `ioc`, whose one thread then runs every connection. Returns
// the listening error, e.g. "listen tcp 127.0.0.1:7000: bind: address already in
// use", or for a passed socket bound elsewhere "listen tcp 127.0.0.1:7000: the socket
// passed in as main is bound to 127.0.0.1:7001". Temporary accept failures are logged and retried;
// `onFatal` is called if accepting later fails for good.
base::Error Serve(boost::asio::io_context& ioc, const std::string& listenAddr,
                  std::shared_ptr<const Engine> engine, std::function<void(base::Error)> onFatal);

// As above, and reports the port actually bound in `boundPort`.
base::Error Serve(boost::asio::io_context& ioc, const std::string& listenAddr,
                  std::shared_ptr<const Engine> engine, std::function<void(base::Error)> onFatal,
                  unsigned short& boundPort, ListenOptions options = {});

// As the first, accepting as `options` say.
base::Error Serve(boost::asio::io_context& ioc, const std::string& listenAddr,
                  std::shared_ptr<const Engine> engine, std::function<void(base::Error)> onFatal,
                  ListenOptions options);

// Raises the soft limit on open files to the hard limit, so that many waiting
// connections do not run out of descriptors. Failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace liftpass::http
