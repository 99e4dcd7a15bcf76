/*
 * Checks the 40-digit security code of a hash and of a public key. A key is first hashed with
 * SHA-256, tag included, and the code of that digest is the code of the key, so both routes must
 * agree.
 */
#include "keys/security_code.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <set>
#include <string>

#include "keys/key_pair.h"
#include "tarnik/cpp/security_code.h"

namespace halcyx {
namespace {

bool AllDigits(const std::string& s) {
  return s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(SecurityCode, OfAHashIsItsFortyDigitsUnderTheSecurityCodeLabel) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    tarnik::Hash32 hash{};
    // The first and last bytes change together, from 00 and ff to 07 and f8, and the set then has
    // to hold eight different codes.
    hash[0] = static_cast<uint8_t>(i);
    hash[31] = static_cast<uint8_t>(0xff - i);
    const std::string code = SecurityCode(hash);
    EXPECT_EQ(code.size(), 40u);
    EXPECT_TRUE(AllDigits(code)) << code;
    EXPECT_EQ(code, tarnik::digits::hash_to_digits(hash, "Halcyx-1-ClientOnly-MAC-SecurityCode"));
    // Another label would give another code.
    EXPECT_NE(code, tarnik::digits::hash_to_digits(hash, "Halcyx-1-ClientOnly-MAC-SecurityCodes"));
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(SecurityCode, OfAPublicKeyCoversItsTaggedBytes) {
  const SigningKeyPair pair = SigningKeyPair::KeyGen();
  const tarnik::signing::PublicKey key = pair.PublicKey();

  tarnik::Hash32 digest;
  SHA256(key.data(), key.size(), digest.data());
  EXPECT_EQ(SecurityCode(key), SecurityCode(digest));
  EXPECT_EQ(pair.PublicKeySecurityCode(), SecurityCode(key));

  // Only the tag differs: the code differs.
  tarnik::signing::PublicKey retagged = key;
  // Turns the signing tag 01 01 into 01 03 and keeps the 32 key bytes. A code is still returned,
  // so the tag is hashed here, not checked.
  retagged.mutable_data()[1] = 3;
  EXPECT_NE(SecurityCode(retagged), SecurityCode(key));
  EXPECT_EQ(SecurityCode(retagged).size(), 40u);

  EXPECT_NE(SecurityCode(SigningKeyPair::KeyGen().PublicKey()), SecurityCode(key));
}

}  // namespace
}  // namespace halcyx
