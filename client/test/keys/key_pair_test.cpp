/*
 * Checks signing and Curve25519 key pairs against libsodium and OpenSSL called directly, so that
 * signatures, derived pairs, shared secrets and MACs are compared with values computed outside the
 * classes. Keys carry a two-byte tag: raw() leaves it out, while data() and size() include it, and
 * the tests pin which form enters each computation. Further cases change one input at a time, and
 * the printed form is matched whole to show that only the public half appears.
 */
#include "keys/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "keys_test_util.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace {

using keys_test::ExpectCrypto;
using keys_test::ToVector;
namespace symmetric = tarnik::encryption::symmetric;

constexpr char kLabel[] = "Halcyx-1-ClientOnly-KDF-Test";

class KeyPairTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure.
  // SetUp runs before each test, so 1 is a normal result here.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // The bytes run 0, 7, 14 up to 217 without wrapping, so all 32 differ and a shifted or shortened
  // copy would show.
  tarnik::Hash32 hash_ = [] {
    tarnik::Hash32 h{};
    for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i * 7);
    return h;
  }();
};

TEST_F(KeyPairTest, SignaturesCoverLabelAndHash) {
  const SigningKeyPair pair = SigningKeyPair::KeyGen();
  const tarnik::signing::DetachedSig sig = pair.Sign(kLabel, hash_);
  pair.Verify(kLabel, hash_, sig);

  // What is signed is SHA-256(label) || hash, checked here with libsodium
  // alone.
  std::array<uint8_t, 64> message;
  // The digest fills bytes 0 to 31 and the hash bytes 32 to 63. sizeof counts the label's
  // terminating zero, which must stay out of the digest, hence the - 1.
  SHA256(reinterpret_cast<const uint8_t*>(kLabel), sizeof(kLabel) - 1, message.data());
  std::copy(hash_.begin(), hash_.end(), message.begin() + 32);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                        pair.PublicKey().raw().data()),
            0);

  // The four failing cases change the label, the hash, the signature and the key in turn, each
  // with the other inputs intact. All must end in the same code, 8.
  tarnik::Hash32 other_hash = hash_;
  other_hash[5] ^= 1;
  tarnik::signing::DetachedSig flipped = sig;
  flipped[0] ^= 0x80;
  const SigningKeyPair other = SigningKeyPair::KeyGen();
  ExpectCrypto([&] { pair.Verify("Halcyx-1-ClientOnly-KDF-Tesu", hash_, sig); }, 8);
  ExpectCrypto([&] { pair.Verify(kLabel, other_hash, sig); }, 8);
  ExpectCrypto([&] { pair.Verify(kLabel, hash_, flipped); }, 8);
  ExpectCrypto([&] { other.Verify(kLabel, hash_, sig); }, 8);
}

TEST_F(KeyPairTest, DerivedEncryptionPairIsHkdfOfTheRawPrivateKey) {
  const SigningKeyPair pair = SigningKeyPair::KeyGen();
  const Curve25519KeyPair derived = pair.DeriveEncryptionKeyPair(kLabel);

  // The input key is the 64 raw bytes without the tag; the salt is 32 zeros.
  const symmetric::Salt32 zero{};
  // Passing the label as a std::string leaves its terminating zero out, and the temporary outlives
  // the call that reads the span.
  const symmetric::SecretKey seed = symmetric::lowlevel::hkdf_hmac_sha256(
      pair.GetKeyPair().private_key.raw(), zero, tarnik::ByteSpan(std::string(kLabel)));
  std::array<uint8_t, 32> pk, sk;
  // libsodium hashes the seed to get the private key, so seed and sk differ. Using the HKDF output
  // itself as the private key would fail the comparison below.
  ASSERT_EQ(crypto_box_seed_keypair(pk.data(), sk.data(), seed.data()), 0);
  EXPECT_EQ(ToVector(derived.PublicKey().raw()), std::vector<uint8_t>(pk.begin(), pk.end()));
  EXPECT_TRUE(ToVector(derived.GetKeyPair().private_key.raw()) ==
              std::vector<uint8_t>(sk.begin(), sk.end()));
  // The derived pair carries the encryption tag 01 03, although it comes from a signing key.
  EXPECT_EQ(derived.PublicKeyHex().substr(0, 4), "0103");

  // Derivation has no random part: the same key and label repeat the pair, and changing either one
  // gives another.
  EXPECT_EQ(pair.DeriveEncryptionKeyPair(kLabel).GetKeyPair(), derived.GetKeyPair());
  EXPECT_NE(pair.DeriveEncryptionKeyPair("other label").GetKeyPair(), derived.GetKeyPair());
  EXPECT_NE(SigningKeyPair::KeyGen().DeriveEncryptionKeyPair(kLabel).GetKeyPair(),
            derived.GetKeyPair());
}

