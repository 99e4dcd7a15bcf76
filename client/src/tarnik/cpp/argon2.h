#pragma once

#include <array>
#include <cstdint>

#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {
namespace pwhash {

using Salt16 = std::array<uint8_t, 16>;

// argon2id hashes `password` (may be empty) with `salt` by Argon2id v1.3,
// 2 passes over 64 MiB, to 32 bytes. The result is key material, so it comes
// back as a SecretKey. Throws CryptoException 1 when libsodium fails to
// initialise and 55 when the hash fails (for example out of memory).
encryption::symmetric::SecretKey argon2id(ByteSpan password, const Salt16& salt);

// derive_key_with_pwhash returns the same key as argon2id and fails as it does.
encryption::symmetric::SecretKey derive_key_with_pwhash(ByteSpan password, const Salt16& salt);

}  // namespace pwhash
}  // namespace tarnik
}  // namespace halcyx
