#pragma once

#include <cstdint>

#include "tarnik/cpp/span.h"

namespace halcyx {
namespace tarnik {
namespace sha256 {
namespace internal_tarnik_only {

// HmacSha256Context is HMAC-SHA256 over libcrypto's SHA-256 block functions
// that can be keyed again, so HKDF's extract and expand share it. Its state
// lives in the object: libcrypto's MAC and digest objects allocate and free
// a context on every start, which costs more than the short messages this
// layer authenticates (a rekey derives a key per participant). Every failing
// libcrypto step throws CryptoException 56; the hash state and the kept
// outer key block are wiped when the object goes.
class HmacSha256Context {
 public:
  static constexpr size_t kOutputSize = 32;

  HmacSha256Context();
  ~HmacSha256Context();
  HmacSha256Context(const HmacSha256Context&) = delete;
  HmacSha256Context& operator=(const HmacSha256Context&) = delete;

  // init (re)starts the MAC under `key`; an empty key is a valid, empty HMAC
  // key. Throws std::length_error for a key longer than INT32_MAX bytes.
  void init(ByteSpan key);
  void update(ByteSpan data);
  // final writes exactly 32 bytes to `out`; any other length throws 56.
  void final(uint8_t out[kOutputSize]);

 private:
  static constexpr size_t kBlockSize = 64;
  static constexpr size_t kStateSize = 128;  // holds libcrypto's SHA256_CTX

  alignas(16) uint8_t state_[kStateSize];
  // The key block XORed with the outer pad, kept from init to final.
  uint8_t outer_pad_[kBlockSize];
  bool keyed_ = false;
};

}  // namespace internal_tarnik_only
}  // namespace sha256
}  // namespace tarnik
}  // namespace halcyx
