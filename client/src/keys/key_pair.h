// The library's key pairs over the crypto layer: an Ed25519 pair that signs
// 32-byte hashes under a domain-separation label and an X25519 pair for key
// agreement, with the getters that every public key offers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "keys/public_key_hex.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

// IEdDSAPublicKeyGetter is what every holder of an Ed25519 public key offers.
class IEdDSAPublicKeyGetter {
 public:
  virtual ~IEdDSAPublicKeyGetter();
  // PublicKey returns the tagged public key (34 bytes).
  virtual tarnik::signing::PublicKey PublicKey() const = 0;
  // PublicKeyHex returns its 68-character lower-case hex text.
  virtual std::string PublicKeyHex() const = 0;
  // PublicKeySecurityCode returns its 40-digit security code.
  virtual std::string PublicKeySecurityCode() const = 0;

 protected:
  IEdDSAPublicKeyGetter() = default;
  IEdDSAPublicKeyGetter(const IEdDSAPublicKeyGetter&) = default;
  IEdDSAPublicKeyGetter& operator=(const IEdDSAPublicKeyGetter&) = default;
};

// ICurve25519PublicKeyGetter is what every holder of an X25519 public key
// offers.
class ICurve25519PublicKeyGetter {
 public:
  virtual ~ICurve25519PublicKeyGetter();
  virtual tarnik::encryption::asymmetric::PublicKey PublicKey() const = 0;
  virtual std::string PublicKeyHex() const = 0;

 protected:
  ICurve25519PublicKeyGetter() = default;
  ICurve25519PublicKeyGetter(const ICurve25519PublicKeyGetter&) = default;
  ICurve25519PublicKeyGetter& operator=(const ICurve25519PublicKeyGetter&) = default;
};

// Curve25519KeyPair is one X25519 pair. Its private half is wiped when the
// pair is destroyed and never printed.
class Curve25519KeyPair : public ICurve25519PublicKeyGetter {
 public:
  explicit Curve25519KeyPair(const tarnik::encryption::asymmetric::KeyPair& pair) : pair_(pair) {}

  // KeyGen returns a fresh random pair. Throws CryptoException 22 when the
  // random source fails, 1 or 10 when libsodium does.
  static Curve25519KeyPair KeyGen();
  Curve25519KeyPair Clone() const { return *this; }

  tarnik::encryption::asymmetric::PublicKey PublicKey() const override { return pair_.public_key; }
  std::string PublicKeyHex() const override;

  // DiffieHellmanExchange returns the 32-byte secret this pair shares with
  // `peer`. Throws CryptoException 23 or 24 when a tag is wrong, 21 for a
  // low-order peer key.
  tarnik::encryption::symmetric::SecretKey DiffieHellmanExchange(
      const tarnik::encryption::asymmetric::PublicKey& peer) const;
  // The same with the peer's key read from its hex text as
  // Curve25519PublicKeyFromHex reads it, and failing as it does.
  tarnik::encryption::symmetric::SecretKey DiffieHellmanExchange(
      const Curve25519PublicKeyHex& peer) const;

  // DeriveSymmetricKey returns HMAC-SHA256 keyed with the whole 34-byte
  // tagged private key over the bytes of `label`: 32 bytes.
  std::vector<uint8_t> DeriveSymmetricKey(std::string_view label) const;

  const tarnik::encryption::asymmetric::KeyPair& GetKeyPair() const { return pair_; }

  // Prints the public key and "redacted" for the private half.
  friend std::ostream& operator<<(std::ostream& os, const Curve25519KeyPair& pair);

 private:
  tarnik::encryption::symmetric::SecretKey dhExchange(
      const tarnik::encryption::asymmetric::PublicKey& peer) const;

  tarnik::encryption::asymmetric::KeyPair pair_;
};

// SigningKeyPair is one Ed25519 pair. Its private key is wiped when the pair
// is destroyed and never printed.
class SigningKeyPair : public IEdDSAPublicKeyGetter {
 public:
  explicit SigningKeyPair(const tarnik::signing::KeyPair& pair) : pair_(pair) {}

  // KeyGen returns a fresh random pair. Throws CryptoException 1 or 10 when
  // libsodium fails.
  static SigningKeyPair KeyGen();

  tarnik::signing::PublicKey PublicKey() const override { return pair_.public_key; }
  std::string PublicKeyHex() const override;
  std::string PublicKeySecurityCode() const override;

  // Sign returns the signature of SHA-256(context) || hash. Throws
  // CryptoException 23 or 24 when the private key's tag is wrong.
  tarnik::signing::DetachedSig Sign(std::string_view context, const tarnik::Hash32& hash) const;
  // Verify returns when `sig` is this pair's signature of hash under
  // `context`; throws CryptoException 8 when it is not.
  void Verify(std::string_view context, const tarnik::Hash32& hash,
              const tarnik::signing::DetachedSig& sig) const;

  // DeriveEncryptionKeyPair returns the X25519 pair whose seed is HKDF-SHA256
  // of the 64 raw private-key bytes with `label` as info and a zero salt: one
  // signing key gives one encryption pair per label.
  Curve25519KeyPair DeriveEncryptionKeyPair(std::string_view label) const;
  // ConvertToEncryptionKeyPair returns the standard Ed25519-to-X25519
  // conversion of both keys. Throws CryptoException 10 when the public key is
  // not a valid point.
  Curve25519KeyPair ConvertToEncryptionKeyPair() const;

  const tarnik::signing::KeyPair& GetKeyPair() const { return pair_; }

  // Prints the public key and "redacted" for the private key.
  friend std::ostream& operator<<(std::ostream& os, const SigningKeyPair& pair);

 private:
  tarnik::signing::KeyPair pair_;
};

}  // namespace halcyx
