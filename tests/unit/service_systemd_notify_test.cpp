// The systemd notifications against real AF_UNIX datagram sockets, as systemd listens on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "notice/catalogue.h"
#include "notice/standard_error.h"
#include "service/systemd_notify.h"

namespace liftpass::service {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A datagram socket bound where systemd's would be: a path, or an abstract name ('@').
class Listener {
 public:
  explicit Listener(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0)
        << std::strerror(errno);
    timeval wait{0, 500'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Listener() {
    ::close(fd_);
    if (name_[0] == '/') std::filesystem::remove(name_);
  }

  // The next datagram, or nothing within half a second.
  std::optional<std::string> Receive() {
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
};

std::string pathSocket() {
  return (std::filesystem::temp_directory_path() /
          ("liftpass-notify-" + std::to_string(getpid()) + ".sock"))
      .string();
}

std::string abstractSocket() { return "@liftpass-notify-" + std::to_string(getpid()); }

// The settings as a process started with NOTIFY_SOCKET=`name` reads them.
SystemdNotifySettings under(const std::string& name, microseconds watchdog = microseconds(0)) {
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  return {name, watchdog};
}

TEST(SystemdNotify, SendsOneDatagramToAPathOrAnAbstractSocket) {
  for (const std::string& name : {pathSocket(), abstractSocket()}) {
    Listener listener(name);
    const SystemdNotifier notifier(under(name));
    EXPECT_FALSE(notifier.Send("READY=1")) << name;
    EXPECT_EQ(listener.Receive(), "READY=1") << name;
    EXPECT_FALSE(notifier.Send("WATCHDOG=1")) << name;
    EXPECT_EQ(listener.Receive(), "WATCHDOG=1") << name;
  }
}

// What Tell writes while `body` runs.
template <class Body>
std::string toldWhile(Body body) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0);
  const int before = notice::TellTo(pipeFds[1]);
  body();
  notice::TellTo(before);
  char buffer[512];
  const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TEST(SystemdNotify, UnusableOrAbsentSocketsAreErrorsToldWithTheSocketsName) {
  struct Case {
    std::string name;
    bool invalid;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"run/notify", true, "unusable socket name"},
      {"@", true, "unusable socket name"},
      {"/", true, "unusable socket name"},
      {"/" + std::string(sizeof(sockaddr_un::sun_path), 'x'), true, "unusable socket name"},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), true, "unusable socket name"},
      // Nobody listens: the reason is the system's.
      {pathSocket(), false, "sendto: No such file or directory"},
      {abstractSocket(), false, "sendto: Connection refused"},
  };
  for (const Case& c : cases) {
    const SystemdNotifier notifier(under(c.name));
    const base::Error err = notifier.Send("READY=1");
    EXPECT_EQ(err.IsInvalidArgument(), c.invalid) << c.name;
    EXPECT_EQ(err.IsIO(), !c.invalid) << c.name;
    EXPECT_EQ(err.Text(), c.reason) << c.name;
    // The operator's line is the catalogue's, naming the socket.
    EXPECT_EQ(toldWhile([&] { notifier.Report(err); }),
              notice::Format(notice::kNotifyFailed.text, {c.name, c.reason}))
        << c.name;
    EXPECT_EQ(toldWhile([&] { notifier.Report(err); }),
              "systemd notify " + c.name + ": " + c.reason + "\n")
        << c.name;
  }
  ::unsetenv("NOTIFY_SOCKET");
}

// The descriptor is opened with the notifier: once every other one is taken, messages still
// go out, where a socket opened per message could not be had.
TEST(SystemdNotify, SendsAtTheDescriptorLimit) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open descriptors of their own and misreport without them.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  for (const std::string& name : {pathSocket(), abstractSocket()}) {
    Listener listener(name);
    const SystemdNotifier early(under(name));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_FALSE(early.Send("WATCHDOG=1")) << name;
    const SystemdNotifier late(under(name));
    const base::Error lateErr = late.Send("WATCHDOG=1");
    for (const int fd : filler) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(listener.Receive(), "WATCHDOG=1") << name;
    EXPECT_EQ(lateErr.Text(), "socket: Too many open files") << name;
    EXPECT_EQ(listener.Receive(), std::nullopt) << name;
  }
  ::unsetenv("NOTIFY_SOCKET");
}

