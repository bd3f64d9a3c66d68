// The graceful drain on SIGTERM and SIGINT.
#include "service/drain.h"

#include <boost/asio/post.hpp>
#include <csignal>

#include "log/process_log.h"
#include "notice/catalogue.h"

namespace liftpass::service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// After the last query, how long the replies' connections get to close before the end.
constexpr auto kCloseWait = 1s;
constexpr auto kPoll = 20ms;

const char* signalName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

Drain::Drain(asio::io_context& ioc, std::chrono::seconds grace, std::chrono::seconds tryLimit,
             std::function<std::size_t()> openConnections)
    : ioc_(ioc),
      grace_(grace),
      tryLimit_(tryLimit),
      openConnections_(std::move(openConnections)),
      signals_(ioc),
      timer_(ioc),
      pollTimer_(ioc) {}

void Drain::Arm(std::function<void()> started, std::function<void()> finished) {
  started_ = std::move(started);
  finished_ = std::move(finished);
  armed_ = true;
  listen();
}

void Drain::SetLimits(std::chrono::seconds grace, std::chrono::seconds tryLimit) {
  if (draining_) return;
  grace_ = grace;
  tryLimit_ = tryLimit;
  listen();
}

// Without a grace the signals keep their default action, unless they were taken over
// before: then the handler gives them that action back when one comes.
void Drain::listen() {
  if (!armed_ || listening_ || grace_.count() <= 0) return;
  listening_ = true;
  signals_.add(SIGTERM);
  signals_.add(SIGINT);
  waitSignal();
}

void Drain::waitSignal() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (draining_ || grace_.count() <= 0) {
      if (draining_) log::Printf(notice::kDrainCut.text, signalName(signal));
      // Ends as the signal ends a process that does not drain.
      std::signal(signal, SIG_DFL);
      std::raise(signal);
      return;
    }
    start(signal);
    waitSignal();
  });
}

std::chrono::seconds Drain::Bound() const {
  if (tryLimit_.count() <= 0) return std::chrono::seconds(0);
  return grace_ + tryLimit_ + std::chrono::ceil<std::chrono::seconds>(kCloseWait);
}

void Drain::start(int signal) {
  draining_ = true;
  const auto queries = static_cast<long long>(inFlight_.size());
  if (Bound().count() > 0) {
    log::Printf(notice::kDrainStarted.text, signalName(signal), queries,
                static_cast<long long>((grace_ + tryLimit_).count()),
                static_cast<long long>(Bound().count()));
  } else {
    log::Printf(notice::kDrainStartedNoLimit.text, signalName(signal), queries,
                static_cast<long long>(grace_.count()));
  }
  stopAccepting_->Take();
  if (started_) started_();
  timer_.expires_after(grace_);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) graceOver();
  });
  if (inFlight_.empty()) finishWhenQuiet();
}

void Drain::graceOver() {
  graceOver_ = true;
  // Only hooked, never waited on: each lookup's backoff ends on its own way out.
  noNewTries_.Take();
  // Taking a way out may end a query's passage at once and so erase its entry: step first.
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    auto current = it++;
    if (current->turnedAway || current->leave == nullptr) continue;
    current->turnedAway = true;
    current->leave->Take();
  }
  if (inFlight_.empty()) finishWhenQuiet();
}

Drain::Query Drain::Enter(base::WayOut& leave) {
  inFlight_.push_back({&leave});
  auto entry = std::prev(inFlight_.end());
  // Read after the grace ran out (a kept connection's late request): no wait left for it.
  if (graceOver_) entry->turnedAway = true;
  return Query(this, entry);
}

Drain::Query::Query(Query&& other) noexcept : drain_(other.drain_), entry_(other.entry_) {
  other.drain_ = nullptr;
}

Drain::Query::~Query() {
  if (drain_ != nullptr) drain_->left(entry_);
}

bool Drain::Query::TurnedAway() const { return drain_ != nullptr && entry_->turnedAway; }

void Drain::Query::Released() {
  if (drain_ != nullptr) entry_->leave = nullptr;
}

void Drain::left(std::list<Query::Entry>::iterator entry) {
  if (draining_) ++(entry->turnedAway ? turnedAway_ : answered_);
  inFlight_.erase(entry);
  if (draining_ && inFlight_.empty()) finishWhenQuiet();
}

void Drain::finishWhenQuiet() {
  if (finishing_) return;
  finishing_ = true;
  quietSince_ = std::chrono::steady_clock::now();
  asio::post(ioc_, [this] { pollQuiet(); });
}

// Polled: the replies still have to be written and their connections closed, which the
// connections do on their own once the last query has left. A query read meanwhile (a new
// connection's first request) is waited for too.
void Drain::pollQuiet() {
  const auto now = std::chrono::steady_clock::now();
  if (!inFlight_.empty()) quietSince_ = now;
  const bool closed = !openConnections_ || openConnections_() == 0;
  if (!inFlight_.empty() || (!closed && now - quietSince_ < kCloseWait)) {
    pollTimer_.expires_after(kPoll);
    pollTimer_.async_wait([this](const boost::system::error_code&) { pollQuiet(); });
    return;
  }
  log::Printf(notice::kDrainEnded.text, static_cast<long long>(answered_),
              static_cast<long long>(turnedAway_));
  timer_.cancel();
  if (finished_) finished_();
}

}  // namespace liftpass::service
