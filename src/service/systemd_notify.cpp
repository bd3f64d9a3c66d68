// Telling systemd how the service is: the datagram protocol of NOTIFY_SOCKET.
#include "service/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/write_all.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

// A decimal environment value, or 0 when it is unset or not a plain positive number.
unsigned long long decimalEnv(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  const std::string_view view(text);
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc() || end != view.data() + view.size()) return 0;
  return value;
}

base::Error notifyError(const std::string& socket, std::string_view what, int code) {
  return base::Error::IO("systemd notify " + socket + ": " + std::string(what) + ": " +
                   std::strerror(code));
}

void report(const base::Error& err) { base::WriteAll(STDERR_FILENO, err.Text() + "\n"); }

asio::awaitable<void> feedWatchdog(SystemdNotifySettings settings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // systemd's advice: ping at half the interval, so one late turn is not yet a miss.
  const auto period = std::max(settings.watchdog / 2, std::chrono::microseconds(1000));
  bool failing = false;
  for (;;) {
    const base::Error err = SendSystemdNotify(settings.socket, "WATCHDOG=1");
    // Once per run of failures, so a socket that is gone does not flood the journal.
    if (err && !failing) report(err);
    failing = static_cast<bool>(err);
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

SystemdNotifySettings SystemdNotifyFromEnvironment() {
  SystemdNotifySettings settings;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) settings.socket = socket;
  if (settings.socket.empty()) return settings;
  // A watchdog meant for another process (the variables were inherited) is not ours.
  const unsigned long long pid = decimalEnv("WATCHDOG_PID");
  if (std::getenv("WATCHDOG_PID") != nullptr && pid != static_cast<unsigned long long>(getpid())) {
    return settings;
  }
  settings.watchdog = std::chrono::microseconds(decimalEnv("WATCHDOG_USEC"));
  return settings;
}

base::Error SendSystemdNotify(const std::string& socket, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (socket.size() >= sizeof address.sun_path || socket.size() < 2) {
    return base::Error::InvalidArgument("systemd notify " + socket + ": unusable socket name");
  }
  if (socket[0] == '@') {
    // An abstract name: a leading NUL, and the length says where it ends.
    std::memcpy(address.sun_path + 1, socket.data() + 1, socket.size() - 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  } else if (socket[0] == '/') {
    std::memcpy(address.sun_path, socket.data(), socket.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + 1);
  } else {
    return base::Error::InvalidArgument("systemd notify " + socket + ": unusable socket name");
  }

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return notifyError(socket, "socket", errno);
  // One socket per message, as systemd's own client does: nothing stays open between
  // the pings, and a socket that systemd re-creates is found again.
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  const int code = errno;
  ::close(fd);
  if (sent < 0) return notifyError(socket, "sendto", code);
  return {};
}

void AnnounceServing(asio::io_context& ioc, const SystemdNotifySettings& settings) {
  if (settings.socket.empty()) return;
  // Ready first: the loop runs on another thread and would otherwise ping before it.
  if (base::Error err = SendSystemdNotify(settings.socket, "READY=1")) report(err);
  if (settings.watchdog.count() > 0) asio::co_spawn(ioc, feedWatchdog(settings), asio::detached);
}

}  // namespace liftpass::service
