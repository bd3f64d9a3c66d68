// Turning the host setting into the addresses to try, without blocking the event loop
// (internal to db).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/settings.h"
#include "db/socket_wait.h"

namespace liftpass::db {

// One address to try.
struct Target {
  std::string host;      // the name as configured (or the socket directory)
  std::string hostaddr;  // the numeric address; "" for a Unix-domain socket
  std::string network;   // "tcp" or "unix", for dial error texts
  std::string address;   // "127.0.0.1:5432", "[::1]:5432" or the socket file
};

// The addresses of `settings.host`: a socket directory (starting with "/") gives its
// one socket file; otherwise every name of the comma-separated list is resolved, in
// order, to all its addresses. Every name must resolve: one that does not fails the
// whole list with "hostname resolving error", whatever the others would give, and an
// empty name counts as one that does not resolve. Names are resolved on a helper
// thread, so the event loop never waits for the system resolver; a resolver still silent
// at `by` fails the list as timed out (db_timeout_seconds).
boost::asio::awaitable<base::Error> ResolveTargets(const Settings& settings,
                                                   std::vector<Target>& out,
                                                   Deadline by = kNoDeadline);

}  // namespace liftpass::db
