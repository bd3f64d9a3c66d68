// Run: the HTTP surface of the service and its start-up; the two route handlers.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <ctime>

#include "base/throw_site.h"
#include "db/session.h"
#include "http/access_log.h"
#include "http/engine.h"
#include "http/recovery.h"
#include "http/server.h"
#include "log/process_log.h"
#include "metrics/service_metrics.h"
#include "notice/catalogue.h"
#include "service/admin.h"
#include "service/drain.h"
#include "service/floor_query.h"
#include "service/gate_stall.h"
#include "service/reload.h"
#include "service/server_app.h"
#include "service/systemd_notify.h"
#include "service/traffic_metrics.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {
// A to-do note by the look of it, but it is the reply clients get: part of the service's
// interface, kept as it is.
constexpr std::string_view kIndexText = "Todo: Create a nice homepage for this powerful api ;)";
// The build's version, as the package and the admin listener's build_info show it.
constexpr std::string_view kVersion = LIFTPASS_VERSION;

}  // namespace

struct ServerApp::PassedListeners {
  PassedSocket main;
  PassedSocket admin;
};

void ServerApp::Run() {
  // Opened now, while descriptors are plenty: the watchdog's pings need it when waiting
  // queries hold every other one.
  auto notify = std::make_shared<const SystemdNotifier>(SystemdNotifyFromEnvironment());
  // The recovery report's stack traces come from a hook on every throw.
  if (base::Error err = base::InstallThrowHook()) log::Fatalf(notice::kThrowHookFailed.text, err);
  if (base::Error err = ConnectDB()) log::Fatalf(notice::kConnectFailed.text, err);
  // Counted whether or not anything serves them: no counting site needs to ask.
  metrics_ = std::make_unique<metrics::ServiceMetrics>(kVersion);
  traffic_ = std::make_unique<TrafficMetrics>(*metrics_);
  metrics_->configLastReloadSuccess.Set(static_cast<double>(std::time(nullptr)));
  // What a hangup may change: read from here where it is used, or handed on by applyLive.
  running_ = config;
  live_ = std::make_unique<LiveSettings>(LiveSettingsOf(running_));
  // Built whether or not the grace is set, since a reload may set it; without one the
  // signals keep their default action.
  drain_ = std::make_unique<Drain>(
      ioc_, live_->shutdownGrace, std::chrono::seconds(live_->dbTimeoutSeconds),
      [&m = *metrics_] { return static_cast<std::size_t>(m.httpConnections.Value()); });
  // Once the drain's grace is over, a failing lookup is not tried again: the drain's end
  // waits only for the try in flight.
  FloorQueryDeps deps =
      GateAndDatabase(requestChan, responseChan, gateBacklog_, db, &live_->dbRetrySeconds,
                      &metrics_->lookupRetries, &drain_->NoNewTries());
  deps.drain = drain_.get();
  floorQuery_ = std::make_unique<FloorQuery>(std::move(deps), *metrics_, live_->overload);

  auto engine = std::make_shared<http::Engine>();
  engine->Use(http::AccessLog());
  engine->Use(http::Recovery());
  engine->GET("/calc", [this](http::Context& c) { return TestServer(c); });
  engine->GET("/", [this](http::Context& c) { return IndexServer(c); });
  r = engine;

  log::Printf(notice::kListening.text, config.ListenAddr);
  // Every query waiting at the gate keeps its connection open.
  http::RaiseOpenFileLimit();
  auto onFatal = [](base::Error err) { log::Fatalf(notice::kListenFailed.text, err); };
  // Under socket activation systemd holds the ports and passes them in.
  PassedListeners passed;
  if (base::Error err = takePassedListeners(passed)) onFatal(err);
  http::ListenOptions options;
  options.liveTimeouts = &live_->timeouts;
  options.observer = traffic_.get();
  options.passedSocket = passed.main.fd;
  options.passedName = passed.main.name;
  options.stopAccepting = drain_->StopAccepting();
  if (base::Error err = http::Serve(ioc_, config.ListenAddr, r, onFatal, options)) onFatal(err);
  if (!config.AdminAddr.empty()) serveAdmin(passed.admin);
  // On the loop, as all of the drain runs; the loop's end returns Run, and the process
  // ends normally.
  asio::post(ioc_, [this, notify = notify] {
    drain_->Arm(
        [notify] {
          if (base::Error err = notify->Send("STOPPING=1")) notify->Report(err);
        },
        [this] { ioc_.stop(); });
  });
  // A hangup never ends the process: it reopens the log file and reloads.
  hangup_ = std::make_unique<Hangup>(ioc_, [this] { reload(); });
  asio::post(ioc_, [this] { hangup_->Arm(); });
  // Only now does a Type=notify unit count as started; nothing outside systemd. A gate
  // that has stopped moving stops the watchdog's pings, so systemd restarts the service.
  AnnounceServing(ioc_, std::move(notify),
                  [stall = GateStall(gateBacklog_)] { return stall.Moving(); });

  loopThread_.join();
}

