// The server: listening on the configured address, the descriptor limit, and accepting connections.
#include "http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <tuple>

#include "base/host_lookup.h"
#include "base/reason_text.h"
#include "http/access_log.h"
#include "http/connection.h"
#include "log/process_log.h"
#include "notice/catalogue.h"

namespace liftpass::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// --- listening ----------------------------------------------------------------------

base::Error addressError(std::string_view address, std::string_view fault) {
  return base::Error::New("address " + std::string(address) + ": " + std::string(fault));
}

// The kernel's accept queue bound, as large as it allows.
int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = 0;
  if (in >> value && value > 0) return value > 65535 ? 65535 : value;
  return asio::socket_base::max_listen_connections;
}

base::Error resolvePort(std::string_view port, unsigned short& out) {
  if (port.empty()) {
    out = 0;
    return {};
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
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
  if (getservbyname_r(name.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    out = ntohs(static_cast<unsigned short>(found->s_port));
    return {};
  }
  return base::Error::New("lookup tcp/" + name + ": unknown port");
}

base::Error resolveHost(std::string_view host, asio::ip::address& out) {
  boost::system::error_code ec;
  // A literal may carry an IPv6 zone ("fe80::1%eth0"), which make_address accepts.
  out = asio::ip::make_address(std::string(host), ec);
  if (!ec) return {};
  const std::string name(host);
  std::vector<base::HostAddress> found;
  if (base::LookupHost(name, false, found) != 0)
    return base::Error::New("lookup " + name + ": no such host");
  // Prefer the first IPv4 address, as a name like "localhost" is usually meant.
  const base::HostAddress* chosen = nullptr;
  for (const base::HostAddress& a : found) {
    if (!a.v6) {
      chosen = &a;
      break;
    }
    if (chosen == nullptr) chosen = &a;
  }
  if (chosen == nullptr) return base::Error::New("lookup " + name + ": no suitable address");
  out = asio::ip::make_address(chosen->ip, ec);
  if (ec) return base::Error::New("lookup " + name + ": no suitable address");
  if (chosen->v6) {
    asio::ip::address_v6 v6 = out.to_v6();
    v6.scope_id(chosen->scopeId);
    out = v6;
  }
  return {};
}

// The system's reason for `code` as listening errors show it (lower-case start).
std::string reasonText(const boost::system::error_code& code) {
  return base::LowerFirst(code.message());
}

// A "host:port" text taken apart.
struct HostPort {
  std::string host;  // without brackets; "" for every interface
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". The error names the address and the
// fault, e.g. "address 127.0.0.1: missing port in address".
base::Error splitHostPort(std::string_view address, HostPort& out) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address, "missing port in address");
  std::string_view host;
  if (!address.empty() && address[0] == '[') {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return addressError(address, "missing ']' in address");
    if (close + 1 == address.size()) return addressError(address, "missing port in address");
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
  const std::string_view port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) {
    return addressError(
        address, "unexpected '" + std::string(1, port[port.find_first_of("[]")]) + "' in address");
  }
  out.host = std::string(host);
  out.port = std::string(port);
  return {};
}

// An endpoint as errors show it: "127.0.0.1:7000", "[::1]:7000"; listening errors
// write the unspecified address as nothing (":7000").
std::string endpointText(const tcp::endpoint& endpoint, bool blankUnspecified = true) {
  const asio::ip::address address = endpoint.address();
  if (blankUnspecified && address.is_unspecified()) return ":" + std::to_string(endpoint.port());
  return base::JoinHostPort(address.to_string(), address.is_v6(), endpoint.port());
}

// The endpoint `listenAddr` names as configured: an empty host means every interface
// (IPv6 and IPv4 together where possible: `dualStack`), an empty address means every
// interface on port 80, port 0 any free port.
base::Error configuredEndpoint(std::string_view listenAddr, tcp::endpoint& endpoint,
                               bool& dualStack) {
  // An empty address means every interface on the HTTP port.
  const std::string_view configured = listenAddr.empty() ? std::string_view(":80") : listenAddr;
  HostPort parts;
  if (base::Error err = splitHostPort(configured, parts))
    return base::Error::New("listen tcp: " + err.Text());
  unsigned short port = 0;
  if (base::Error err = resolvePort(parts.port, port))
    return base::Error::New("listen tcp: " + err.Text());
  dualStack = parts.host.empty();
  if (dualStack) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    return {};
  }
  asio::ip::address address;
  if (base::Error err = resolveHost(parts.host, address)) {
    return base::Error::New("listen tcp: " + err.Text());
  }
  endpoint = tcp::endpoint(address, port);
  return {};
}

