// GET /calc: the floor of one user, after the pacing gate.
#include "service/floor_query.h"

#include <chrono>
#include <string>

#include "base/text_escape.h"
#include "db/session.h"
#include "http/engine.h"
#include "log/process_log.h"
#include "service/drain.h"
#include "service/server_response.h"
#include "users/user_info.h"
#include "users/user_lookup.h"

namespace liftpass::service {

namespace asio = boost::asio;

namespace {

// An identifier of exactly this many bytes is refused before the gate. The length and
// the reply are part of the service's interface with its clients: keep them as they are.
constexpr std::size_t kRefusedIdLength = 19;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A query's way out of the gate when its client goes or the drain ends. Shared with the
// watch's callback, so that the way out outlives a take even when the query ends in it.
struct Departure {
  base::WayOut out;
  bool gone = false;
};

}  // namespace

FloorQueryDeps GateAndDatabase(TokenChannel& requestChan, TokenChannel& responseChan,
                               GateBacklog& backlog, std::shared_ptr<db::Session> session,
                               const std::int64_t* retrySeconds, prometheus::Counter* lookupRetries,
                               base::WayOut* stopRetrying) {
  FloorQueryDeps deps;
  deps.passGate = [&requestChan, &responseChan, &backlog](base::WayOut* leave) {
    return PassGate(requestChan, responseChan, backlog, leave);
  };
  deps.predictedWait = [&backlog] { return backlog.PredictedWait(GateBacklog::Clock::now()); };
  deps.gateHold = backlog.Hold();
  deps.findUser = [session = std::move(session), retrySeconds, lookupRetries,
                   stopRetrying](users::UserInfo& user) {
    std::function<void()> onRetry;
    if (lookupRetries != nullptr) onRetry = [lookupRetries] { lookupRetries->Increment(); };
    return users::FindUserByID(*session, user, retrySeconds != nullptr ? *retrySeconds : 0,
                               std::move(onRetry), stopRetrying);
  };
  return deps;
}

FloorQuery::FloorQuery(FloorQueryDeps deps, metrics::ServiceMetrics& metrics,
                       OverloadSettings overload)
    : deps_(std::move(deps)), metrics_(metrics), overload_(overload), comeBacks_(deps_.gateHold) {
  for (const FloorOutcomeRow& row : kFloorOutcomes) {
    counts_[static_cast<std::size_t>(row.outcome)] =
        &metrics_.floorQueries.Add({{"outcome", std::string(row.label)}});
  }
}

void FloorQuery::answer(http::Context& c, FloorOutcome outcome, const Detail& d) {
  const FloorOutcomeRow& row = RowOf(outcome);
  counts_[static_cast<std::size_t>(outcome)]->Increment();
  switch (row.logShape) {
    case LogShape::kNone:
      break;
    case LogShape::kId:
      log::Printf(row.logLine, d.id);
      break;
    case LogShape::kIdError:
      log::Printf(row.logLine, d.id, d.error);
      break;
    case LogShape::kIdFloor:
      log::Printf(row.logLine, d.id, d.floor);
      break;
  }
  c.Json(row.status,
         EncodeServerResponse({row.success, row.success ? d.floor : 0, std::string(row.message)}));
}

asio::awaitable<void> FloorQuery::Serve(http::Context& c) {
  const std::string id = c.Query("request_id");
  if (id.empty()) {
    answer(c, FloorOutcome::kBadRequest, {});
    co_return;
  }
  if (id.size() == kRefusedIdLength) {
    answer(c, FloorOutcome::kRefused, {});
    co_return;
  }

  if (overload_.maxWait.count() > 0) {
    // Turned away before it joins: it would be answered too late to matter, and
    // waiting would only make the queries behind it later still.
    const std::chrono::nanoseconds predicted = deps_.predictedWait();
    if (predicted > overload_.maxWait) {
      // A come-back of its own, so that those turned away together do not return together.
      const std::chrono::seconds comeBack = comeBacks_.Book(
          std::chrono::steady_clock::now(), predicted - overload_.maxWait, overload_.maxWait);
      c.SetHeader("Retry-After", std::to_string(comeBack.count()));
      answer(c, FloorOutcome::kTurnedAway, {});
      co_return;
    }
  }
  std::shared_ptr<Departure> departure;
  base::WayOut* leave = nullptr;
  if (overload_.dropAbandoned || deps_.drain != nullptr) {
    departure = std::make_shared<Departure>();
    leave = &departure->out;
  }
  if (overload_.dropAbandoned) {
    c.OnClientGone([departure] {
      departure->gone = true;
      departure->out.Take();
    });
  }
  // Counted by the drain from here to the reply; made to leave the gate when the drain's
  // grace runs out first.
  Drain::Query inFlight = deps_.drain ? deps_.drain->Enter(departure->out) : Drain::Query();
  if (inFlight.TurnedAway()) {
    // Read after the grace ran out: no time is left to wait in.
    answer(c, FloorOutcome::kDrained, {});
    co_return;
  }

  const auto handedOver = std::chrono::steady_clock::now();
  metrics_.gateWaiting.Increment();
  const GatePassage passage = co_await deps_.passGate(leave);
  const auto released = std::chrono::steady_clock::now();
  metrics_.gateWaiting.Decrement();
  // A client that went between the hand-over and the release (or as it came) gets no
  // lookup either; the gate's pace was kept whatever it did.
  inFlight.Released();
  if (passage == GatePassage::kLeft && inFlight.TurnedAway()) {
    // The drain's grace ran out first: answered at once, so that a proxy can try the
    // query elsewhere (the draining listener closes the connection after it).
    answer(c, FloorOutcome::kDrained, {});
    co_return;
  }
  if (passage == GatePassage::kLeft || (departure && departure->gone)) {
    answer(c, FloorOutcome::kAbandoned, {});
    co_return;
  }
  metrics_.gateWaitSeconds.Observe(seconds(released - handedOver));
  co_await lookUp(c, id, released);
}

asio::awaitable<void> FloorQuery::lookUp(http::Context& c, const std::string& id,
                                         std::chrono::steady_clock::time_point released) {
  users::UserInfo user;
  user.ID = id;
  const users::LookupResult found = co_await deps_.findUser(user);
  metrics_.lookupDurationSeconds.Observe(seconds(std::chrono::steady_clock::now() - released));

  // Outside bytes must not break or forge log lines.
  const std::string logId = base::EscapeControlBytes(id);
  if (found.err.IsNotFound()) {
    answer(c, FloorOutcome::kNotFound, {.id = logId});
  } else if (found.err) {
    answer(c, FloorOutcome::kFailed,
           {.id = logId, .error = base::EscapeControlBytes(found.err.Text())});
  } else if (const base::Result<std::int64_t> floor = user.DeriveFloor(*deps_.sha256); floor.err) {
    // Without a digest there is no floor: answer as a failed lookup, never with a made-up one.
    answer(c, FloorOutcome::kFailed,
           {.id = logId, .error = base::EscapeControlBytes(floor.err.Text())});
  } else {
    answer(c, FloorOutcome::kFound, {.id = logId, .floor = floor.value});
  }
}

}  // namespace liftpass::service
