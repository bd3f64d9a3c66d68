// Telling systemd how the service is (Type=notify, WatchdogSec=): READY=1 once it serves,
// WATCHDOG=1 from the event loop while the loop turns, STOPPING=1 when it drains; and the
// listening sockets systemd passes in (socket activation). Through libsystemd's sd-daemon.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace liftpass::service {

// What systemd asked for through the environment of the process.
struct SystemdNotifySettings {
  // NOTIFY_SOCKET: a socket path, or an abstract socket name after '@'; empty outside
  // systemd (or under a unit that is not Type=notify).
  std::string socket;
  // WATCHDOG_USEC when WATCHDOG_PID is unset or names this process; zero means no
  // watchdog. At most kMaxWatchdog.
  std::chrono::microseconds watchdog{0};
};

// The longest watchdog interval taken as it is (2^31 s, as the database deadline caps its
// own): a longer one is cut to it, since its half would overflow the timer's clock.
inline constexpr std::chrono::microseconds kMaxWatchdog =
    std::chrono::seconds(std::int64_t{1} << 31);

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. A watchdog needs a socket to be fed
// through, so without one it is zero too.
SystemdNotifySettings SystemdNotifyFromEnvironment();

// Sends `state` ("READY=1", "WATCHDOG=1") as one datagram to the socket NOTIFY_SOCKET
// names, which `settings.socket` holds for the error's text. The error names the socket
// and the reason.
base::Error SendSystemdNotify(const SystemdNotifySettings& settings, std::string_view state);

// Tells systemd that the service serves, and with a watchdog sends WATCHDOG=1 from `ioc`'s
// loop every half of its interval, so that a loop that stops turning stops the pings and
// systemd restarts the service. A ping is also left out while `healthy` (when given)
// answers false: a loop that turns but no longer serves is restarted all the same. Does
// nothing when `settings.socket` is empty. A failed send is reported on standard error;
// serving goes on.
void AnnounceServing(boost::asio::io_context& ioc, const SystemdNotifySettings& settings,
                     std::function<bool()> healthy = {});

// A listening socket systemd passed in, and the name its unit gave it
// (FileDescriptorName=; the socket unit's own name by default).
struct PassedSocket {
  int fd = -1;
  std::string name;
};

// The sockets passed to this process (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES), taken
// once: the variables are cleared, so a child would not take them for its own. None
// outside socket activation. The descriptors are marked close-on-exec.
base::Error TakePassedSockets(std::vector<PassedSocket>& out);

}  // namespace liftpass::service
