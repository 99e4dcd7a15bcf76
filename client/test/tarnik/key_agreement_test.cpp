/*
 * Checks X25519 key agreement, and the conversion of Ed25519 signing keys to X25519, against
 * published vectors and values computed directly with libsodium and libcrypto. Pairs come from raw
 * vectors, a seed, the random source or a signing pair, and go into shared_secret, which both
 * sides must compute alike. A key holds two tag bytes, version and type, before its 32 raw bytes,
 * and the tests look at either the tagged or the raw form. Failures are compared as the numeric
 * codes CodeOf returns, 0 standing for success.
 */
#include "tarnik/cpp/key_agreement.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/random.h"
#include "tarnik/cpp/test_hooks.h"
#include "tarnik/tarnik_test_util.h"

namespace halcyx {
namespace tarnik {
namespace {

using testdata::CodeOf;
using testdata::FromHex;

using encryption::asymmetric::KeyPair;
using encryption::asymmetric::PrivateKey;
using encryption::asymmetric::PublicKey;
using encryption::symmetric::SecretKey;

std::vector<uint8_t> Bytes(const SecretKey& key) { return key.span().to_vector(); }

// from_raw takes the 32 bytes without the version and type tags. Each half is built on its own, so
// the caller must pass hex strings that belong together.
KeyPair PairOf(const std::string& secret_hex, const std::string& public_hex) {
  return KeyPair{PrivateKey::from_raw(FromHex(secret_hex)),
                 PublicKey::from_raw(FromHex(public_hex))};
}

// RFC 7748 section 6.1: Alice's and Bob's X25519 keys; their shared secret K
// is 4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742.
const KeyPair kAlice = PairOf("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                              "85246a0b99c34da2b6b585877100b65115e365d9c514649fc1ad2a7dc19a9c0b");
const KeyPair kBob = PairOf("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                            "de984d9bffbc3688e13f943d2feb4fe154474fb68a278d97b211313d53a00ac5");

TEST(X25519, SharedSecretIsHSalsa20OfTheRfc7748Product) {
  // HSalsa20 of K with a zero 16-byte input.
  const auto expected = FromHex("1b27556473e985d462cd51197a9a46c76009549eac6474f206c4ee0844f68389");
  // Each side combines its own secret with the other's public key, so two equal results also show
  // that the order of the parties does not matter.
  EXPECT_EQ(Bytes(encryption::asymmetric::shared_secret(kAlice, kBob.public_key)), expected);
  EXPECT_EQ(Bytes(encryption::asymmetric::shared_secret(kBob, kAlice.public_key)), expected);

  // The same value, worked out from the RFC's K directly.
  const auto k = FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  const uint8_t zero[16] = {};
  std::vector<uint8_t> hsalsa(32);
  // A null last argument selects Salsa20's standard constant. K is the key and the zero block the
  // input, which is the derivation shared_secret is expected to apply to the product.
  ASSERT_EQ(crypto_core_hsalsa20(hsalsa.data(), zero, k.data(), nullptr), 0);
  EXPECT_EQ(hsalsa, expected);
}

TEST(X25519, SeededPairIsSha512OfTheSeedAndItsBasePointMultiple) {
  SecretKey seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.mutable_data()[i] = static_cast<uint8_t>(i);
  const KeyPair pair = encryption::asymmetric::generate_keypair_from_seed(seed);
  EXPECT_EQ(pair, encryption::asymmetric::generate_keypair_from_seed(seed));

  std::vector<uint8_t> digest(64);
  unsigned int size = 0;
  ASSERT_EQ(EVP_Digest(seed.data(), seed.size(), digest.data(), &size, EVP_sha512(), nullptr), 1);
  // SHA-512 gives 64 bytes, and the secret key is the first 32 as they stand, unclamped.
  // crypto_scalarmult_base clamps a copy of the scalar, so the unclamped half still gives the
  // right public key.
  digest.resize(32);
  std::vector<uint8_t> point(32);
  ASSERT_EQ(crypto_scalarmult_base(point.data(), digest.data()), 0);

  // bytes() includes the tags: version 1, then type 4 for an X25519 secret key or 3 for a public
  // key, making 2 + 32 = 34 bytes.
  digest.insert(digest.begin(), {1, 4});
  point.insert(point.begin(), {1, 3});
  EXPECT_EQ(pair.private_key.bytes().to_vector(), digest);
  EXPECT_EQ(pair.public_key.bytes().to_vector(), point);
}

TEST(X25519, RandomPairsAreFreshAndAgree) {
  const KeyPair a = encryption::asymmetric::generate_keypair();
  const KeyPair b = encryption::asymmetric::generate_keypair();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.private_key.data()[1], 4);
  EXPECT_EQ(a.public_key.data()[1], 3);
  EXPECT_EQ(encryption::asymmetric::shared_secret(a, b.public_key),
            encryption::asymmetric::shared_secret(b, a.public_key));
}

TEST(X25519, RandomPairFailsWhenTheRandomSourceFails) {
  // Resets the generator whenever the scope is left, also by an exception, so that the failing one
  // does not reach later tests.
  struct Restore {
    ~Restore() { test_hooks::set_generator(nullptr); }
  } restore;
  // Returning 0 reports failure, as OpenSSL's random functions do. generate_keypair must then
  // throw instead of returning a pair built from unfilled bytes.
  test_hooks::set_generator([](unsigned char*, int) { return 0; });
  EXPECT_EQ(CodeOf([] { encryption::asymmetric::generate_keypair(); }), 22);
}

TEST(X25519, SharedSecretRefusesBadTagsAndLowOrderPeers) {
  // The key is taken by value, so only the copy is retagged and the shared kAlice and kBob keep
  // their tags.
  auto retag = [](auto key, uint8_t version, uint8_t type) {
    key.mutable_data()[0] = version;
    key.mutable_data()[1] = type;
    return key;
  };
  KeyPair own_bad_version = kAlice;
  own_bad_version.private_key = retag(kAlice.private_key, 2, 4);
  KeyPair own_bad_type = kAlice;
  own_bad_type.private_key = retag(kAlice.private_key, 1, 3);

  // Code 23 stands for a wrong version, 24 for a wrong type and 21 for an all-zero product. The
  // first row is a control for the others.
  struct Case {
    const char* name;
    KeyPair own;
    PublicKey peer;
    int32_t code;
  } cases[] = {
      {"as given", kAlice, kBob.public_key, 0},
      {"own secret key version 2", own_bad_version, kBob.public_key, 23},
      {"own secret key typed as public", own_bad_type, kBob.public_key, 24},
      {"peer version 0", kAlice, retag(kBob.public_key, 0, 3), 23},
      {"peer typed as an Ed25519 key", kAlice, retag(kBob.public_key, 1, 1), 24},
      // u = 0 and u = 1 are of low order: the product is all zeros.
      {"peer u = 0", kAlice, PublicKey::from_raw(std::vector<uint8_t>(32, 0)), 21},
      {"peer u = 1", kAlice,
       PublicKey::from_raw(
           FromHex("0100000000000000000000000000000000000000000000000000000000000000")),
       21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf([&] { encryption::asymmetric::shared_secret(c.own, c.peer); }), c.code);
  }
}

// RFC 8032 section 7.1 TEST 1 seed, converted to X25519.
class ConvertedPair : public ::testing::Test {
 protected:
  static SecretKey Seed() {
    const auto bytes = FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    return SecretKey::from_bytes(bytes);
  }
  // Members are initialised in declaration order and converted_ is computed from signing_, so
  // signing_ must stay first.
  const signing::KeyPair signing_ = signing::generate_keypair_from_seed(Seed());
  const KeyPair converted_ = signing::generate_encryption_keypair(signing_);
};

TEST_F(ConvertedPair, AgreesWithThePeersViewOfTheConvertedPublicKey) {
  EXPECT_EQ(converted_.private_key.data()[1], 4);
  EXPECT_EQ(converted_.public_key.data()[1], 3);
  const PublicKey converted_public = signing::generate_encryption_publickey(signing_.public_key);
  EXPECT_EQ(converted_public, converted_.public_key);

  // The converted public key is the base-point multiple of the converted secret.
  std::vector<uint8_t> point(32);
  ASSERT_EQ(crypto_scalarmult_base(point.data(), converted_.private_key.raw().data()), 0);
  EXPECT_EQ(point, converted_.public_key.raw().to_vector());

  EXPECT_EQ(encryption::asymmetric::shared_secret(converted_, kBob.public_key),
            encryption::asymmetric::shared_secret(kBob, converted_public));
}

TEST_F(ConvertedPair, TagsAreNotCheckedButInvalidPointsAreRefused) {
  signing::KeyPair retagged = signing_;
  retagged.public_key.mutable_data()[0] = 0;
  retagged.private_key.mutable_data()[1] = 9;
  EXPECT_EQ(signing::generate_encryption_keypair(retagged), converted_);

  // y = 0 and y = 1 (the identity) are small-order points, refused for conversion.
  for (const char* raw : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000"}) {
    SCOPED_TRACE(raw);
    const auto key = signing::PublicKey::from_raw(FromHex(raw));
    EXPECT_EQ(CodeOf([&] { signing::generate_encryption_publickey(key); }), 10);
    // The secret half is still the valid one, so code 10 here comes from the public half alone.
    signing::KeyPair pair = signing_;
    pair.public_key = key;
    EXPECT_EQ(CodeOf([&] { signing::generate_encryption_keypair(pair); }), 10);
  }
}

}  // namespace
}  // namespace tarnik
}  // namespace halcyx
