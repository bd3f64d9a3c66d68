// The reload held to the key table's live column: a live key changed in the file reaches
// the live settings and the running record, any other key keeps its running value and is
// named; and a hangup meeting a stop signal in one turn of the loop, in each order.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include "config/server_config.h"
#include "config/server_config_fields.h"
#include "log/process_log.h"
#include "service/drain.h"
#include "service/reload.h"

namespace liftpass::service {
namespace {

using config::ConfigField;
using config::FieldKind;
using config::ServerConfig;

// A running configuration with every key set, as a packaged one would be.
ServerConfig running() {
  ServerConfig c;
  for (const ConfigField& f : config::ServerConfigFields()) {
    if (f.kind == FieldKind::kText) {
      c.*f.text = f.choices.empty() ? "running" : std::string(f.choices[0]);
    } else {
      c.*f.number = f.min > 0 ? f.min : 30;
    }
  }
  return c;
}

// `base` with `f` given another value that its check accepts.
ServerConfig changed(ServerConfig base, const ConfigField& f) {
  if (f.kind == FieldKind::kText) {
    base.*f.text = f.choices.size() > 1 ? std::string(f.choices[1]) : "changed";
  } else {
    // One number where min and max are one (a switch): off is the other accepted value.
    base.*f.number = f.min == f.max ? 0 : base.*f.number + 7;
  }
  return base;
}

// Every member of the live settings, so that two can be compared whole.
std::vector<long long> members(const LiveSettings& s) {
  return {s.timeouts.header.count(),  s.timeouts.idle.count(),  s.timeouts.body.count(),
          s.overload.maxWait.count(), s.overload.dropAbandoned, s.dbRetrySeconds,
          s.dbTimeoutSeconds,         s.shutdownGrace.count()};
}

bool sameValue(const ServerConfig& a, const ServerConfig& b, const ConfigField& f) {
  return f.kind == FieldKind::kText ? a.*f.text == b.*f.text : a.*f.number == b.*f.number;
}

TEST(Reload, FollowsTheLiveColumnForEveryKey) {
  const ServerConfig base = running();
  ASSERT_FALSE(config::CheckServerConfig(base)) << config::CheckServerConfig(base).Text();
  int live = 0;
  for (const ConfigField& f : config::ServerConfigFields()) {
    SCOPED_TRACE(std::string(f.key));
    const ServerConfig read = changed(base, f);
    ASSERT_FALSE(config::CheckServerConfig(read)) << config::CheckServerConfig(read).Text();
    ASSERT_FALSE(sameValue(base, read, f));
    const config::ConfigReload r = config::ReloadServerConfig(base, read);
    // The live settings show the key exactly when the table calls it live: a live key that
    // nothing reads would be taken and have no effect.
    const bool settingsMoved = members(LiveSettingsOf(base)) != members(LiveSettingsOf(r.config));
    EXPECT_EQ(settingsMoved, f.live);
    if (f.live) {
      ++live;
      EXPECT_TRUE(sameValue(r.config, read, f));
      ASSERT_EQ(r.applied.size(), 1u);
      EXPECT_EQ(r.applied[0].rfind(std::string(f.key) + " ", 0), 0u) << r.applied[0];
      EXPECT_TRUE(r.kept.empty());
    } else {
      EXPECT_TRUE(sameValue(r.config, base, f));
      EXPECT_TRUE(r.applied.empty());
      EXPECT_EQ(r.kept, std::vector<std::string_view>{f.key});
    }
  }
  // The HTTP time-outs, the gate's two keys, the database's time limit and retries, the
  // grace.
  EXPECT_EQ(live, 8);
}

TEST(Reload, AppliedChangesReadOldAndNew) {
  ServerConfig base;
  base.GateMaxWaitSeconds = 40;
  ServerConfig read = base;
  read.GateMaxWaitSeconds = 8;
  read.ShutdownGraceSeconds = 30;
  read.ListenAddr = "127.0.0.1:9";
  read.DBServerPass = "secret";
  const config::ConfigReload r = config::ReloadServerConfig(base, read);
  EXPECT_EQ(r.applied, (std::vector<std::string>{"gate_max_wait_seconds 40 -> 8",
                                                 "shutdown_grace_seconds 0 -> 30"}));
  // Named, never shown: the password must not reach the log.
  EXPECT_EQ(r.kept, (std::vector<std::string_view>{"db_password", "listen_addr"}));
  EXPECT_EQ(r.config.ListenAddr, "");
  EXPECT_EQ(r.config.DBServerPass, "");
}

TEST(Reload, AFileWithoutChangesChangesNothing) {
  const ServerConfig base = running();
  const config::ConfigReload r = config::ReloadServerConfig(base, base);
  EXPECT_TRUE(r.applied.empty());
  EXPECT_TRUE(r.kept.empty());
  EXPECT_EQ(members(LiveSettingsOf(r.config)), members(LiveSettingsOf(base)));
}

// The process log's lines, for the drain's start line.
class Capture : public log::Writer {
 public:
  explicit Capture(std::vector<std::string>* lines) : lines_(lines) {}
  void Write(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

// Runs handlers until `done` holds or nothing is ready; the signals' completions need the
// loop to read them from the signal pipe first.
template <class Done>
void pollUntil(boost::asio::io_context& ioc, Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    if (ioc.poll_one() == 0) ioc.run_one_for(std::chrono::milliseconds(10));
  }
}

// A hangup that lowers the grace and a SIGTERM in the same moment: the drain that the
// signal starts has the grace of whichever came first, and a reload during a drain leaves
// the drain's grace as it began.
TEST(Reload, AHangupAndAStopSignalInEachOrder) {
  struct Order {
    const char* name;
    bool hangupFirst;
    bool together;  // both raised before the loop runs
    std::vector<const char*> allowedGrace;
  };
  const Order orders[] = {
      {"hangup, then SIGTERM", true, false, {"最多再等 5 秒"}},
      {"SIGTERM, then hangup", false, false, {"最多再等 30 秒"}},
      {"both in one turn", true, true, {"最多再等 5 秒", "最多再等 30 秒"}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    std::vector<std::string> lines;
    log::SetOutput(std::make_unique<Capture>(&lines));
    {
      boost::asio::io_context ioc;
      Drain drain(ioc, std::chrono::seconds(30), std::chrono::seconds(0),
                  [] { return std::size_t{0}; });
      int hangups = 0;
      Hangup hangup(ioc, [&] {
        ++hangups;
        drain.SetLimits(std::chrono::seconds(5), std::chrono::seconds(0));
      });
      drain.Arm({}, {});
      hangup.Arm();
      const auto startLine = [&] {
        for (const std::string& l : lines)
          if (l.find("收到 SIGTERM") != std::string::npos) return l;
        return std::string();
      };
      const auto first = [&](int signal) {
        std::raise(signal);
        if (!order.together) {
          pollUntil(ioc, [&] { return signal == SIGHUP ? hangups == 1 : drain.Draining(); });
        }
      };
      first(order.hangupFirst ? SIGHUP : SIGTERM);
      first(order.hangupFirst ? SIGTERM : SIGHUP);
      pollUntil(ioc, [&] { return hangups == 1 && drain.Draining(); });
      EXPECT_EQ(hangups, 1);
      ASSERT_TRUE(drain.Draining());
      const std::string line = startLine();
      bool allowed = false;
      for (const char* grace : order.allowedGrace) {
        allowed = allowed || line.find(grace) != std::string::npos;
      }
      EXPECT_TRUE(allowed) << line;
    }
    log::SetOutput(std::make_unique<log::FdWriter>(STDERR_FILENO));
  }
}

}  // namespace
}  // namespace liftpass::service
