#include "keys/security_code.h"

#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/security_code.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {

std::string SecurityCode(const tarnik::Hash32& hash) {
  std::string digits =
      tarnik::digits::hash_to_digits(hash, constants::kLabel1ClientOnlyMACSecurityCode);
  // Users compare codes of fixed length; the digit layer's length is its own
  // business.
  digits.resize(kSecurityCodeLength, '0');
  return digits;
}

std::string SecurityCode(const tarnik::signing::PublicKey& key) {
  return SecurityCode(tarnik::sha256::sha256(key.bytes()));
}

}  // namespace halcyx
