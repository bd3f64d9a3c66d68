// GET /calc: the floor of one user, after the pacing gate.
#include "service/floor_query.h"

#include <chrono>

#include "base/text_escape.h"
#include "db/session.h"
#include "http/engine.h"
#include "log/process_log.h"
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

}  // namespace

FloorQueryDeps GateAndDatabase(TokenChannel& requestChan, TokenChannel& responseChan,
                               std::shared_ptr<db::Session> session) {
  FloorQueryDeps deps;
  deps.passGate = [&requestChan, &responseChan] { return PassGate(requestChan, responseChan); };
  deps.findUser = [session = std::move(session)](users::UserInfo& user) {
    return users::FindUserByID(*session, user);
  };
  return deps;
}

FloorQuery::FloorQuery(FloorQueryDeps deps, metrics::ServiceMetrics& metrics)
    : deps_(std::move(deps)), metrics_(metrics) {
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

  const auto handedOver = std::chrono::steady_clock::now();
  metrics_.gateWaiting.Increment();
  co_await deps_.passGate();
  const auto released = std::chrono::steady_clock::now();
  metrics_.gateWaiting.Decrement();
  metrics_.gateWaitSeconds.Observe(seconds(released - handedOver));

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
  } else if (const users::FlourResult flour = user.TryGetFlour(*deps_.sha256); flour.err) {
    // Without a digest there is no floor: answer as a failed lookup, never with a made-up one.
    answer(c, FloorOutcome::kFailed,
           {.id = logId, .error = base::EscapeControlBytes(flour.err.Text())});
  } else {
    answer(c, FloorOutcome::kFound, {.id = logId, .floor = flour.floor});
  }
}

}  // namespace liftpass::service