// Opens `acceptor` listening on `listenAddr` as configured. The error names the
// operation, address and reason: "listen tcp 127.0.0.1:7000: bind: address already in use".
base::Error listen(asio::io_context& ioc, std::string_view listenAddr, tcp::acceptor& acceptor) {
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (base::Error err = configuredEndpoint(listenAddr, endpoint, dualStack)) return err;
  const unsigned short port = endpoint.port();

  tcp::acceptor candidate(ioc);
  boost::system::error_code ec;
  candidate.open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 interface then.
    endpoint = tcp::endpoint(tcp::v4(), port);
    dualStack = false;
    ec.clear();
    candidate.open(endpoint.protocol(), ec);
  }
  const std::string where = endpointText(endpoint);
  if (ec) return base::Error::New("listen tcp " + where + ": socket: " + reasonText(ec));
  candidate.set_option(asio::socket_base::reuse_address(true), ec);
  if (dualStack) candidate.set_option(asio::ip::v6_only(false), ec);
  ec.clear();
  candidate.bind(endpoint, ec);
  if (ec) return base::Error::New("listen tcp " + where + ": bind: " + reasonText(ec));
  candidate.listen(listenBacklog(), ec);
  if (ec) return base::Error::New("listen tcp " + where + ": listen: " + reasonText(ec));
  acceptor = std::move(candidate);
  return {};
}

// Takes `fd`, a listening socket passed in, into `acceptor` when its bound address is
// the one `listenAddr` names: the same address and port (any port for port 0; for every
// interface, the unspecified address of either family). Otherwise the error names both.
base::Error adopt(asio::io_context& ioc, std::string_view listenAddr, int fd,
                  const std::string& name, tcp::acceptor& acceptor) {
  tcp::endpoint wanted;
  bool anyInterface = false;
  if (base::Error err = configuredEndpoint(listenAddr, wanted, anyInterface)) return err;
  const std::string where =
      anyInterface ? ":" + std::to_string(wanted.port()) : endpointText(wanted);
  const std::string passed = "the socket passed in as " + (name.empty() ? "?" : name);
  tcp::endpoint bound;
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  int type = 0;
  int listening = 0;
  socklen_t intLength = sizeof type;
  if (::getsockname(fd, bound.data(), &length) != 0 ||
      (bound.data()->sa_family != AF_INET && bound.data()->sa_family != AF_INET6) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &intLength) != 0 || type != SOCK_STREAM) {
    return base::Error::New("listen tcp " + where + ": " + passed + " is not a TCP socket");
  }
  bound.resize(length);
  intLength = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &intLength) != 0 || !listening) {
    return base::Error::New("listen tcp " + where + ": " + passed + " is not listening");
  }
  const bool sameAddress =
      anyInterface ? bound.address().is_unspecified() : bound.address() == wanted.address();
  const bool samePort = wanted.port() == 0 || bound.port() == wanted.port();
  if (!sameAddress || !samePort) {
    return base::Error::New("listen tcp " + where + ": " + passed + " is bound to " +
                            endpointText(bound, false));
  }
  boost::system::error_code ec;
  acceptor = tcp::acceptor(ioc);
  acceptor.assign(bound.protocol(), fd, ec);
  if (ec) return base::Error::New("listen tcp " + where + ": " + passed + ": " + reasonText(ec));
  return {};
}

// --- accepting ----------------------------------------------------------------------

