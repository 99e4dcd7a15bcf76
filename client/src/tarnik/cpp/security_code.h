#pragma once

#include <string>

#include "tarnik/cpp/span.h"

namespace halcyx {
namespace tarnik {
namespace digits {

// The length of a security code in decimal digits.
constexpr size_t kSecurityCodeDigits = 40;

// hash_to_digits turns `hash` into the 40 decimal digits shown to users as a
// security code, bound to `label` (all of its bytes) so that codes of
// different purposes never coincide. The digits are four groups of ten, each
// left-padded with '0'. Throws CryptoException 2, 3 or 4 when libcrypto
// refuses to start.
std::string hash_to_digits(const Hash32& hash, const std::string& label);

}  // namespace digits
}  // namespace tarnik
}  // namespace halcyx
