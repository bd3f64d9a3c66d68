#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <thread>

#include "base/error.h"
#include "config/server_config.h"
#include "service/pacing_gate.h"

namespace liftpass {

namespace db {
class Session;
}
namespace http {
class Context;
class Engine;
}  // namespace http

// The floor query service: configuration, database session, HTTP engine and the
// pacing gate. One per process, never released. Fields are written before
// serving starts and only read afterwards.
class ServerApp {
 public:
  explicit ServerApp(const ServerConfig& config);
  ServerApp(const ServerApp&) = delete;
  ServerApp& operator=(const ServerApp&) = delete;

  // Opens the database session, refusing the accounts root and admin.
  Error ConnectDB();
  // Connects and creates or adjusts the user table and its index.
  Error UpdateDB();
  // Connects, then serves HTTP on listen_addr. Ends the process with status 1 on
  // failure; does not return while serving.
  void Run();

  // GET /calc: the floor of the user whose id is the request_id parameter.
  boost::asio::awaitable<void> TestServer(http::Context& c);
  // GET /: a fixed text.
  boost::asio::awaitable<void> IndexServer(http::Context& c);

 private:
  friend std::shared_ptr<ServerApp> NewServerApp(const ServerConfig& config);

  // The pacing worker: never returns.
  boost::asio::awaitable<void> mainChanProc();

  std::shared_ptr<db::Session> db;
  const ServerConfig& config;
  std::shared_ptr<const http::Engine> r;

  // One event loop carries the gate and every HTTP connection; it runs on its
  // own thread from construction on, so the pacing worker is live under every
  // command that builds a ServerApp.
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning_;
  TokenChannel requestChan;
  TokenChannel responseChan;

  // Database statements block, so they run here and never on the event loop.
  boost::asio::thread_pool dbWorkers_{4};
  std::thread loopThread_;
};

// Creates the application object and starts its pacing worker. Never fails.
std::shared_ptr<ServerApp> NewServerApp(const ServerConfig& config);

}  // namespace liftpass
