// SHA-256 fetched once from a private OpenSSL library context.
#include "users/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <string>

namespace liftpass::users {

namespace {

// The failed step with the reason at the head of this thread's OpenSSL error
// queue; the queue is emptied so that a later failure does not show this one.
base::Error openSslError(std::string what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  what += ": ";
  if (code == 0) {
    what += "no reason given by OpenSSL";
  } else {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    what += reason;
  }
  return base::Error::New(std::move(what));
}

}  // namespace

Sha256::Sha256(const char* provider) {
  const std::string name = std::string("OpenSSL provider \"") + provider + "\"";
  ctx_ = OSSL_LIB_CTX_new();
  if (ctx_ == nullptr) {
    unavailable_ = openSslError("SHA-256 unavailable: no OpenSSL library context");
    return;
  }
  provider_ = OSSL_PROVIDER_load(ctx_, provider);
  if (provider_ == nullptr) {
    unavailable_ = openSslError("SHA-256 unavailable: cannot load " + name);
    return;
  }
  md_ = EVP_MD_fetch(ctx_, "SHA2-256", nullptr);
  if (md_ == nullptr) unavailable_ = openSslError("SHA-256 unavailable: not in " + name);
}

Sha256::~Sha256() {
  EVP_MD_free(md_);
  if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
  OSSL_LIB_CTX_free(ctx_);
}

const Sha256& Sha256::Shared() {
  static const Sha256* shared = new Sha256("default");  // used by handlers until the process ends
  return *shared;
}

base::Result<Sha256Digest> Sha256::Digest(std::string_view data) const {
  if (unavailable_) return {{}, unavailable_};
  base::Result<Sha256Digest> out;
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out.value.data(), &length, md_, nullptr) != 1) {
    out.err = openSslError("SHA-256 failed");
  } else if (length != out.value.size()) {
    out.err = base::Error::New("SHA-256 failed: digest of " + std::to_string(length) + " bytes");
  }
  return out;
}

}  // namespace liftpass::users
