// One connection's loop: read a request, answer it through the engine, write the reply, repeat.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/engine.h"

namespace liftpass::http {

// Serves one accepted connection: its requests one after another, each read whole
// (a body is dropped), answered through `engine` and sent with one write. Keeps the
// connection as HTTP/1.0 and 1.1 say; a client that waits for "100 Continue" before
// sending a body gets it. A malformed request gets 400, one whose header passes the
// size limit 431, and the connection is closed; so it is after the reply to a
// request whose body is too large to drop.
boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<const Engine> engine);

}  // namespace liftpass::http
