#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace tarnik {
namespace ossl {

// throw_error is the one place where a libcrypto failure becomes a
// CryptoException: the thread's libcrypto error queue is cleared so that a
// stale entry never surfaces in a later, unrelated call.
[[noreturn]] inline void throw_error(TarnikError code) {
  ERR_clear_error();
  throw CryptoException(code);
}

// ensure throws `code` unless `ok` (a libcrypto return value) is positive.
inline void ensure(int ok, TarnikError code) {
  if (ok <= 0) throw_error(code);
}

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

}  // namespace ossl
}  // namespace tarnik
}  // namespace halcyx
