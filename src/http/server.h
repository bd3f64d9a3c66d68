// The server: listening on the configured address, the descriptor limit, and accepting connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/engine.h"

namespace liftpass::http {

// How a listener accepts.
struct ListenOptions {
  // Keep one descriptor in reserve and give it up to accept a connection when the
  // process has none left, so that this listener still answers when waiting
  // connections of another hold every other descriptor.
  bool reserveDescriptor = false;
};

// Binds `listenAddr` exactly as configured ("host:port"; empty host = every
// interface; IPv6 in brackets; "" = every interface, port 80; port 0 = any free port)
// and starts accepting on `ioc`, whose one thread then runs every connection. Returns
// the listening error, e.g. "listen tcp 127.0.0.1:7000: bind: address already in
// use". Temporary accept failures are logged and retried; `onFatal` is called if
// accepting later fails for good.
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
