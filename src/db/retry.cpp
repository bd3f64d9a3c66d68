// Repeating a read, on a new connection, when it failed for a reason that may pass.
#include "db/retry.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "db/socket_wait.h"

namespace liftpass::db {

namespace asio = boost::asio;

namespace {

constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);

// SQLSTATEs after which the same read may succeed on another connection.
constexpr std::array<std::string_view, 11> kPassingStates = {
    "08000",  // connection_exception
    "08001",  // sqlclient_unable_to_establish_sqlconnection
    "08003",  // connection_does_not_exist
    "08004",  // sqlserver_rejected_establishment_of_sqlconnection
    "08006",  // connection_failure
    "08007",  // transaction_resolution_unknown
    "57P01",  // admin_shutdown: terminated by an administrator, or a fast shutdown
    "57P02",  // crash_shutdown: another server process crashed
    "57P03",  // cannot_connect_now: starting up, shutting down, in recovery
    "25006",  // read_only_sql_transaction: reached a standby
    "40001",  // serialization_failure: a standby's conflict with recovery
};

}  // namespace

bool NewConnectionMayCure(const base::Error& err) {
  if (err.IsIO()) return true;
  if (!err.IsServer()) return false;
  return std::find(kPassingStates.begin(), kPassingStates.end(), err.SqlState()) !=
         kPassingStates.end();
}

asio::awaitable<RetriedRead> RetryRead(std::int64_t budgetSeconds,
                                       std::function<asio::awaitable<QueryResult>()> read,
                                       std::function<void()> onRetry, base::WayOut* stop) {
  const auto stopping = [stop] { return stop != nullptr && stop->Taken(); };
  const auto first = std::chrono::steady_clock::now();
  const Deadline budgetEnd = budgetSeconds > 0 ? DeadlineAfter(budgetSeconds) : first;
  RetriedRead out;
  auto backoff = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kFirstBackoff);
  for (;;) {
    out.result = co_await read();
    if (!out.result.err || !NewConnectionMayCure(out.result.err)) co_return out;
    if (std::chrono::steady_clock::now() + backoff > budgetEnd) co_return out;
    if (stopping()) co_return out;
    {
      // The shared stop wakes this read's own way out, to which the backoff is bound.
      base::WayOut wake;
      std::optional<base::WayOut::Hook> hook;
      if (stop != nullptr) hook.emplace(*stop, [&wake] { wake.Take(); });
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
      co_await timer.async_wait(
          asio::bind_cancellation_slot(wake.Slot(), asio::as_tuple(asio::use_awaitable)));
      wake.Unbind();
    }
    // Read after the wait, whatever it gave: the stop may have come as it ended.
    if (stopping()) co_return out;
    backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kLongestBackoff);
    ++out.retries;
    if (onRetry) onRetry();
  }
}

}  // namespace liftpass::db
