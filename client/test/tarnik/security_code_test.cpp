/*
 * Compares hash_to_digits with fixed 40-digit results, then checks that a change to the hash or to
 * the label changes the code. Two helpers build the 32-byte inputs, one from a hex string and one
 * from an arithmetic pattern. The function is called directly with no setup, so the tests do not
 * depend on each other.
 */
#include "tarnik/cpp/security_code.h"

#include <gtest/gtest.h>

#include <string>

namespace halcyx {
namespace tarnik {
namespace digits {
namespace {

// Expects 64 hex digits and reads two for each byte, so "cd70" at the start becomes cd, 70.
Hash32 HashFromHex(const std::string& hex) {
  Hash32 out{};
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// Values wrap modulo 256. Filled(0, 1) runs from 00 to 1f, and a step of 0 repeats the first byte.
Hash32 Filled(uint8_t first, uint8_t step) {
  Hash32 out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(first + step * i);
  return out;
}

const char kSecurityCodeLabel[] = "Halcyx-1-ClientOnly-MAC-SecurityCode";

// Expected digits computed independently (Python hashlib) from the
// derivation: SHA-256(SHA-256(label) || hash), four little-endian 64-bit
// words, each modulo 10^10 as ten digits.
TEST(HashToDigits, KnownAnswers) {
  struct Case {
    const char* name;
    Hash32 hash;
    std::string label;
    const char* digits;
  };
  const Case kCases[] = {
      {"zero hash, label abc", Hash32{}, "abc", "8300345874628555374969120488845831560262"},
      {"zero hash, empty label", Hash32{}, "", "2395429399946256216626442098257020983287"},
      {"bytes 00..1f, security-code label", Filled(0, 1), kSecurityCodeLabel,
       "1828788591956372184456414567038983150928"},
      {"all ff, security-code label", Filled(0xff, 0), kSecurityCodeLabel,
       "1416893681778782405101042606737428847566"},
      // The first group is 0021046982: its leading zeros must survive.
      {"leading zeros in a group",
       HashFromHex("cd70bea023f752a0564abb6ed08d42c1440f2e33e29914e55e0be1595e24f45a"),
       kSecurityCodeLabel, "0021046982899500718593972937546023526253"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each group must be padded to ten digits. Printed as a bare number, 0021046982 would lose two
    // digits, leaving 38 in all and shifting the groups after it.
    EXPECT_EQ(hash_to_digits(c.hash, c.label), c.digits);
  }
}

TEST(HashToDigits, LabelAndHashBothBindTheCode) {
  const Hash32 hash = Filled(1, 3);
  Hash32 other = hash;
  // The last byte changes by one bit, from 5e to 5f, so a derivation that stopped short of the end
  // of the hash would be noticed.
  other[31] ^= 0x01;
  const std::string base = hash_to_digits(hash, kSecurityCodeLabel);
  EXPECT_NE(base, hash_to_digits(other, kSecurityCodeLabel));
  EXPECT_NE(base, hash_to_digits(hash, std::string(kSecurityCodeLabel) + "x"));
  EXPECT_EQ(base, hash_to_digits(hash, kSecurityCodeLabel));
}

}  // namespace
}  // namespace digits
}  // namespace tarnik
}  // namespace halcyx
