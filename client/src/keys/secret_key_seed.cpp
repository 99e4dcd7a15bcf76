/*
 * Holds a 32-byte secret and derives other keys from it, so that one seed serves many labelled
 * uses. Input of the wrong length is refused in the constructors, so the methods take the size for
 * granted. The encryption and signing pairs both go through DeriveSecretKey and differ only in
 * what is made of its result. SecretKeySeed adds a generation number, which is stored and printed
 * but enters no derivation.
 */
#include "keys/secret_key_seed.h"

#include <ostream>

#include "foundation/errors.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

namespace symmetric = tarnik::encryption::symmetric;

namespace {

symmetric::SecretKey SeedFromPointer(const uint8_t* data, size_t length) {
  // The span is built outside the try, so a null pointer with a nonzero length fails as
  // std::logic_error before the length is compared. Length 31 reaches the check and gives
  // "unexpected key length: 31 expected: 32".
  const tarnik::ByteSpan bytes(data, length);
  try {
    tarnik::util::check_size(bytes.size(), SecretKeySeedBase::kSeedSize, "from_raw_pointer: length",
                             tarnik::util::ThrowIf::NotEqual);
  } catch (const tarnik::CryptoException&) {
    throw ClientException(3004,
                          "unexpected key length: " + std::to_string(length) +
                              " expected: " + std::to_string(SecretKeySeedBase::kSeedSize),
                          error_reason::kNone);
  }
  return symmetric::SecretKey::from_bytes(bytes);
}

}  // namespace

// --- SecretKeySeedBase ---

SecretKeySeedBase::SecretKeySeedBase(const uint8_t* data, size_t length)
    : seed_(SeedFromPointer(data, length)) {}

SecretKeySeedBase SecretKeySeedBase::KeyGen() {
  return SecretKeySeedBase(symmetric::generate_key());
}

symmetric::SecretKey SecretKeySeedBase::DeriveSecretKey(std::string_view label,
                                                        const Salt32& salt) const {
  return symmetric::derive_key(seed_, label, salt);
}

Curve25519KeyPair SecretKeySeedBase::DeriveEncryptionKeyPair(std::string_view label,
                                                             const Salt32& salt) const {
  return Curve25519KeyPair(
      tarnik::encryption::asymmetric::generate_keypair_from_seed(DeriveSecretKey(label, salt)));
}

SigningKeyPair SecretKeySeedBase::DeriveSigningKeyPair(std::string_view label,
                                                       const Salt32& salt) const {
  return SigningKeyPair(tarnik::signing::generate_keypair_from_seed(DeriveSecretKey(label, salt)));
}

std::ostream& operator<<(std::ostream& os, const SecretKeySeedBase&) {
  return os << "SecretKeySeedBase(redacted)";
}

// --- SecretKeySeed ---

SecretKeySeed::SecretKeySeed(const uint8_t* data, size_t length, uint32_t generation)
    : SecretKeySeedBase(data, length), generation_(generation) {}

SecretKeySeed::SecretKeySeed(const std::vector<uint8_t>& meeting_key, uint32_t generation)
    : SecretKeySeedBase(symmetric::SecretKey::from_bytes(meeting_key, "from_vector: SecretKey k")),
      generation_(generation) {}

SecretKeySeed SecretKeySeed::KeyGen(uint32_t generation) {
  return SecretKeySeed(symmetric::generate_key(), generation);
}

std::string SecretKeySeed::Fingerprint(std::string_view label) const {
  tarnik::SecretBuffer input = tarnik::SecretBuffer::from_text(label);
  // No separator is needed between label and seed: the seed is always 32 bytes, so a 5-byte label
  // gives a 37-byte input that splits in one way only. The result is the raw digest, which may
  // contain zero bytes, not a hex text.
  input.append(Seed().span());
  const tarnik::Hash32 digest = tarnik::sha256::sha256(input.span());
  return std::string(digest.begin(), digest.end());
}

// Chosen by static type: a seed printed through a SecretKeySeedBase reference shows no generation.
std::ostream& operator<<(std::ostream& os, const SecretKeySeed& seed) {
  return os << "SecretKeySeed(redacted, generation=" << seed.Generation() << ')';
}

}  // namespace halcyx
