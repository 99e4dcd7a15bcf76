// 32-byte seeds from which labelled keys are derived; a meeting seed also
// carries its key generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "keys/key_pair.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

// SecretKeySeedBase is a 32-byte seed. It is wiped on destruction and prints
// redacted. Not polymorphic: never delete a SecretKeySeed through it.
class SecretKeySeedBase {
 public:
  using Salt32 = tarnik::encryption::symmetric::Salt32;
  static constexpr size_t kSeedSize = tarnik::encryption::symmetric::SecretKey::kSize;

  // Copies `length` bytes at `data`, which must be exactly 32; any other
  // length throws ClientException 3004 "unexpected key length: <length>
  // expected: 32". A null `data` with a nonzero length throws
  // std::logic_error.
  SecretKeySeedBase(const uint8_t* data, size_t length);
  explicit SecretKeySeedBase(const tarnik::encryption::symmetric::SecretKey& seed) : seed_(seed) {}

  // KeyGen returns 32 fresh random bytes. Throws CryptoException 22 when the
  // random source fails.
  static SecretKeySeedBase KeyGen();

  const tarnik::encryption::symmetric::SecretKey& Seed() const { return seed_; }

  // DeriveSecretKey returns HKDF-SHA256 of the seed with `label` as info and
  // `salt`.
  tarnik::encryption::symmetric::SecretKey DeriveSecretKey(std::string_view label,
                                                           const Salt32& salt) const;
  // The X25519 and Ed25519 pairs whose seed is DeriveSecretKey(label, salt).
  Curve25519KeyPair DeriveEncryptionKeyPair(std::string_view label, const Salt32& salt) const;
  SigningKeyPair DeriveSigningKeyPair(std::string_view label, const Salt32& salt) const;

  friend std::ostream& operator<<(std::ostream& os, const SecretKeySeedBase& seed);

 private:
  tarnik::encryption::symmetric::SecretKey seed_;
};

// SecretKeySeed is a meeting seed: 32 bytes and its key generation.
class SecretKeySeed : public SecretKeySeedBase {
 public:
  // With the base's length rule.
  SecretKeySeed(const uint8_t* data, size_t length, uint32_t generation);
  // From the bytes of a meeting key, which must be exactly 32; any other
  // length throws CryptoException 31 naming "from_vector: SecretKey k".
  SecretKeySeed(const std::vector<uint8_t>& meeting_key, uint32_t generation);
  SecretKeySeed(const tarnik::encryption::symmetric::SecretKey& seed, uint32_t generation)
      : SecretKeySeedBase(seed), generation_(generation) {}

  // KeyGen returns a fresh random seed of `generation`.
  static SecretKeySeed KeyGen(uint32_t generation);

  uint32_t Generation() const { return generation_; }

  // Fingerprint returns SHA-256 of the bytes of `label` followed by the seed:
  // 32 bytes that name the seed without revealing it. The generation is not
  // part of it.
  std::string Fingerprint(std::string_view label) const;

  friend std::ostream& operator<<(std::ostream& os, const SecretKeySeed& seed);

 private:
  uint32_t generation_;
};

}  // namespace halcyx
