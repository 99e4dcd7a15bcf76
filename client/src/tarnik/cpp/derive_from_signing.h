#pragma once

#include <string_view>

#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {
namespace encryption {
namespace symmetric {

// derive_key derives from the 64 raw secret-key bytes of `key` (the Ed25519
// seed, then the public key); its two tag bytes are neither used nor checked.
// Fails as tarnik_derive_key (56 when an HMAC step fails).
SecretKey derive_key(const signing::PrivateKey& key, std::string_view context, const Salt32& salt);

}  // namespace symmetric
}  // namespace encryption
}  // namespace tarnik
}  // namespace halcyx