TEST_F(KeyPairTest, ConvertedEncryptionPairIsTheStandardConversion) {
  const SigningKeyPair pair = SigningKeyPair::KeyGen();
  const Curve25519KeyPair converted = pair.ConvertToEncryptionKeyPair();
  std::array<uint8_t, 32> pk, sk;
  // No label enters this path. libsodium maps the public key to its Curve25519 form and hashes the
  // seed part of the private key, so a signing key has exactly one converted pair, unlike the
  // labelled derivation.
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(pk.data(), pair.PublicKey().raw().data()), 0);
  ASSERT_EQ(
      crypto_sign_ed25519_sk_to_curve25519(sk.data(), pair.GetKeyPair().private_key.raw().data()),
      0);
  EXPECT_EQ(ToVector(converted.PublicKey().raw()), std::vector<uint8_t>(pk.begin(), pk.end()));
  EXPECT_TRUE(ToVector(converted.GetKeyPair().private_key.raw()) ==
              std::vector<uint8_t>(sk.begin(), sk.end()));
}

TEST_F(KeyPairTest, DiffieHellmanGivesBothSidesOneSecret) {
  const Curve25519KeyPair a = Curve25519KeyPair::KeyGen();
  const Curve25519KeyPair b = Curve25519KeyPair::KeyGen();
  const symmetric::SecretKey ab = a.DiffieHellmanExchange(b.PublicKey());
  EXPECT_EQ(ab, b.DiffieHellmanExchange(a.PublicKey()));
  EXPECT_EQ(ab, a.DiffieHellmanExchange(Curve25519PublicKeyHex(b.PublicKeyHex())));
  EXPECT_NE(ab, a.DiffieHellmanExchange(Curve25519KeyPair::KeyGen().PublicKey()));

  std::array<uint8_t, 32> expected;
  // crypto_box_beforenm passes the X25519 result through HSalsa20. A bare scalar multiplication
  // would also agree on both sides and pass the checks above, but it would fail this one.
  ASSERT_EQ(crypto_box_beforenm(expected.data(), b.PublicKey().raw().data(),
                                a.GetKeyPair().private_key.raw().data()),
            0);
  EXPECT_TRUE(ToVector(ab.span()) == std::vector<uint8_t>(expected.begin(), expected.end()));

  // A peer text is read as strictly as any public-key text.
  const std::string hex = b.PublicKeyHex();
  // Two more digits make 70, which fails on length with 31. The signing key in the next case has
  // the right length but the wrong kind in its tag, so it fails with 24.
  ExpectCrypto([&] { a.DiffieHellmanExchange(Curve25519PublicKeyHex(hex + "00")); }, 31);
  ExpectCrypto(
      [&] {
        a.DiffieHellmanExchange(Curve25519PublicKeyHex(SigningKeyPair::KeyGen().PublicKeyHex()));
      },
      24);
  // The +f replaces digits 4 and 5, so the text keeps its 68 characters and a valid tag, and only
  // the plus sign is wrong.
  EXPECT_THROW(a.DiffieHellmanExchange(Curve25519PublicKeyHex("0103+f" + hex.substr(6))),
               std::runtime_error);
}

TEST_F(KeyPairTest, SymmetricKeyIsHmacUnderTheWholeTaggedPrivateKey) {
  const Curve25519KeyPair pair = Curve25519KeyPair::KeyGen();
  const std::vector<uint8_t> key = pair.DeriveSymmetricKey(kLabel);
  ASSERT_EQ(key.size(), 32u);

  const auto& secret = pair.GetKeyPair().private_key;
  std::array<uint8_t, 32> mac;
  unsigned int mac_len = 0;
  // data() and size() include the tag in the HMAC key, whereas the derived encryption pair starts
  // from raw(). Changing one to the other would change each derived key.
  ASSERT_NE(
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const uint8_t*>(kLabel), sizeof(kLabel) - 1, mac.data(), &mac_len),
      nullptr);
  EXPECT_TRUE(key == std::vector<uint8_t>(mac.begin(), mac.end()));

  EXPECT_TRUE(pair.DeriveSymmetricKey("other label") != key);
  EXPECT_TRUE(pair.Clone().DeriveSymmetricKey(kLabel) == key);
  EXPECT_EQ(pair.Clone().GetKeyPair(), pair.GetKeyPair());
}

TEST_F(KeyPairTest, PrintingNeverShowsPrivateKeys) {
  const SigningKeyPair signing = SigningKeyPair::KeyGen();
  const Curve25519KeyPair encryption = Curve25519KeyPair::KeyGen();
  std::ostringstream s, e;
  s << signing;
  e << encryption;
  EXPECT_EQ(s.str(), "SigningKeyPair(public=" + signing.PublicKeyHex() + ", private=redacted)");
  EXPECT_EQ(e.str(),
            "Curve25519KeyPair(public=" + encryption.PublicKeyHex() + ", private=redacted)");
}

}  // namespace
}  // namespace halcyx