// Sets or clears the three variables for one case.
void setEnvironment(const char* socket, const char* usec, const char* pid) {
  const std::pair<const char*, const char*> values[] = {
      {"NOTIFY_SOCKET", socket}, {"WATCHDOG_USEC", usec}, {"WATCHDOG_PID", pid}};
  for (const auto& [name, value] : values) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
}

TEST(SystemdNotify, SettingsFromTheEnvironment) {
  const std::string self = std::to_string(getpid());
  const std::string other = std::to_string(getpid() + 1);
  struct Case {
    const char* socket;
    const char* usec;
    const char* pid;
    std::string wantSocket;
    microseconds wantWatchdog;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, "", microseconds(0)},
      // Outside systemd a stray watchdog variable changes nothing.
      {nullptr, "3000000", nullptr, "", microseconds(0)},
      {"", "3000000", nullptr, "", microseconds(0)},
      {"/run/systemd/notify", nullptr, nullptr, "/run/systemd/notify", microseconds(0)},
      {"@abstract", "3000000", nullptr, "@abstract", microseconds(3'000'000)},
      {"/run/systemd/notify", "3000000", self.c_str(), "/run/systemd/notify",
       microseconds(3'000'000)},
      // Inherited from a parent that systemd watches: not this process's watchdog.
      {"/run/systemd/notify", "3000000", other.c_str(), "/run/systemd/notify", microseconds(0)},
      {"/run/systemd/notify", "3s", nullptr, "/run/systemd/notify", microseconds(0)},
      {"/run/systemd/notify", "-5", nullptr, "/run/systemd/notify", microseconds(0)},
      // Past 2^31 s half the interval would overflow the timer's clock: cut to that.
      {"/run/systemd/notify", "2147483648000000", nullptr, "/run/systemd/notify", kMaxWatchdog},
      {"/run/systemd/notify", "2147483648000001", nullptr, "/run/systemd/notify", kMaxWatchdog},
      {"/run/systemd/notify", "18446744073709551614", nullptr, "/run/systemd/notify", kMaxWatchdog},
  };
  for (const Case& c : cases) {
    setEnvironment(c.socket, c.usec, c.pid);
    const SystemdNotifySettings settings = SystemdNotifyFromEnvironment();
    EXPECT_EQ(settings.socket, c.wantSocket) << (c.socket ? c.socket : "(unset)");
    EXPECT_EQ(settings.watchdog, c.wantWatchdog) << (c.usec ? c.usec : "(unset)");
  }
  setEnvironment(nullptr, nullptr, nullptr);
}

TEST(SystemdNotify, ReadyOnceThenWatchdogPingsFromTheLoop) {
  const std::string name = abstractSocket();
  Listener listener(name);
  boost::asio::io_context ioc;
  AnnounceServing(
      ioc, std::make_shared<const SystemdNotifier>(under(name, microseconds(milliseconds(40)))));
  // READY=1 is sent at once, from the caller; the pings only while the loop runs.
  EXPECT_EQ(listener.Receive(), "READY=1");
  ioc.run_for(milliseconds(110));
  // One at once, then one every 20 ms; the loop stopped, nothing follows the last.
  std::vector<std::string> pings;
  while (auto message = listener.Receive()) pings.push_back(*message);
  EXPECT_GE(pings.size(), 3u);
  EXPECT_LE(pings.size(), 7u);
  EXPECT_EQ(pings, std::vector<std::string>(pings.size(), "WATCHDOG=1"));
}

