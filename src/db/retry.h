// Repeating a read, on a new connection, when it failed for a reason that may pass.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>

#include "base/error.h"
#include "base/way_out.h"
#include "db/query_result.h"

namespace liftpass::db {

// Whether a statement's error may go away on a new connection a moment later:
//   I/O errors: the connection refused, reset or closed, a db_timeout_seconds limit run
//     out, no server of the role asked for (a standby where read-write is asked, while
//     a new primary is chosen), a host name that did not resolve;
//   server errors: class 08 (connection exception) but 08P01, 57P01 (terminated by an
//     administrator or a fast shutdown), 57P02 (crash of another server process),
//     57P03 (starting up, shutting down, in recovery), 25006 (a read-only session),
//     40001 (a standby cancelled the read for a conflict with recovery).
// Never: every other server error (a missing table 42P01, no permission 42501, a wrong
// password 28P01, no such database 3D000, ...), unusable settings, a failed TLS or SASL
// handshake, not found.
bool NewConnectionMayCure(const base::Error& err);

// A read's last result and how many times it was repeated.
struct RetriedRead {
  QueryResult result;
  std::int64_t retries = 0;
};

// Runs `read`; while it fails with an error NewConnectionMayCure accepts, waits a short
// backoff (100 ms, doubling up to 1 s) and runs it again, as long as the next try
// begins within `budgetSeconds` of the first. 0 (or less): exactly one try. Only for a
// read that is safe to repeat: the session hands each try a connection that has
// passed its test, or a new one, never the one that failed. `onRetry`, when set, is
// called as each repetition begins. Once `stop` (when given) is taken, no new try begins
// and the last result stands: a backoff under way ends at once, and a try already running
// is not cut (its own deadline bounds it). `stop` is only read and hooked, never bound:
// any number of reads may share it. Runs on the session's event loop.
boost::asio::awaitable<RetriedRead> RetryRead(
    std::int64_t budgetSeconds, std::function<boost::asio::awaitable<QueryResult>()> read,
    std::function<void()> onRetry = {}, base::WayOut* stop = nullptr);

}  // namespace liftpass::db
