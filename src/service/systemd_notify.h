// Telling systemd how the service is (Type=notify, WatchdogSec=): READY=1 once it serves,
// WATCHDOG=1 from the event loop while the loop turns.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace liftpass::service {

// What systemd asked for through the environment of the process.
struct SystemdNotifySettings {
  // NOTIFY_SOCKET: a socket path, or an abstract socket name after '@'; empty outside
  // systemd (or under a unit that is not Type=notify).
  std::string socket;
  // WATCHDOG_USEC when WATCHDOG_PID is unset or names this process; zero means no
  // watchdog.
  std::chrono::microseconds watchdog{0};
};

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID. A watchdog needs a socket to be fed
// through, so without one it is zero too.
SystemdNotifySettings SystemdNotifyFromEnvironment();

// Sends `state` ("READY=1", "WATCHDOG=1") to `socket` as one datagram. The error names the
// socket and the reason.
base::Error SendSystemdNotify(const std::string& socket, std::string_view state);

// Tells systemd that the service serves, and with a watchdog sends WATCHDOG=1 from `ioc`'s
// loop every half of its interval, so that a loop that stops turning stops the pings and
// systemd restarts the service. Does nothing when `settings.socket` is empty. A failed
// send is reported on standard error; serving goes on.
void AnnounceServing(boost::asio::io_context& ioc, const SystemdNotifySettings& settings);

}  // namespace liftpass::service
