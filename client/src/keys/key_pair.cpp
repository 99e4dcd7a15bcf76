/*
 * Wraps the crypto layer's X25519 and Ed25519 pairs: the methods hand the stored pair, or one half
 * of it, to a library function and return or wrap the result. The operations are const, so a pair
 * keeps its keys while it is used. A signing pair can also yield an encryption pair, either
 * derived under a label or converted directly.
 */
#include "keys/key_pair.h"

#include <ostream>

#include "keys/security_code.h"
#include "tarnik/cpp/derive_from_signing.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {

namespace symmetric = tarnik::encryption::symmetric;
namespace asymmetric = tarnik::encryption::asymmetric;

IEdDSAPublicKeyGetter::~IEdDSAPublicKeyGetter() = default;
ICurve25519PublicKeyGetter::~ICurve25519PublicKeyGetter() = default;

// --- Curve25519KeyPair ---

Curve25519KeyPair Curve25519KeyPair::KeyGen() {
  return Curve25519KeyPair(asymmetric::generate_keypair());
}

// Encodes the tagged bytes, not the raw key, so that Curve25519PublicKeyFromHex can check the tag
// when it reads the text back.
std::string Curve25519KeyPair::PublicKeyHex() const {
  return PublicKeyToHex(pair_.public_key.bytes());
}

symmetric::SecretKey Curve25519KeyPair::dhExchange(const asymmetric::PublicKey& peer) const {
  return asymmetric::shared_secret(pair_, peer);
}

symmetric::SecretKey Curve25519KeyPair::DiffieHellmanExchange(
    const asymmetric::PublicKey& peer) const {
  return dhExchange(peer);
}

symmetric::SecretKey Curve25519KeyPair::DiffieHellmanExchange(
    const Curve25519PublicKeyHex& peer) const {
  // The peer's text is parsed first, so malformed hex or a wrong tag throws before the private key
  // is used.
  return dhExchange(Curve25519PublicKeyFromHex(peer.str()));
}

std::vector<uint8_t> Curve25519KeyPair::DeriveSymmetricKey(std::string_view label) const {
  tarnik::Hash32 mac = tarnik::sha256::hmac_sha256(
      pair_.private_key.bytes(),
      tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  // The copy has to come before the wipe below, which clears the array it reads from.
  std::vector<uint8_t> key(mac.begin(), mac.end());
  // The MAC is the key itself; only the plain vector the caller asked for
  // keeps it.
  tarnik::secure_wipe(mac.data(), mac.size());
  return key;
}

std::ostream& operator<<(std::ostream& os, const Curve25519KeyPair& pair) {
  return os << "Curve25519KeyPair(public=" << pair.PublicKeyHex() << ", private=redacted)";
}

// --- SigningKeyPair ---

SigningKeyPair SigningKeyPair::KeyGen() {
  return SigningKeyPair(tarnik::signing::generate_keypair());
}

std::string SigningKeyPair::PublicKeyHex() const {
  return PublicKeyToHex(pair_.public_key.bytes());
}

std::string SigningKeyPair::PublicKeySecurityCode() const { return SecurityCode(pair_.public_key); }

tarnik::signing::DetachedSig SigningKeyPair::Sign(std::string_view context,
                                                  const tarnik::Hash32& hash) const {
  return tarnik::signing::sign_hash(pair_, context, hash);
}

// Needs only the public half. Nothing is returned, so a bad signature shows itself only as an
// exception.
void SigningKeyPair::Verify(std::string_view context, const tarnik::Hash32& hash,
                            const tarnik::signing::DetachedSig& sig) const {
  tarnik::signing::verify_hash(pair_.public_key, context, hash, sig);
}

// Works in two steps: the signing key and label give a seed, and the seed fixes the pair. The same
// label therefore gives the same pair again, and changing a label changes the encryption key.
Curve25519KeyPair SigningKeyPair::DeriveEncryptionKeyPair(std::string_view label) const {
  const symmetric::Salt32 zero_salt{};
  const symmetric::SecretKey seed = symmetric::derive_key(pair_.private_key, label, zero_salt);
  return Curve25519KeyPair(asymmetric::generate_keypair_from_seed(seed));
}

// Takes no label, so a signing pair has a single converted pair, separate from those
// DeriveEncryptionKeyPair makes.
Curve25519KeyPair SigningKeyPair::ConvertToEncryptionKeyPair() const {
  return Curve25519KeyPair(tarnik::signing::generate_encryption_keypair(pair_));
}

std::ostream& operator<<(std::ostream& os, const SigningKeyPair& pair) {
  return os << "SigningKeyPair(public=" << pair.PublicKeyHex() << ", private=redacted)";
}

}  // namespace halcyx
