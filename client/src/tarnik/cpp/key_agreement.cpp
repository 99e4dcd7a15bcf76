/*
 * Makes X25519 key pairs, at random, from a seed or from Ed25519 signing keys, and derives the
 * symmetric key that two parties share. libsodium works on the raw bytes behind each key's two tag
 * bytes, and the tags of a new key are written once it has succeeded. Incoming tags are checked
 * for the shared secret but not for the Ed25519 conversions. The functions in asymmetric forward
 * to the tarnik_ ones.
 */
#include "tarnik/cpp/key_agreement.h"

#include <sodium.h>

#include "tarnik/cpp/init.h"

namespace halcyx {
namespace tarnik {
namespace {

// Skips the two tag bytes, so that libsodium writes the raw key straight into its place; tag fills
// in the skipped bytes afterwards.
uint8_t* raw_of(uint8_t* tagged) { return tagged + keyform::kHeaderSize; }

void tag(uint8_t* bytes, uint8_t type) {
  bytes[0] = keyform::kVersion;
  bytes[1] = type;
}

}  // namespace

AsymmetricEncryptionKeypair tarnik_generate_asymmetric_encryption_keypair() {
  // The random key serves purely as the seed, so both ways of making a pair share one derivation.
  return tarnik_generate_asymmetric_encryption_keypair_from_seed(
      encryption::symmetric::generate_key());
}

AsymmetricEncryptionKeypair tarnik_generate_asymmetric_encryption_keypair_from_seed(
    const encryption::symmetric::SecretKey& seed) {
  init::init_sodium_once();
  AsymmetricEncryptionKeypair pair;
  if (crypto_box_seed_keypair(raw_of(pair.public_key.mutable_data()),
                              raw_of(pair.private_key.mutable_data()), seed.data()) != 0) {
    throw CryptoException(TarnikError::KEYGEN_FAILED);
  }
  tag(pair.private_key.mutable_data(), keyform::kX25519Secret);
  tag(pair.public_key.mutable_data(), keyform::kX25519Public);
  return pair;
}

encryption::symmetric::SecretKey tarnik_shared_secret(
    const AsymmetricEncryptionKeypair& own, const encryption::asymmetric::PublicKey& peer) {
  // Both tags are checked before libsodium starts, own key first, so when both are wrong the error
  // is the one for the own key.
  ByteSpan secret = own.private_key.checked_raw();
  ByteSpan point = peer.checked_raw();
  init::init_sodium_once();
  encryption::symmetric::SecretKey shared;
  // crypto_box_beforenm refuses an all-zero product and leaves nothing of it
  // in `shared` then.
  if (crypto_box_beforenm(shared.mutable_data(), point.data(), secret.data()) != 0) {
    throw CryptoException(TarnikError::X25519_FAILED);
  }
  return shared;
}

namespace encryption {
namespace asymmetric {

KeyPair generate_keypair() { return tarnik_generate_asymmetric_encryption_keypair(); }

KeyPair generate_keypair_from_seed(const symmetric::SecretKey& seed) {
  return tarnik_generate_asymmetric_encryption_keypair_from_seed(seed);
}

symmetric::SecretKey shared_secret(const KeyPair& own, const PublicKey& peer) {
  return tarnik_shared_secret(own, peer);
}

}  // namespace asymmetric
}  // namespace encryption

namespace signing {

encryption::asymmetric::KeyPair generate_encryption_keypair(const KeyPair& pair) {
  init::init_sodium_once();
  encryption::asymmetric::KeyPair out;
  // The public key goes first because its conversion is the step that rejects an invalid point,
  // and || then skips the secret key. Each half is converted by itself, so the results match each
  // other only if the given halves do.
  if (crypto_sign_ed25519_pk_to_curve25519(raw_of(out.public_key.mutable_data()),
                                           pair.public_key.raw().data()) != 0 ||
      crypto_sign_ed25519_sk_to_curve25519(raw_of(out.private_key.mutable_data()),
                                           pair.private_key.raw().data()) != 0) {
    throw CryptoException(TarnikError::KEYGEN_FAILED);
  }
  tag(out.private_key.mutable_data(), keyform::kX25519Secret);
  tag(out.public_key.mutable_data(), keyform::kX25519Public);
  return out;
}

encryption::asymmetric::PublicKey generate_encryption_publickey(const PublicKey& key) {
  init::init_sodium_once();
  encryption::asymmetric::PublicKey out;
  if (crypto_sign_ed25519_pk_to_curve25519(raw_of(out.mutable_data()), key.raw().data()) != 0) {
    throw CryptoException(TarnikError::KEYGEN_FAILED);
  }
  tag(out.mutable_data(), keyform::kX25519Public);
  return out;
}

}  // namespace signing
}  // namespace tarnik
}  // namespace halcyx
