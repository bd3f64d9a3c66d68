#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/engine.h"

namespace liftpass::http {

// Binds `listenAddr` exactly as configured ("host:port"; empty host = every
// interface; IPv6 in brackets; "" = every interface, port 80; port 0 = any free port)
// and starts accepting on `ioc`, whose one thread then runs every connection. Returns
// the listening error, e.g. "listen tcp 127.0.0.1:7000: bind: address already in
// use". Temporary accept failures are logged and retried; `onFatal` is called if
// accepting later fails for good.
Error Serve(boost::asio::io_context& ioc, const std::string& listenAddr,
            std::shared_ptr<const Engine> engine, std::function<void(Error)> onFatal);

// As above, and reports the port actually bound in `boundPort`.
Error Serve(boost::asio::io_context& ioc, const std::string& listenAddr,
            std::shared_ptr<const Engine> engine, std::function<void(Error)> onFatal,
            unsigned short& boundPort);

}  // namespace liftpass::http
