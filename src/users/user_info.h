#pragma once

#include <cstdint>
#include <string>

namespace liftpass {

// One row of the table "user_infos".
struct UserInfo {
  std::string ID;        // id, primary key
  std::string Name;      // name
  std::string UserData;  // user_data

  // The user's floor, 0 to 29: first byte of SHA-256("19870615-<Name>-<UserData>") mod 30.
  std::int64_t GetFlour() const;
};

// The floor for a first digest byte: the byte, taken unsigned, mod 30.
std::int64_t FloorFromDigestByte(std::uint8_t first);

}  // namespace liftpass
