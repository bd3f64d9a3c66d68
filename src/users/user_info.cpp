// The user record and its floor rule.
#include "users/user_info.h"

#include <stdexcept>
#include <string>

namespace liftpass::users {

// A byte of 200 gives 20, and the highest, 255, gives 15.
std::int64_t FloorFromDigestByte(std::uint8_t first) { return first % 30; }

base::Result<std::int64_t> UserInfo::DeriveFloor(const Sha256& sha256) const {
  // Changing the prefix, the hyphens or the field order would move existing users to other floors.
  const base::Result<Sha256Digest> digest = sha256.Digest("19870615-" + Name + "-" + UserData);
  // The 0 is also a valid floor, so callers must check the error before the value.
  if (digest.err) return {0, digest.err};
  return {FloorFromDigestByte(digest.value[0]), base::Error()};
}

std::int64_t UserInfo::GetFlour() const {
  const base::Result<std::int64_t> floor = DeriveFloor();
  if (floor.err) throw std::runtime_error(floor.err.Text());
  return floor.value;
}

}  // namespace liftpass::users
