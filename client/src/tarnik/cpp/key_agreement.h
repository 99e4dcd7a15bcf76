#pragma once

#include <iosfwd>

#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace tarnik {
namespace keyform {

struct X25519PublicTraits {
  static constexpr uint8_t kType = kX25519Public;
  static constexpr size_t kRawSize = 32;
  static constexpr bool kSecret = false;
  static constexpr const char* kName = "asymmetric::PublicKey";
};
struct X25519SecretTraits {
  static constexpr uint8_t kType = kX25519Secret;
  static constexpr size_t kRawSize = 32;
  static constexpr bool kSecret = true;
  static constexpr const char* kName = "asymmetric::PrivateKey";
  static constexpr const char* kPairName = "asymmetric::KeyPair";
};

}  // namespace keyform

namespace encryption {
namespace asymmetric {

// PublicKey is a tagged X25519 public key: 01 03 then 32 bytes.
using PublicKey = keyform::TaggedKey<keyform::X25519PublicTraits>;
// PrivateKey is a tagged X25519 secret key: 01 04 then 32 bytes.
using PrivateKey = keyform::TaggedKey<keyform::X25519SecretTraits>;

// KeyPair is an X25519 private key followed by its public key.
using KeyPair = keyform::KeyPair<keyform::X25519SecretTraits, keyform::X25519PublicTraits>;
static_assert(sizeof(KeyPair) == PrivateKey::kSize + PublicKey::kSize, "no padding in KeyPair");

// generate_keypair returns a fresh random pair: a random 32-byte seed taken
// through generate_keypair_from_seed. Throws CryptoException 22 when the random
// generator fails, 1 when libsodium fails to start, 10 when generation fails.
KeyPair generate_keypair();
// generate_keypair_from_seed returns the pair whose secret key is the first
// 32 bytes of SHA-512(seed) and whose public key is its X25519 base-point
// multiple; deterministic. Throws CryptoException 1 or 10.
KeyPair generate_keypair_from_seed(const symmetric::SecretKey& seed);
// shared_secret returns HSalsa20 (zero 16-byte input) of the X25519 product
// of the own secret key and the peer's public key; both sides of a pair obtain
// the same key. Throws CryptoException 23 or 24 when the own secret key's tag
// is not (1, 4) or the peer key's is not (1, 3), 21 when the product is all
// zeros (a low-order peer key), 1 when libsodium fails to start.
symmetric::SecretKey shared_secret(const KeyPair& own, const PublicKey& peer);

}  // namespace asymmetric
}  // namespace encryption

// The implementations behind the asymmetric:: operations, over the same layout.
using AsymmetricEncryptionKeypair = encryption::asymmetric::KeyPair;
AsymmetricEncryptionKeypair tarnik_generate_asymmetric_encryption_keypair();
AsymmetricEncryptionKeypair tarnik_generate_asymmetric_encryption_keypair_from_seed(
    const encryption::symmetric::SecretKey& seed);
encryption::symmetric::SecretKey tarnik_shared_secret(
    const AsymmetricEncryptionKeypair& own, const encryption::asymmetric::PublicKey& peer);

namespace signing {

// generate_encryption_keypair converts both halves of an Ed25519 pair to
// X25519 (the public key from the pair's public key, the secret key from the
// 64 raw secret-key bytes); tags are neither checked nor carried over, the
// result is tagged (1, 4) and (1, 3). Throws CryptoException 10 when the
// Ed25519 public key is not a valid point, 1 when libsodium fails to start.
encryption::asymmetric::KeyPair generate_encryption_keypair(const KeyPair& pair);
// generate_encryption_publickey converts the 32 raw bytes of `key` to an
// X25519 public key tagged (1, 3); fails as generate_encryption_keypair.
encryption::asymmetric::PublicKey generate_encryption_publickey(const PublicKey& key);

}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
