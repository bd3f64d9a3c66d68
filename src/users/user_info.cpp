#include "users/user_info.h"

#include <openssl/evp.h>

#include <string>

namespace liftpass {

std::int64_t FloorFromDigestByte(std::uint8_t first) { return first % 30; }

std::int64_t UserInfo::GetFlour() const {
  const std::string input = "19870615-" + Name + "-" + UserData;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 over a memory buffer does not fail; if libcrypto ever did, an
  // all-zero digest gives floor 0 rather than a crash.
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    digest[0] = 0;
  }
  return FloorFromDigestByte(digest[0]);
}

}  // namespace liftpass
