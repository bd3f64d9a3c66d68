#pragma once

#include <cstdint>

#include "base/error.h"
#include "db/session.h"
#include "users/user_info.h"

namespace liftpass {

// The lookup's "not found" outcome. Recognise it with err.Is(ErrRecordNotFound);
// its text is "record not found".
extern const Error ErrRecordNotFound;

// Outcome of a primary-key lookup: found (no error, 1 row), not found
// (ErrRecordNotFound, 0 rows) or failed (the statement's error, 0 rows).
struct LookupResult {
  Error err;
  std::int64_t rowsRead = 0;
};

// Reads the row whose id equals user.ID byte for byte (no trimming or case folding)
// and fills ID, Name and UserData from it; a NULL leaves its field as it was.
// On any other outcome `user` is unchanged. Logs nothing. Thread-safe.
LookupResult FindUserByID(db::Session& session, UserInfo& user);

}  // namespace liftpass
