#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnik/cpp/span.h"

namespace halcyx {
namespace tarnik {
namespace sha256 {

// sha256 returns the SHA-256 digest of `data` (a string's bytes, without
// terminator). Throws CryptoException 2, 3 or 4 when libcrypto refuses to
// start.
Hash32 sha256(ByteSpan data);
Hash32 sha256(const std::vector<uint8_t>& data);
Hash32 sha256(const std::string& data);

// hmac_sha256 returns HMAC-SHA256 of `message` under `key`. Throws
// CryptoException 56 when libcrypto fails or yields other than 32 bytes, 2, 3
// or 4 when it refuses to start, and std::length_error for a key longer than
// INT32_MAX bytes.
Hash32 hmac_sha256(ByteSpan key, ByteSpan message);
Hash32 hmac_sha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& message);
Hash32 hmac_sha256(const std::vector<uint8_t>& key, const std::string& message);

// The primitives the public forms call; the crypto layer uses these directly.
namespace internal_tarnik_only {
Hash32 sha256(ByteSpan data);
Hash32 hmac_sha256(ByteSpan key, ByteSpan message);
}  // namespace internal_tarnik_only

}  // namespace sha256
}  // namespace tarnik
}  // namespace halcyx
