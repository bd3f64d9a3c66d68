#pragma once

#include <memory>

#include "base/error.h"
#include "config/server_config.h"

namespace liftpass {

// The floor query service: configuration, database session, HTTP engine and the
// pacing gate. One per process, never released.
class ServerApp {
 public:
  virtual ~ServerApp() = default;

  // Opens the database session (refusing the accounts root and admin).
  virtual Error ConnectDB() = 0;
  // Connects and creates or adjusts the user table and its index.
  virtual Error UpdateDB() = 0;
  // Connects, then serves HTTP on listen_addr; ends the process with status 1 on
  // failure and does not return while serving.
  virtual void Run() = 0;
};

// Creates the application object and starts its pacing worker. Never fails.
std::shared_ptr<ServerApp> NewServerApp(const ServerConfig& config);

}  // namespace liftpass
