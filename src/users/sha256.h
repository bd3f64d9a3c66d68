// SHA-256 fetched once from a private OpenSSL library context.
#pragma once

// SHA-256 from a library context of the program's own, so that the OpenSSL
// configuration of the environment (OPENSSL_CONF) cannot take the digest away.

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace liftpass::users {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // Loads the named OpenSSL provider into a fresh library context and fetches
  // SHA-256 from it. A failure is kept and reported by every Digest call.
  explicit Sha256(const char* provider);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // The program's instance, from OpenSSL's built-in "default" provider; made on
  // first use and kept until the process ends. Thread-safe.
  static const Sha256& Shared();

  // The digest of `data`, or why none could be computed. Thread-safe.
  base::Result<Sha256Digest> Digest(std::string_view data) const;

 private:
  OSSL_LIB_CTX* ctx_ = nullptr;
  OSSL_PROVIDER* provider_ = nullptr;
  EVP_MD* md_ = nullptr;
  base::Error unavailable_;
};

}  // namespace liftpass::users
