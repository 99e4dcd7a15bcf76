/*
 * Checks 32-byte seeds, with and without a generation number: how they are built, fingerprinted,
 * turned into keys and printed. Derivation has two steps: HKDF-HMAC-SHA256 over the seed, salt and
 * label gives a secret key, and that key in turn seeds an encryption or signing pair. The tests
 * compute each step apart and compare it with the class. The generation is carried beside the seed
 * and leaves the fingerprint unchanged.
 */
#include "keys/secret_key_seed.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "keys_test_util.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace {

using keys_test::ExpectCrypto;
using keys_test::ExpectInternal;
namespace symmetric = tarnik::encryption::symmetric;

constexpr char kLabel[] = "Halcyx-1-ClientOnly-KDF-KeyMeetingSeed";

// Gives the bytes 1 to n. For the lengths used here none is zero or repeated, so a seed that was
// cut, padded or reordered would show.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i + 1);
  return out;
}

TEST(SecretKeySeedTest, FromBytesNeedsExactly32) {
  for (size_t n : {0u, 1u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    // For n = 0 the vector's data() may be null, and the length error is still expected. The
    // length must therefore be checked before the pointer; the null pointer at the end of this
    // test has the right length and gives a logic_error instead.
    const std::vector<uint8_t> bytes = Counting(n);
    const std::string message = "unexpected key length: " + std::to_string(n) + " expected: 32";
    ExpectInternal<ClientException>([&] { SecretKeySeedBase(bytes.data(), n); }, 3004, 0, message);
    ExpectInternal<ClientException>([&] { SecretKeySeed(bytes.data(), n, 7); }, 3004, 0, message);
  }
  const std::vector<uint8_t> bytes = Counting(32);
  EXPECT_TRUE(SecretKeySeedBase(bytes.data(), 32).Seed().span().to_vector() == bytes);
  const SecretKeySeed seed(bytes.data(), 32, 7);
  EXPECT_TRUE(seed.Seed().span().to_vector() == bytes);
  EXPECT_EQ(seed.Generation(), 7u);
  EXPECT_THROW(SecretKeySeedBase(nullptr, 32), std::logic_error);
}

TEST(SecretKeySeedTest, FromAMeetingKeyNeedsExactly32) {
  for (size_t n : {0u, 31u, 33u}) {
    SCOPED_TRACE(n);
    // A vector of the wrong size ends in a CryptoException with code 31, not in the
    // ClientException 3004 of the pointer form, so callers have to handle each form's own error.
    ExpectCrypto(
        [&] { SecretKeySeed(Counting(n), 1); }, 31,
        "from_vector: SecretKey k size is " + std::to_string(n) + ", should be equal to 32");
  }
  // The largest 32-bit generation must come back whole.
  const SecretKeySeed seed(Counting(32), 0xffffffffu);
  EXPECT_TRUE(seed.Seed().span().to_vector() == Counting(32));
  EXPECT_EQ(seed.Generation(), 0xffffffffu);
}

TEST(SecretKeySeedTest, FingerprintIsSha256OfLabelThenSeed) {
  const SecretKeySeed a(Counting(32), 1);
  const SecretKeySeed b(Counting(32), 2);
  const std::string fingerprint = a.Fingerprint(kLabel);
  ASSERT_EQ(fingerprint.size(), 32u);

  // The label goes in without its terminating zero, and the seed follows with no separator or
  // length between them.
  std::vector<uint8_t> input(kLabel, kLabel + sizeof(kLabel) - 1);
  const std::vector<uint8_t> seed = Counting(32);
  input.insert(input.end(), seed.begin(), seed.end());
  uint8_t digest[32];
  SHA256(input.data(), input.size(), digest);
  EXPECT_EQ(fingerprint, std::string(reinterpret_cast<const char*>(digest), 32));

  // The generation is not part of it; the label and the seed are.
  EXPECT_EQ(b.Fingerprint(kLabel), fingerprint);
  EXPECT_NE(a.Fingerprint("Halcyx-1-ClientOnly-KDF-KeyMeetingSeeds"), fingerprint);
  EXPECT_NE(SecretKeySeed::KeyGen(1).Fingerprint(kLabel), fingerprint);
}

TEST(SecretKeySeedTest, DerivationsFollowTheDerivedKey) {
  const SecretKeySeedBase seed = SecretKeySeedBase::KeyGen();
  // Sets the first byte to 3 and the rest to zero, so this salt differs from the all-zero one
  // below in a single byte.
  const SecretKeySeedBase::Salt32 salt{{3}};
  const symmetric::SecretKey derived = seed.DeriveSecretKey(kLabel, salt);
  EXPECT_EQ(derived, symmetric::lowlevel::hkdf_hmac_sha256(seed.Seed().span(), salt,
                                                           tarnik::ByteSpan(std::string(kLabel))));
  EXPECT_NE(seed.DeriveSecretKey(kLabel, SecretKeySeedBase::Salt32{}), derived);
  EXPECT_NE(seed.DeriveSecretKey("other", salt), derived);

  // The expected pairs are generated from derived, not from the seed itself, which shows that
  // label and salt reach the pair through the first step.
  EXPECT_EQ(seed.DeriveEncryptionKeyPair(kLabel, salt).GetKeyPair(),
            tarnik::encryption::asymmetric::generate_keypair_from_seed(derived));
  EXPECT_EQ(seed.DeriveSigningKeyPair(kLabel, salt).GetKeyPair(),
            tarnik::signing::generate_keypair_from_seed(derived));
  // The same seed always gives the same pairs.
  const SecretKeySeedBase copy(seed.Seed());
  EXPECT_EQ(copy.DeriveSigningKeyPair(kLabel, salt).GetKeyPair(),
            seed.DeriveSigningKeyPair(kLabel, salt).GetKeyPair());
}

TEST(SecretKeySeedTest, KeyGenIsFreshAndPrintsRedacted) {
  const SecretKeySeed a = SecretKeySeed::KeyGen(5);
  const SecretKeySeed b = SecretKeySeed::KeyGen(5);
  EXPECT_EQ(a.Generation(), 5u);
  // Both seeds have generation 5, so the difference must come from the random bytes.
  EXPECT_NE(a.Seed(), b.Seed());
  EXPECT_NE(SecretKeySeedBase::KeyGen().Seed(), SecretKeySeedBase::KeyGen().Seed());

  std::ostringstream os, base;
  os << a;
  // The operator is chosen by the static type, so the same object seen as its base prints without
  // the generation.
  base << static_cast<const SecretKeySeedBase&>(a);
  EXPECT_EQ(os.str(), "SecretKeySeed(redacted, generation=5)");
  EXPECT_EQ(base.str(), "SecretKeySeedBase(redacted)");
}

}  // namespace
}  // namespace halcyx
