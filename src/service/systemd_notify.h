// Telling systemd how the service is (Type=notify, WatchdogSec=): READY=1 once it serves,
// WATCHDOG=1 from the event loop while the loop turns, STOPPING=1 when it drains; and the
// listening sockets systemd passes in (socket activation). Through libsystemd's sd-daemon.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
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

// The way to systemd's notification socket: one datagram socket, opened when the object
// is made and kept for every message, so that a process that has since used every
// descriptor (waiting queries at the limit) still feeds its watchdog. Unconnected: each
// message goes to the name NOTIFY_SOCKET gave, so a socket systemd re-creates is found
// again. Non-blocking: a message systemd cannot take at once fails rather than stall the
// loop. Use it from one thread at a time.
class SystemdNotifier {
 public:
  // Outside systemd (`settings.socket` empty) it holds nothing and sends nothing.
  explicit SystemdNotifier(SystemdNotifySettings settings);
  ~SystemdNotifier();
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  const SystemdNotifySettings& Settings() const { return settings_; }

  // Sends `state` ("READY=1", "WATCHDOG=1", "STOPPING=1") as one datagram; outside systemd
  // nothing, and no error. The error says why, without the socket's name: "unusable socket
  // name" (InvalidArgument), or the call and the system's reason ("sendto: No such file or
  // directory", "socket: Too many open files" when it could not be opened).
  base::Error Send(std::string_view state) const;
  // As Send, but while systemd's queue is full the message is tried again, for up to
  // `patience`: for a message that must not be lost, from a thread that may wait.
  base::Error SendWaiting(std::string_view state, std::chrono::milliseconds patience) const;

  // Tells an operator on standard error that a message could not be sent, naming the
  // socket (notice::kNotifyFailed).
  void Report(const base::Error& err) const;

 private:
  // One try; `full` tells that systemd's queue had no room for it.
  base::Error sendOnce(std::string_view state, bool& full) const;

  SystemdNotifySettings settings_;
  int fd_ = -1;
  base::Error unusable_;  // why nothing can be sent, when something is wrong from the start
  std::vector<char> address_;
};

// Tells systemd that the service serves, and with a watchdog sends WATCHDOG=1 from `ioc`'s
// loop every half of its interval, so that a loop that stops turning stops the pings and
// systemd restarts the service. A ping is also left out while `healthy` (when given)
// answers false: a loop that turns but no longer serves is restarted all the same. Does
// nothing outside systemd. READY=1 waits a few seconds for room when systemd's queue is
// full, so call this from a thread other than the loop's. A failed send is reported on
// standard error; serving goes on.
void AnnounceServing(boost::asio::io_context& ioc, std::shared_ptr<const SystemdNotifier> notifier,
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