// Accept failures that pass: out of descriptors or memory, or a peer gone early.
bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// The listener's address as accept errors show it, the unspecified address included.
std::string listenerText(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return "?";
  return endpointText(local, false);
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

// One descriptor held open for the day the process runs out of them.
class DescriptorReserve {
 public:
  ~DescriptorReserve() { Release(); }
  // Takes the descriptor back if it is free; best effort.
  void Refill() {
    if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  // Gives it up; false when there was none to give.
  bool Release() {
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  int fd_ = -1;
};

// A connection of a listener that keeps a reserve. The moment its descriptor is
// closed, the reserve takes a number back, before anything else on the loop can run
// and take it (best effort: when none is free, the next shortage finds it empty). One
// accepted with the reserve's own number closes after its reply, so that the number
// serves the next probe too, not one client that keeps its connection.
asio::awaitable<void> serveOnReserve(tcp::socket socket, std::shared_ptr<Listener> listener,
                                     std::shared_ptr<DescriptorReserve> reserve, bool onReserve) {
  try {
    co_await ServeConnection(std::move(socket), std::move(listener),
                             onReserve ? Persistence::kCloseAfterReply : Persistence::kAsAsked);
  } catch (...) {
    reserve->Refill();
    throw;
  }
  reserve->Refill();
}

asio::awaitable<void> acceptLoop(tcp::acceptor acceptor, std::shared_ptr<Listener> listener,
                                 std::function<void(base::Error)> onFatal, ListenOptions options) {
  const std::string where = listenerText(acceptor);
  const auto executor = acceptor.get_executor();
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(executor);
  std::shared_ptr<DescriptorReserve> reserve;
  if (options.reserveDescriptor) {
    reserve = std::make_shared<DescriptorReserve>();
    reserve->Refill();
    // Asked without waiting once the reserve is given up (see below).
    boost::system::error_code ignored;
    acceptor.non_blocking(true, ignored);
  }
  // Only a stop cancels the waits for a connection and the pauses between them. A
  // wait's completion may already be queued when the stop comes, so the stop is read
  // after every one, whatever it says.
  const std::shared_ptr<base::WayOut> stop = options.stopAccepting;
  const asio::cancellation_slot stopSlot = stop ? stop->Slot() : asio::cancellation_slot();
  auto stoppable = [&stopSlot] {
    return asio::as_tuple(asio::bind_cancellation_slot(stopSlot, asio::use_awaitable));
  };
  auto stopped = [&stop] { return stop && stop->Taken(); };
  while (!stopped()) {
    auto [ec, socket] = co_await acceptor.async_accept(stoppable());
    if (ec == asio::error::operation_aborted) break;
    bool onReserve = false;
    if (ec && !stopped() && reserve && outOfDescriptors(ec) && reserve->Release()) {
      // The connection takes the reserve's number; everything runs on this one thread,
      // so nothing else can take it in between. Linux reports the shortage before it
      // looks for a waiting connection, so there may be none: then the number goes
      // back at once, before anything else can take it, and the listener waits for a
      // connection to come without trying to accept it.
      socket = acceptor.accept(ec);
      onReserve = !ec;
      if (ec) reserve->Refill();
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [waitEc] = co_await acceptor.async_wait(tcp::acceptor::wait_read, stoppable());
        if (waitEc == asio::error::operation_aborted) break;
        continue;
      }
    }
    if (ec && stopped()) break;
    if (ec) {
      const std::string failure = "accept tcp " + where + ": accept4: " + reasonText(ec);
      if (!temporaryAcceptError(ec)) {
        if (stop) stop->Unbind();  // the acceptor goes; a later stop finds nothing bound
        if (onFatal) onFatal(base::Error::New(failure));
        co_return;
      }
      delay = delay.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(delay * 2, 1s);
      log::Printf(notice::kAcceptFailed.text, failure, DurationText(delay));
      pause.expires_after(delay);
      auto [pauseEc] = co_await pause.async_wait(stoppable());
      if (pauseEc == asio::error::operation_aborted) break;
      continue;
    }
    delay = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (!reserve) {
      asio::co_spawn(executor, ServeConnection(std::move(socket), listener), asio::detached);
      continue;
    }
    asio::co_spawn(executor, serveOnReserve(std::move(socket), listener, reserve, onReserve),
                   asio::detached);
    reserve->Refill();
  }
  // Told to stop: the descriptor goes (one passed in stays open in whoever passed it,
  // with its queue); the connections end after their replies, those waiting for a
  // request at once, and the time-outs go on meanwhile. One accepted as the stop came
  // is answered like those, its connection closed after the reply.
  if (stop) stop->Unbind();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  listener->Close();
  asio::steady_timer never(executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The listener's coroutine owns what its connections share: it accepts, and beside
// that runs the listener's time-outs for as long as it accepts.
asio::awaitable<void> serveListener(tcp::acceptor acceptor, std::shared_ptr<const Engine> engine,
                                    std::function<void(base::Error)> onFatal,
                                    ListenOptions options) {
  const auto listener =
      std::make_shared<Listener>(std::move(engine), acceptor.get_executor(), options);
  if (!listener->timeouts.Any()) {
    co_await acceptLoop(std::move(acceptor), listener, std::move(onFatal), options);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (acceptLoop(std::move(acceptor), listener, std::move(onFatal), options) ||
            listener->timeouts.Run());
}

}  // namespace

base::Error Serve(asio::io_context& ioc, const std::string& listenAddr,
                  std::shared_ptr<const Engine> engine, std::function<void(base::Error)> onFatal,
                  unsigned short& boundPort, ListenOptions options) {
  tcp::acceptor acceptor(ioc);
  if (options.passedSocket >= 0) {
    if (base::Error err =
            adopt(ioc, listenAddr, options.passedSocket, options.passedName, acceptor)) {
      return err;
    }
  } else if (base::Error err = listen(ioc, listenAddr, acceptor)) {
    return err;
  }
  boost::system::error_code ec;
  boundPort = acceptor.local_endpoint(ec).port();
  asio::co_spawn(ioc,
                 serveListener(std::move(acceptor), std::move(engine), std::move(onFatal), options),
                 asio::detached);
  return {};
}

base::Error Serve(asio::io_context& ioc, const std::string& listenAddr,
                  std::shared_ptr<const Engine> engine, std::function<void(base::Error)> onFatal,
                  ListenOptions options) {
  unsigned short port = 0;
  return Serve(ioc, listenAddr, std::move(engine), std::move(onFatal), port, options);
}

base::Error Serve(asio::io_context& ioc, const std::string& listenAddr,
                  std::shared_ptr<const Engine> engine, std::function<void(base::Error)> onFatal) {
  unsigned short port = 0;
  return Serve(ioc, listenAddr, std::move(engine), std::move(onFatal), port);
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace liftpass::http
