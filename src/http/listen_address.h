#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace liftpass::http {

// A "host:port" text taken apart.
struct HostPort {
  std::string host;  // without brackets; "" for every interface
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". The error names the address and the
// fault, e.g. "address 127.0.0.1: missing port in address".
Error SplitHostPort(std::string_view address, HostPort& out);

// An endpoint as listening errors show it: "127.0.0.1:7000", "[::1]:7000", or ":7000"
// for the unspecified address.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// Opens `acceptor` listening on `listenAddr` as configured: an empty host means every
// interface (IPv6 and IPv4 together where possible), an empty address means every
// interface on port 80, port 0 any free port. The error names the operation, address
// and reason: "listen tcp 127.0.0.1:7000: bind: address already in use".
Error Listen(boost::asio::io_context& ioc, std::string_view listenAddr,
             boost::asio::ip::tcp::acceptor& acceptor);

// The system's reason for `code` as listening errors show it (lower-case start).
std::string ReasonText(const boost::system::error_code& code);

}  // namespace liftpass::http