base::Error ServerApp::takePassedListeners(PassedListeners& out) {
  std::vector<PassedSocket> passed;
  if (base::Error err = TakePassedSockets(passed)) return err;
  // Named by the socket units (FileDescriptorName=): "admin" for admin_addr, any other
  // name for listen_addr.
  for (PassedSocket& socket : passed) {
    const bool admin = socket.name == "admin";
    PassedSocket& slot = admin ? out.admin : out.main;
    if (slot.fd >= 0) {
      return base::Error::New("systemd passed more than one socket for " +
                              std::string(admin ? "admin_addr" : "listen_addr") + " (" + slot.name +
                              ", " + socket.name + ")");
    }
    slot = std::move(socket);
  }
  if (out.admin.fd >= 0 && config.AdminAddr.empty()) {
    return base::Error::New("systemd passed a socket named admin, but admin_addr is not set");
  }
  return {};
}

void ServerApp::serveAdmin(const PassedSocket& passed) {
  // What the admin routes (service/admin.h) may use.
  AdminDeps deps;
  deps.metrics = metrics_.get();
  // One round trip through the pool, as a statement of the service would make it; a
  // draining service is not ready, whatever the database says, nor one whose gate has
  // stopped moving while queries wait.
  deps.probe = NotReadyWhileStalled(
      GateStall(gateBacklog_), [session = db, drain = drain_.get()]() -> asio::awaitable<bool> {
        const auto draining = [drain] { return drain != nullptr && drain->Draining(); };
        if (draining()) co_return false;
        const base::Error err = co_await session->Exec("-- ping");
        // Asked again: a drain that began while the ping was out wins over its answer.
        co_return !err && !draining();
      });
  // The pool lives on the loop, where the scrape runs too, so its counts need no lock;
  // the logs keep theirs in atomics.
  deps.beforeScrape = [session = db, &m = *metrics_, stall = GateStall(gateBacklog_)] {
    m.gateStalledSeconds.Set(
        std::chrono::duration<double>(stall.StalledFor(GateStall::Clock::now())).count());
    m.dbConnectionsIdle.Set(static_cast<double>(session->IdleCount()));
    m.dbConnectionsBusy.Set(static_cast<double>(session->BusyCount()));
    m.SetLogWriteFailures(log::WriteFailures(), http::AccessLogWriteFailures());
  };
  auto onFatal = [](base::Error err) { log::Fatalf(notice::kListenFailed.text, err); };
  std::shared_ptr<http::Engine> admin;
  if (base::Error err = NewAdminEngine(std::move(deps), admin)) onFatal(err);
  log::Printf(notice::kListeningAdmin.text, config.AdminAddr);
  // The main listener's time-outs: a probe is a request like any other. No observer:
  // the service's traffic metrics count the main listener only.
  http::ListenOptions options;
  options.reserveDescriptor = true;
  options.liveTimeouts = &live_->timeouts;
  options.passedSocket = passed.fd;
  options.passedName = passed.name;
  if (base::Error err = http::Serve(ioc_, config.AdminAddr, std::move(admin), onFatal, options)) {
    onFatal(err);
  }
}

asio::awaitable<void> ServerApp::TestServer(http::Context& c) { return floorQuery_->Serve(c); }

asio::awaitable<void> ServerApp::IndexServer(http::Context& c) {
  c.Text(200, kIndexText);
  co_return;
}

}  // namespace liftpass::service
