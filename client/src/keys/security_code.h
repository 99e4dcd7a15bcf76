// The 40-digit security code that stands for a public key when it is shown
// to users, who compare it between devices.
#pragma once

#include <string>

#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// kSecurityCodeLength is the length of every security code.
constexpr size_t kSecurityCodeLength = 40;

// SecurityCode returns the security code of `hash`: its digits under the
// label "Halcyx-1-ClientOnly-MAC-SecurityCode", padded with "0" or cut to
// exactly 40 characters. Throws CryptoException 2, 3 or 4 when libcrypto
// refuses to start.
std::string SecurityCode(const tarnik::Hash32& hash);

// SecurityCode of a public key is that of the SHA-256 of its 34 tagged
// bytes, so a key with other tag bytes has another code.
std::string SecurityCode(const tarnik::signing::PublicKey& key);

}  // namespace halcyx