// A loop that turns but is not healthy sends no pings while it is not, and pings again
// once it is: each ping asks first.
TEST(SystemdNotify, NoWatchdogPingsWhileTheServiceIsNotHealthy) {
  struct Case {
    const char* name;
    std::vector<bool> healthyPerStretch;  // 60 ms each, pings every 10 ms
  };
  const std::vector<Case> cases = {
      {"healthy again", {false, true}},
      {"healthy, then not", {true, false}},
  };
  for (const Case& c : cases) {
    const std::string name = abstractSocket();
    Listener listener(name);
    boost::asio::io_context ioc;
    bool healthy = c.healthyPerStretch.front();
    int asked = 0;
    AnnounceServing(
        ioc, std::make_shared<const SystemdNotifier>(under(name, microseconds(milliseconds(20)))),
        [&] {
          ++asked;
          return healthy;
        });
    EXPECT_EQ(listener.Receive(), "READY=1") << c.name;
    for (bool stretch : c.healthyPerStretch) {
      healthy = stretch;
      const int askedBefore = asked;
      ioc.restart();
      ioc.run_for(milliseconds(60));
      EXPECT_GE(asked - askedBefore, 3) << c.name;
      std::vector<std::string> pings;
      while (auto message = listener.Receive()) pings.push_back(*message);
      if (stretch) {
        EXPECT_GE(pings.size(), 3u) << c.name;
        EXPECT_EQ(pings, std::vector<std::string>(pings.size(), "WATCHDOG=1")) << c.name;
      } else {
        EXPECT_EQ(pings, std::vector<std::string>{}) << c.name;
      }
    }
  }
  ::unsetenv("NOTIFY_SOCKET");
}

// The largest interval systemd can pass still pings at its half, never at once in a spin.
TEST(SystemdNotify, AHugeWatchdogPingsOnceAndThenWaits) {
  const std::string name = abstractSocket();
  Listener listener(name);
  ::setenv("WATCHDOG_USEC", "18446744073709551614", 1);
  ::unsetenv("WATCHDOG_PID");
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  const SystemdNotifySettings settings = SystemdNotifyFromEnvironment();
  EXPECT_EQ(settings.watchdog, kMaxWatchdog);
  boost::asio::io_context ioc;
  AnnounceServing(ioc, std::make_shared<const SystemdNotifier>(settings));
  EXPECT_EQ(listener.Receive(), "READY=1");
  ioc.run_for(milliseconds(100));
  EXPECT_EQ(listener.Receive(), "WATCHDOG=1");
  EXPECT_EQ(listener.Receive(), std::nullopt);
  setEnvironment(nullptr, nullptr, nullptr);
}

TEST(SystemdNotify, ReadyWithoutWatchdogAndNothingOutsideSystemd) {
  const std::string name = abstractSocket();
  Listener listener(name);
  boost::asio::io_context ioc;
  AnnounceServing(ioc, std::make_shared<const SystemdNotifier>(under(name)));
  EXPECT_EQ(listener.Receive(), "READY=1");
  // No watchdog: nothing was left for the loop to do.
  EXPECT_EQ(ioc.run_for(milliseconds(50)), 0u);
  EXPECT_EQ(listener.Receive(), std::nullopt);

  AnnounceServing(
      ioc, std::make_shared<const SystemdNotifier>(SystemdNotifySettings{"", microseconds(1000)}));
  ioc.restart();
  EXPECT_EQ(ioc.run_for(milliseconds(50)), 0u);
  EXPECT_EQ(listener.Receive(), std::nullopt);
}

// systemd reads its socket when it can; a queue that is full for a moment (another service's
// messages first) must not lose READY=1, or the unit never counts as started.
TEST(SystemdNotify, ReadyWaitsForRoomInAFullQueue) {
  const std::string name = abstractSocket();
  Listener listener(name);
  // Another sender fills the queue until the socket takes nothing more.
  const int other = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  int queued = 0;
  while (::sendto(other, "X", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) ==
         1) {
    ASSERT_LT(++queued, 100000) << "the queue never filled";
  }
  ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  ::close(other);

  // systemd comes to read a moment later.
  std::vector<std::string> read;
  std::thread reader([&] {
    std::this_thread::sleep_for(milliseconds(300));
    while (std::optional<std::string> datagram = listener.Receive()) read.push_back(*datagram);
  });
  boost::asio::io_context ioc;
  AnnounceServing(ioc, std::make_shared<const SystemdNotifier>(under(name)));
  reader.join();
  ASSERT_EQ(read.size(), static_cast<std::size_t>(queued) + 1);
  EXPECT_EQ(read.back(), "READY=1");
}

}  // namespace
}  // namespace liftpass::service
