#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/engine.h"

namespace liftpass::http {

// Serves one accepted connection: its requests one after another, each read whole
// (a body is dropped), answered through `engine` and sent with one write. Keeps the
// connection as HTTP/1.0 and 1.1 say; a malformed request gets 400 and one whose
// header passes the size limit 431, and the connection is closed.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Engine> engine);

}  // namespace liftpass::http
