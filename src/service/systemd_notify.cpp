// Telling systemd how the service is, through a notification socket of our own, and
// taking the sockets it passes and reading its watchdog settings with libsystemd's
// sd-daemon calls.
#include "service/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "notice/catalogue.h"
#include "notice/standard_error.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

// How long READY=1 waits for room in systemd's queue, and the pause between its tries.
constexpr std::chrono::milliseconds kReadyPatience{5000};
constexpr std::chrono::milliseconds kRetryPause{10};

asio::awaitable<void> feedWatchdog(std::shared_ptr<const SystemdNotifier> notifier,
                                   std::function<bool()> healthy) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // systemd's advice: ping at half the interval, so one late turn is not yet a miss.
  const auto period = std::max(std::min(notifier->Settings().watchdog, kMaxWatchdog) / 2,
                               std::chrono::microseconds(1000));
  bool failing = false;
  for (;;) {
    if (!healthy || healthy()) {
      const base::Error err = notifier->Send("WATCHDOG=1");
      // Once per run of failures, so a socket that is gone does not flood the journal.
      if (err && !failing) notifier->Report(err);
      failing = static_cast<bool>(err);
    }
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

SystemdNotifySettings SystemdNotifyFromEnvironment() {
  SystemdNotifySettings settings;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) settings.socket = socket;
  if (settings.socket.empty()) return settings;
  // Zero when WATCHDOG_PID names another process (the variables were inherited) or the
  // value is not a plain positive number.
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) {
    settings.watchdog = usec > static_cast<std::uint64_t>(kMaxWatchdog.count())
                            ? kMaxWatchdog
                            : std::chrono::microseconds(usec);
  }
  return settings;
}

SystemdNotifier::SystemdNotifier(SystemdNotifySettings settings) : settings_(std::move(settings)) {
  const std::string& name = settings_.socket;
  if (name.empty()) return;
  // A path, or an abstract name after '@' (its first byte becomes the NUL); as libsystemd
  // takes them: at least one byte after the first, and room for a path's final NUL.
  const bool abstract = name.front() == '@';
  const std::size_t room = sizeof(sockaddr_un::sun_path) - (abstract ? 0 : 1);
  if ((!abstract && name.front() != '/') || name.size() < 2 || name.size() > room) {
    unusable_ = base::Error::InvalidArgument("unusable socket name");
    return;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  const std::size_t length = offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1);
  const auto* bytes = reinterpret_cast<const char*>(&address);
  address_.assign(bytes, bytes + length);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) unusable_ = base::Error::IO(std::string("socket: ") + std::strerror(errno));
}

SystemdNotifier::~SystemdNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error SystemdNotifier::Send(std::string_view state) const {
  bool full = false;
  return sendOnce(state, full);
}

base::Error SystemdNotifier::sendOnce(std::string_view state, bool& full) const {
  full = false;
  if (settings_.socket.empty()) return {};  // outside systemd: nobody to tell
  if (unusable_) return unusable_;
  const ssize_t sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(address_.data()),
                                static_cast<socklen_t>(address_.size()));
  if (sent == static_cast<ssize_t>(state.size())) return {};
  if (sent >= 0) return base::Error::IO("sendto: datagram cut short");
  const int error = errno;
  full = error == EAGAIN || error == EWOULDBLOCK;
  return base::Error::IO(std::string("sendto: ") + std::strerror(error));
}

base::Error SystemdNotifier::SendWaiting(std::string_view state,
                                         std::chrono::milliseconds patience) const {
  const auto end = std::chrono::steady_clock::now() + patience;
  for (;;) {
    bool full = false;
    base::Error err = sendOnce(state, full);
    if (!full || std::chrono::steady_clock::now() >= end) return err;
    std::this_thread::sleep_for(kRetryPause);
  }
}

void SystemdNotifier::Report(const base::Error& err) const {
  notice::Tell(notice::Format(notice::kNotifyFailed.text, {settings_.socket, err.Text()}));
}

void AnnounceServing(asio::io_context& ioc, std::shared_ptr<const SystemdNotifier> notifier,
                     std::function<bool()> healthy) {
  if (notifier == nullptr || notifier->Settings().socket.empty()) return;
  // Ready first: the loop runs on another thread and would otherwise ping before it.
  // Not on the loop, so it may wait: a READY=1 lost to a full queue would leave the unit
  // starting until systemd gives up on it.
  if (base::Error err = notifier->SendWaiting("READY=1", kReadyPatience)) notifier->Report(err);
  if (notifier->Settings().watchdog.count() > 0) {
    asio::co_spawn(ioc, feedWatchdog(std::move(notifier), std::move(healthy)), asio::detached);
  }
}

base::Error TakePassedSockets(std::vector<PassedSocket>& out) {
  out.clear();
  char** names = nullptr;
  const int count = sd_listen_fds_with_names(1, &names);
  if (count < 0) {
    return base::Error::InvalidArgument(std::string("sockets passed by systemd: ") +
                                        std::strerror(-count));
  }
  for (int i = 0; i < count; ++i) {
    PassedSocket passed;
    passed.fd = SD_LISTEN_FDS_START + i;
    if (names != nullptr && names[i] != nullptr) passed.name = names[i];
    out.push_back(std::move(passed));
  }
  if (names != nullptr) {
    for (int i = 0; names[i] != nullptr; ++i) std::free(names[i]);
    std::free(names);
  }
  return {};
}

}  // namespace liftpass::service
