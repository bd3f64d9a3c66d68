#pragma once

#include "base/error.h"
#include "db/session.h"

namespace liftpass {

// Creates the table "user_infos" with its index "idx_user_infos_id", or brings an
// existing table to at least the record's text columns and the index. Never drops
// anything but a column's own unique constraint "uni_user_infos_<column>".
// Returns the first error of a schema change or of a column read; what ran before
// it stays done.
Error MigrateUserInfos(db::Session& session);

}  // namespace liftpass
