// Run: the HTTP surface of the service and its start-up; the two route handlers.
#include <boost/asio/co_spawn.hpp>
#include <chrono>

#include "db/session.h"
#include "http/access_log.h"
#include "http/engine.h"
#include "http/recovery.h"
#include "http/server.h"
#include "http/throw_site.h"
#include "log/process_log.h"
#include "metrics/service_metrics.h"
#include "service/admin.h"
#include "service/floor_query.h"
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

void ServerApp::Run() {
  // The recovery report's stack traces come from a hook on every throw.
  if (base::Error err = http::InstallThrowHook()) log::Fatal("安装异常追踪失败: ", err);
  if (base::Error err = ConnectDB()) log::Fatal("连接数据库失败: ", err);
  // Counted whether or not anything serves them: no counting site needs to ask.
  metrics_ = std::make_unique<metrics::ServiceMetrics>(kVersion);
  traffic_ = std::make_unique<TrafficMetrics>(*metrics_);
  OverloadSettings overload;
  overload.maxWait = std::chrono::seconds(config.GateMaxWaitSeconds);
  overload.dropAbandoned = config.GateDropAbandoned == 1;
  floorQuery_ = std::make_unique<FloorQuery>(
      GateAndDatabase(requestChan, responseChan, gateBacklog_, db), *metrics_, overload);

  auto engine = std::make_shared<http::Engine>();
  engine->Observe(traffic_.get());
  engine->Use(http::AccessLog());
  engine->Use(http::Recovery());
  engine->GET("/calc", [this](http::Context& c) { return TestServer(c); });
  engine->GET("/", [this](http::Context& c) { return IndexServer(c); });
  r = engine;

  log::Printf("开始监听: %s", config.ListenAddr);
  // Every query waiting at the gate keeps its connection open.
  http::RaiseOpenFileLimit();
  auto onFatal = [](base::Error err) { log::Fatal("监听端口失败: ", err); };
  // The time-outs guard the service's own port only; the admin port has none.
  http::ListenOptions options;
  options.timeouts.header = std::chrono::seconds(config.HeaderTimeoutSeconds);
  options.timeouts.idle = std::chrono::seconds(config.IdleTimeoutSeconds);
  options.timeouts.body = std::chrono::seconds(config.BodyTimeoutSeconds);
  if (base::Error err = http::Serve(ioc_, config.ListenAddr, r, onFatal, options)) onFatal(err);
  if (!config.AdminAddr.empty()) serveAdmin();
  // Only now does a Type=notify unit count as started; nothing outside systemd.
  AnnounceServing(ioc_, SystemdNotifyFromEnvironment());

  loopThread_.join();
}

void ServerApp::serveAdmin() {
  // One round trip through the pool, as a statement of the service would make it.
  ReadinessProbe probe = [session = db]() -> asio::awaitable<bool> {
    const base::Error err = co_await session->Exec("-- ping");
    co_return !err;
  };
  // The pool lives on the loop, where the scrape runs too, so its counts need no lock;
  // the logs keep theirs in atomics.
  auto beforeScrape = [session = db, &m = *metrics_] {
    m.dbConnectionsIdle.Set(static_cast<double>(session->IdleCount()));
    m.dbConnectionsBusy.Set(static_cast<double>(session->BusyCount()));
    m.SetLogWriteFailures(log::WriteFailures(), http::AccessLogWriteFailures());
  };
  auto admin = NewAdminEngine(*metrics_, std::move(probe), std::move(beforeScrape));
  log::Printf("开始监听管理接口: %s", config.AdminAddr);
  auto onFatal = [](base::Error err) { log::Fatal("监听端口失败: ", err); };
  http::ListenOptions options;
  options.reserveDescriptor = true;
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
