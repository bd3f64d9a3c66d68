// The user record and its floor rule.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "users/sha256.h"

namespace liftpass::users {

// One row of the table "user_infos".
struct UserInfo {
  std::string ID;        // id, primary key
  std::string Name;      // name
  std::string UserData;  // user_data

  // GetFlour, not GetFloor: the name is part of the program's interface and stays as it is.
  // The user's floor, 0 to 29: first byte of SHA-256("19870615-<Name>-<UserData>") mod 30.
  // A floor is never made up: when no digest can be computed this throws
  // std::runtime_error with the reason. Callers that answer for the failure use DeriveFloor.
  std::int64_t GetFlour() const;

  // The same rule, with a digest failure reported as an error value.
  base::Result<std::int64_t> DeriveFloor(const Sha256& sha256 = Sha256::Shared()) const;
};

// The floor for a first digest byte: the byte, taken unsigned, mod 30.
std::int64_t FloorFromDigestByte(std::uint8_t first);

}  // namespace liftpass::users
