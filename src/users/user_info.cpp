// The user record and its floor rule.
#include "users/user_info.h"

#include <stdexcept>
#include <string>

namespace liftpass::users {

std::int64_t FloorFromDigestByte(std::uint8_t first) { return first % 30; }

FlourResult UserInfo::TryGetFlour(const Sha256& sha256) const {
  const std::string input = "19870615-" + Name + "-" + UserData;
  Sha256Digest digest;
  if (base::Error err = sha256.Digest(input, digest)) return {0, err};
  return {FloorFromDigestByte(digest[0]), base::Error()};
}

std::int64_t UserInfo::GetFlour() const {
  const FlourResult r = TryGetFlour();
  if (r.err) throw std::runtime_error(r.err.Text());
  return r.floor;
}

}  // namespace liftpass::users
