// ServerApp: the one object of the floor query service and how it is wired. Construction,
// the pacing worker, ConnectDB and UpdateDB are in server_app.cpp; Run, the listeners and
// the two route handlers in serving.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "config/server_config.h"
#include "service/pacing_gate.h"

namespace liftpass::db {
class Session;
}  // namespace liftpass::db
namespace liftpass::http {
class Context;
class Engine;
}  // namespace liftpass::http
namespace liftpass::metrics {
class ServiceMetrics;
}  // namespace liftpass::metrics

namespace liftpass::service {

class Drain;
class FloorQuery;
class Hangup;
struct LiveSettings;
class TrafficMetrics;
struct PassedSocket;

// The floor query service: configuration, database session, HTTP engine and the
// pacing gate. One per process, never released. Fields are written before
// serving starts and only read afterwards.
class ServerApp {
 public:
  explicit ServerApp(const config::ServerConfig& config);
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  // Opens the database session, refusing the accounts root and admin.
  base::Error ConnectDB();
  // Connects and creates or adjusts the user table and its index.
  base::Error UpdateDB();
  // Connects, then serves HTTP on listen_addr, and the admin listener on admin_addr
  // when one is set. Ends the process with status 1 on failure; does not return while
  // serving.
  void Run();

  // What a hangup (SIGHUP) reads once Run serves: `source` reads the configuration file at
  // `path` again. Without it a hangup only opens the log file again. Call before Run.
  void ReloadFrom(std::string path, std::function<config::ConfigReading()> source);

  // GET /calc: the floor of the user whose id is the request_id parameter (FloorQuery).
  // The real handler despite its name, which is part of the program's interface.
  boost::asio::awaitable<void> TestServer(http::Context& c);
  // GET /: a fixed text.
  boost::asio::awaitable<void> IndexServer(http::Context& c);

 private:
  friend std::shared_ptr<ServerApp> NewServerApp(const config::ServerConfig& config);

  // The pacing worker: never returns.
  boost::asio::awaitable<void> mainChanProc();
  // Runs `task` on the event loop and waits for it from the calling thread, which must
  // not be the loop's: the database work of ConnectDB and UpdateDB runs there too.
  template <class T>
  T waitOnLoop(boost::asio::awaitable<T> task);

  std::shared_ptr<db::Session> db;
  const config::ServerConfig& config;
  std::shared_ptr<const http::Engine> r;

  // One event loop carries the gate, every HTTP connection and every database
  // statement; it runs on its own thread from construction on, so the pacing worker
  // is live under every command that builds a ServerApp.
  // Only the loop thread runs it (the hint 1): handlers it queues for itself skip the
  // loop's lock. Other threads still hand it work, safely: the command front end's
  // ConnectDB and UpdateDB, the listener set up by Run, the name resolver's helper.
  boost::asio::io_context ioc_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  TokenChannel requestChan;
  TokenChannel responseChan;
  // What the gate's queue holds, for admission by predicted wait.
  GateBacklog gateBacklog_;

  std::thread loopThread_;
  // The GET /calc handler, built by Run once the session is open.
  std::unique_ptr<FloorQuery> floorQuery_;
  // What the admin listener's /metrics shows, counted whether or not it is on.
  std::unique_ptr<metrics::ServiceMetrics> metrics_;
  std::unique_ptr<TrafficMetrics> traffic_;

  // The graceful drain, which takes SIGTERM and SIGINT over while shutdown_grace_seconds
  // is set.
  std::unique_ptr<Drain> drain_;

  // The hangup: the log file opened again, the configuration read again, its live keys
  // taken (service/reload.cpp). All of it on the loop.
  void reload();
  // Hands the live settings to the parts that take them rather than read them.
  void applyLive();
  std::string configPath_;
  std::function<config::ConfigReading()> configSource_;
  // The configuration the service runs with: `config` with the live keys of the last
  // good reload.
  config::ServerConfig running_;
  std::unique_ptr<LiveSettings> live_;
  std::unique_ptr<Hangup> hangup_;

  // The listening sockets systemd passed in, if any: fd -1 where none.
  struct PassedListeners;
  base::Error takePassedListeners(PassedListeners& out);
  // The admin listener on admin_addr, or on the socket passed for it; fatal when it
  // cannot listen.
  void serveAdmin(const PassedSocket& passed);
};

// Creates the application object and starts its pacing worker. Never fails.
std::shared_ptr<ServerApp> NewServerApp(const config::ServerConfig& config);

// Holds SIGHUP back in the calling thread and in every thread it starts from now on, so
// that a hangup waits for Run to take it over instead of ending the process. Under `start`,
// call before any thread is started.
void HoldHangups();

}  // namespace liftpass::service
