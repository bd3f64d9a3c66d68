// Opening one server connection without blocking the event loop (internal to db).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "db/outside_settings.h"
#include "db/resolve.h"
#include "db/settings.h"
#include "db/socket_wait.h"

namespace liftpass::db {

class Connection;

// Everything needed to open a connection, fixed when the session is opened.
struct ConnectPlan {
  Settings settings;
  OutsideSettings outside;
  std::vector<std::pair<std::string, std::string>> pinned;  // see PinnedOptions
};

// The libpq connection string for one attempt at `target`, asking libpq for the role
// `sessionAttrs`. It holds the password: it goes to libpq and nowhere else.
std::string LibpqConnInfo(const ConnectPlan& plan, const Target& target,
                          std::string_view sessionAttrs);

// The role each pass over the address list asks for. "prefer-standby" is two passes,
// the first accepting only a standby and the second any server, as libpq does over its
// host list; every other role is one pass asking for itself.
std::vector<std::string> SessionAttrPasses(const std::string& targetSessionAttrs);

// Resolves the host setting and tries its addresses in order, once per pass of
// SessionAttrPasses, each attempt within PGCONNECT_TIMEOUT and db_timeout_seconds when
// set, and all of it, the resolving included, by `tryEnd`: each attempt gets an even share
// of what is left of it (so one address that never answers does not starve the others),
// and once it has passed no further address is tried. The first attempt that completes the start-up
// (and the role test) gives `out`. Otherwise the error of the last attempt; a refusal for a wrong
// password (28P01), a missing database (3D000) or a missing right to connect (42501) ends
// the search at once, since every other address of that server would refuse the same.
// The event loop never blocks: names are resolved on a helper thread, the socket is
// watched through the loop.
boost::asio::awaitable<base::Error> Connect(const ConnectPlan& plan,
                                            std::unique_ptr<Connection>& out,
                                            Deadline tryEnd = kNoDeadline);

}  // namespace liftpass::db
