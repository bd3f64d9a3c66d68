// The hangup: the process log's file opened again, and the configuration file read again.
#include "service/reload.h"

#include <pthread.h>

#include <csignal>
#include <ctime>
#include <string>

#include "db/session.h"
#include "log/process_log.h"
#include "metrics/service_metrics.h"
#include "notice/catalogue.h"
#include "service/drain.h"
#include "service/server_app.h"

namespace liftpass::service {

namespace {

sigset_t hangupOnly() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

}  // namespace

LiveSettings LiveSettingsOf(const config::ServerConfig& config) {
  LiveSettings live;
  live.timeouts.header = std::chrono::seconds(config.HeaderTimeoutSeconds);
  live.timeouts.idle = std::chrono::seconds(config.IdleTimeoutSeconds);
  live.timeouts.body = std::chrono::seconds(config.BodyTimeoutSeconds);
  live.overload.maxWait = std::chrono::seconds(config.GateMaxWaitSeconds);
  live.overload.dropAbandoned = config.GateDropAbandoned == 1;
  live.dbRetrySeconds = config.DBRetrySeconds;
  live.dbTimeoutSeconds = config.DBTimeoutSeconds;
  live.shutdownGrace = std::chrono::seconds(config.ShutdownGraceSeconds);
  return live;
}

void HoldHangups() {
  const sigset_t set = hangupOnly();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Hangup::Hangup(boost::asio::io_context& ioc, std::function<void()> onHangup)
    : signals_(ioc), onHangup_(std::move(onHangup)) {}

void Hangup::Arm() {
  signals_.add(SIGHUP);
  wait();
  // Every other thread was started with the signal held, so it comes to this one, where
  // the handler above is in place already.
  const sigset_t set = hangupOnly();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Hangup::wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;
    onHangup_();
    wait();
  });
}

void ServerApp::ReloadFrom(std::string path, std::function<config::ConfigReading()> source) {
  configPath_ = std::move(path);
  configSource_ = std::move(source);
}

void ServerApp::reload() {
  // The file first, so that what the reload says is in the file after a rotation.
  const base::Error reopened = log::ReopenLogFile();
  log::Printf(notice::kHangup.text, configPath_);
  if (reopened) log::Printf(notice::kLogReopenFailed.text, reopened);
  if (!configSource_) return;

  const config::ConfigReading read = configSource_();
  if (read.readErr || read.parseErr) {
    if (read.readErr) {
      log::Printf(notice::kReloadReadFailed.text, read.readErr);
    } else {
      log::Printf(notice::kReloadParseFailed.text, read.parseErr);
    }
    metrics_->configReloadsFailure.Increment();
    return;
  }
  const config::ConfigReload next = config::ReloadServerConfig(running_, read.config);
  for (std::string_view key : next.kept) log::Printf(notice::kReloadKept.text, key);
  running_ = next.config;
  *live_ = LiveSettingsOf(running_);
  applyLive();
  if (next.applied.empty()) {
    log::Printf(notice::kReloadedUnchanged.text);
  } else {
    log::Printf(notice::kReloaded.text, joined(next.applied));
  }
  metrics_->configReloadsSuccess.Increment();
  metrics_->configLastReloadSuccess.Set(static_cast<double>(std::time(nullptr)));
}

// What is read where it is used needs nothing here: the time-outs, the retries.
void ServerApp::applyLive() {
  floorQuery_->SetOverload(live_->overload);
  db->SetTimeoutSeconds(live_->dbTimeoutSeconds);
  drain_->SetLimits(live_->shutdownGrace, std::chrono::seconds(live_->dbTimeoutSeconds));
}

}  // namespace liftpass::service
