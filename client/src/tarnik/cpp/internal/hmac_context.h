#pragma once

#include <cstdint>

#include "tarnik/cpp/internal/openssl_util.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace tarnik {
namespace sha256 {
namespace internal_tarnik_only {

// HmacSha256Context is one libcrypto HMAC-SHA256 context that can be keyed
// again, so HKDF's extract and expand share it. Every failing libcrypto step
// throws CryptoException 56; the context is freed on every path.
class HmacSha256Context {
 public:
  static constexpr size_t kOutputSize = 32;

  HmacSha256Context();

  // init (re)starts the MAC under `key`; an empty key is a valid, empty HMAC
  // key. Throws std::length_error for a key longer than INT32_MAX bytes.
  void init(ByteSpan key);
  void update(ByteSpan data);
  // final writes exactly 32 bytes to `out`; any other length throws 56.
  void final(uint8_t out[kOutputSize]);

 private:
  ossl::MacCtx ctx_;
};

}  // namespace internal_tarnik_only
}  // namespace sha256
}  // namespace tarnik
}  // namespace halcyx
