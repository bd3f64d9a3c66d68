/*
 * Turns a configured listen address into a listening TCP socket. The text is split into host and
 * port, each part is resolved to a number, and the resulting endpoint is opened, bound and
 * listened on in that order. An empty host takes every interface, through one socket for IPv6 and
 * IPv4 where possible. Each step reports failure as an Error whose text is prefixed on the way up,
 * and the caller's acceptor is replaced only once listening has succeeded.
 */
#include "http/listen_address.h"

#include <netdb.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <charconv>
#include <fstream>

namespace liftpass::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

Error addressError(std::string_view address, std::string_view fault) {
  return Error::New("address " + std::string(address) + ": " + std::string(fault));
}

// The kernel's accept queue bound, as large as it allows.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = 0;
  // Caps the kernel's setting at 65535; if the file is unreadable or holds no positive number, the
  // library's constant serves instead.
  if (in >> value && value > 0) return value > 65535 ? 65535 : value;
  return asio::socket_base::max_listen_connections;
}

Error resolvePort(std::string_view port, unsigned short& out) {
  if (port.empty()) {
    // Port 0 lets the kernel pick a free port at bind.
    out = 0;
    return {};
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Only text that is a number to its end counts as one: "70000" is refused as out of range, while
  // "80x" goes on to the service lookup. So does a number too large for the type, as the
  // conversion reports an error.
  if (ec == std::errc() && end == port.data() + port.size()) {
    if (value > 65535) return addressError(port, "invalid port");
    out = static_cast<unsigned short>(value);
    return {};
  }
  // A service name such as "http".
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // A zero return alone does not mean a match: an unknown service can leave the result pointer
  // null.
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    // The services entry holds the port in network byte order.
    out = ntohs(static_cast<unsigned short>(found->s_port));
    return {};
  }
  return Error::New("lookup tcp/" + name + ": unknown port");
}

Error resolveHost(std::string_view host, asio::ip::address& out) {
  boost::system::error_code ec;
  // A literal may carry an IPv6 zone ("fe80::1%eth0"), which make_address accepts.
  out = asio::ip::make_address(std::string(host), ec);
  // A literal address needs no name lookup.
  if (!ec) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string name(host);
  if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    return Error::New("lookup " + name + ": no such host");
  }
  // Prefer the first IPv4 address, as a name like "localhost" is usually meant.
  const addrinfo* chosen = nullptr;
  // Stops at the first IPv4 entry; until one turns up, the first IPv6 entry is held as the
  // fallback.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
    if (chosen == nullptr && ai->ai_family == AF_INET6) chosen = ai;
  }
  if (chosen == nullptr) {
    freeaddrinfo(list);
    return Error::New("lookup " + name + ": no suitable address");
  }
  if (chosen->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(chosen->ai_addr);
    out = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr),
              bytes.begin());
    // Keeps the scope id, without which a link-local address does not say which interface it
    // belongs to.
    out = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
  }
  // The chosen entry lies inside this list, so it may be freed only after the address has been
  // copied out.
  freeaddrinfo(list);
  return {};
}

}  // namespace

std::string ReasonText(const boost::system::error_code& code) {
  std::string text = code.message();
  // Lowers the first letter so the reason reads on after a prefix such as "bind: "; the cast keeps
  // tolower's argument in its valid range.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Writes the result only after each check has passed, so a failed split leaves it unchanged.
Error SplitHostPort(std::string_view address, HostPort& out) {
  // The last colon separates the port, since a bracketed IPv6 host has colons of its own: in
  // "[::1]:80" it is at index 5, right after the bracket at 4, and the host is "::1".
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
    // The port's colon must directly follow the bracket. "[::1]:80:90" has one there that is not
    // the last, hence too many colons; "[::1]80" has none there, hence a missing port.
    if (close + 1 != colon) {
      if (address[close + 1] == ':') return addressError(address, "too many colons in address");
      return addressError(address, "missing port in address");
    }
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) {
      return addressError(address, "unexpected '[' in address");
    }
  } else {
    host = address.substr(0, colon);
    // An IPv6 host needs brackets: in "::1:80" nothing tells where the address ends.
    if (host.find(':') != std::string_view::npos) {
      return addressError(address, "too many colons in address");
    }
    if (host.find('[') != std::string_view::npos) {
      return addressError(address, "unexpected '[' in address");
    }
    if (host.find(']') != std::string_view::npos) {
      return addressError(address, "unexpected ']' in address");
    }
  }
  // May be empty, as in "localhost:", which later resolves to port 0.
  const std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return addressError(
        address, "unexpected '" + std::string(1, port[port.find_first_of("[]")]) + "' in address");
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return {};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  // Both the IPv4 and the IPv6 wildcard print as a bare port, such as ":80".
  if (address.is_unspecified()) return ":" + port;
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

Error Listen(asio::io_context& ioc, std::string_view listenAddr, tcp::acceptor& acceptor) {
  // An empty address means every interface on the HTTP port.
  const std::string_view configured = listenAddr.empty() ? std::string_view(":80") : listenAddr;
  HostPort parts;
  if (Error err = SplitHostPort(configured, parts)) return Error::New("listen tcp: " + err.Text());
  unsigned short port = 0;
  if (Error err = resolvePort(parts.port, port)) return Error::New("listen tcp: " + err.Text());

  tcp::endpoint endpoint;
  bool dualStack = false;
  if (parts.host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    dualStack = true;
  } else {
    asio::ip::address address;
    if (Error err = resolveHost(parts.host, address)) {
      return Error::New("listen tcp: " + err.Text());
    }
    endpoint = tcp::endpoint(address, port);
  }

  // A local acceptor closes its socket on each early return below.
  tcp::acceptor candidate(ioc);
  boost::system::error_code ec;
  candidate.open(endpoint.protocol(), ec);
  // An explicitly configured IPv6 address gets no such fallback and reports the error.
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    ec.clear();
    candidate.open(endpoint.protocol(), ec);
  }
  const std::string where = EndpointText(endpoint);
  if (ec) return Error::New("listen tcp " + where + ": socket: " + ReasonText(ec));
  // Has to be set before bind; it lets a restarted server take the port while old connections
  // linger in TIME_WAIT.
  candidate.set_option(asio::socket_base::reuse_address(true), ec);
  // Lets the IPv6 wildcard socket take IPv4 clients too, whatever the system default; it also has
  // to come before bind.
  if (dualStack) candidate.set_option(asio::ip::v6_only(false), ec);
  // An option that could not be set does not stop the listener; bind and listen decide.
  ec.clear();
  candidate.bind(endpoint, ec);
  if (ec) return Error::New("listen tcp " + where + ": bind: " + ReasonText(ec));
  candidate.listen(listenBacklog(), ec);
  if (ec) return Error::New("listen tcp " + where + ": listen: " + ReasonText(ec));
  acceptor = std::move(candidate);
  return {};
}

}  // namespace liftpass::http
