// What a hangup (SIGHUP) changes while the service runs: the settings that follow the
// configuration file's live keys, and the taking over of the signal.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <functional>

#include "config/server_config.h"
#include "http/server.h"
#include "service/floor_query.h"

namespace liftpass::service {

// The settings of the live keys (the key table's live column), as their users take them.
// The listeners' time-outs and the lookup's retries are read from here where they are used,
// as each wait or lookup begins; the rest is handed to its user by the reload (the floor
// query's overload settings, the pool's time limit, the drain's grace). Lives on the loop
// and is only touched there, so it needs no lock.
struct LiveSettings {
  http::Timeouts timeouts;
  OverloadSettings overload;
  std::int64_t dbRetrySeconds = 0;
  std::int64_t dbTimeoutSeconds = 0;
  std::chrono::seconds shutdownGrace{0};
};

// The live settings a record gives, each key used as checked.
LiveSettings LiveSettingsOf(const config::ServerConfig& config);

// SIGHUP taken over on the loop of `ioc`: from Arm on, each one calls `onHangup` there,
// and none ends the process. Signals that come together may be told once.
class Hangup {
 public:
  Hangup(boost::asio::io_context& ioc, std::function<void()> onHangup);
  Hangup(const Hangup&) = delete;
  Hangup& operator=(const Hangup&) = delete;

  // Takes the signal over and lets the calling thread, which must be the loop's, receive
  // it: one that came while it was held (HoldHangups) is told now. Call once.
  void Arm();

 private:
  void wait();

  boost::asio::signal_set signals_;
  std::function<void()> onHangup_;
};

}  // namespace liftpass::service
