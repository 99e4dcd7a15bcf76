// The baselines of the signature benchmarks verify with libcrypto directly,
// holding only the public half of a key as a verifier does.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace halcyx {
namespace bench {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// PublicOnly copies the public half of `key` into a key of its own.
inline PKey PublicOnly(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  const unsigned char* p = der;
  PKey out(len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr, EVP_PKEY_free);
  OPENSSL_free(der);
  return out;
}

}  // namespace bench
}  // namespace halcyx
