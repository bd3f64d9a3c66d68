// ServerApp: construction, the pacing worker, and the database work of ConnectDB and UpdateDB.
#include "service/server_app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "db/session.h"
#include "db/settings.h"
#include "log/process_log.h"
#include "metrics/service_metrics.h"
#include "notice/catalogue.h"
#include "service/admin.h"
#include "service/drain.h"
#include "service/floor_query.h"
#include "service/reload.h"
#include "service/traffic_metrics.h"
#include "users/migration.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {
// The gate's hold: one floor query every four seconds for the whole process.
constexpr std::chrono::seconds kGateHold{4};

}  // namespace

// Keeps a reference to the caller's record, which must therefore outlive the app. The work guard
// stops run() from returning while the loop has nothing to do.
ServerApp::ServerApp(const config::ServerConfig& config)
    : config(config),
      keepRunning_(asio::make_work_guard(ioc_)),
      requestChan(ioc_, 0),
      responseChan(ioc_, 0),
      gateBacklog_(kGateHold) {}

std::shared_ptr<ServerApp> NewServerApp(const config::ServerConfig& config) {
  // Never released: the worker and every handler refer to it until the process ends.
  std::shared_ptr<ServerApp> app(new ServerApp(config), [](ServerApp*) {});
  // Only queued here: the worker takes its first step once the thread below enters run().
  asio::co_spawn(app->ioc_, app->mainChanProc(), asio::detached);
  // The raw pointer stays valid because the deleter does nothing. For the same reason the joinable
  // thread is never destroyed, which would call std::terminate.
  app->loopThread_ = std::thread([raw = app.get()] { raw->ioc_.run(); });
  return app;
}

asio::awaitable<void> ServerApp::mainChanProc() {
  co_await RunPacingWorker(requestChan, responseChan, gateBacklog_);
}

// Blocks in get() until the loop has finished the task; on the loop's own thread that would wait
// for itself forever. An exception thrown by the task comes out here, in the caller.
template <class T>
T ServerApp::waitOnLoop(asio::awaitable<T> task) {
  return asio::co_spawn(ioc_, std::move(task), asio::use_future).get();
}

// The account check comes first, so a refused one causes no connection attempt.
base::Error ServerApp::ConnectDB() {
  if (config.DBServerUser == "root" || config.DBServerUser == "admin") {
    return base::Error::InvalidArgument(std::string(notice::kPrivilegedAccount.text));
  }
  log::Printf(notice::kConnecting.text, config.DBServerAddr, config.DBServerPort);
  db::Settings settings{config.DBServerAddr, config.DBServerPort, config.DBServerUser,
                        config.DBServerPass, config.DBName};
  settings.sslmode = config.DBSSLMode;
  settings.sslrootcert = config.DBSSLRootCert;
  settings.sslcert = config.DBSSLCert;
  settings.sslkey = config.DBSSLKey;
  settings.timeoutSeconds = config.DBTimeoutSeconds;
  settings.targetSessionAttrs = config.DBTargetSessionAttrs;
  // The local settings outlive the coroutine, since this call returns only when it has ended.
  return waitOnLoop(db::Open(settings, db));
}

base::Error ServerApp::UpdateDB() {
  // A failed connection returns here, before the session is dereferenced.
  if (base::Error err = ConnectDB()) return err;
  return waitOnLoop(users::MigrateUserInfos(*db));
}

}  // namespace liftpass::service
