// The migration of the table "user_infos": create it, or complete an existing one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "db/session.h"

namespace liftpass::users {

// Creates the table "user_infos" with its index "idx_user_infos_id", or brings an
// existing table to at least the record's text columns and the index. Never drops
// anything but a column's own unique constraint "uni_user_infos_<column>".
// Statements run one after another, each waiting for the server's answer. Returns the
// first error of a schema change or of a column read (as the session gives it); what
// ran before it stays done. Runs on the session's event loop.
boost::asio::awaitable<base::Error> MigrateUserInfos(db::Session& session);

}  // namespace liftpass::users
