// Telling systemd how the service is, and taking the sockets it passes: libsystemd's
// sd-daemon calls.
#include "service/systemd_notify.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "notice/standard_error.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

// Its texts: notice::kNotifyFailed.
void report(const base::Error& err) { notice::Tell(err.Text() + "\n"); }

asio::awaitable<void> feedWatchdog(SystemdNotifySettings settings, std::function<bool()> healthy) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // systemd's advice: ping at half the interval, so one late turn is not yet a miss.
  const auto period = std::max(std::min(settings.watchdog, kMaxWatchdog) / 2,
                               std::chrono::microseconds(1000));
  bool failing = false;
  for (;;) {
    if (!healthy || healthy()) {
      const base::Error err = SendSystemdNotify(settings, "WATCHDOG=1");
      // Once per run of failures, so a socket that is gone does not flood the journal.
      if (err && !failing) report(err);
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

base::Error SendSystemdNotify(const SystemdNotifySettings& settings, std::string_view state) {
  const std::string& socket = settings.socket;
  const std::string message(state);
  // One socket per message inside: nothing stays open between the pings, and a socket
  // that systemd re-creates is found again.
  const int sent = sd_notify(0, message.c_str());
  if (sent > 0) return {};
  if (sent == 0) return base::Error::InvalidArgument("systemd notify " + socket + ": no socket");
  if (sent == -EINVAL || sent == -ENAMETOOLONG) {
    return base::Error::InvalidArgument("systemd notify " + socket + ": unusable socket name");
  }
  return base::Error::IO("systemd notify " + socket + ": sd_notify: " + std::strerror(-sent));
}

void AnnounceServing(asio::io_context& ioc, const SystemdNotifySettings& settings,
                     std::function<bool()> healthy) {
  if (settings.socket.empty()) return;
  // Ready first: the loop runs on another thread and would otherwise ping before it.
  if (base::Error err = SendSystemdNotify(settings, "READY=1")) report(err);
  if (settings.watchdog.count() > 0) {
    asio::co_spawn(ioc, feedWatchdog(settings, std::move(healthy)), asio::detached);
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
