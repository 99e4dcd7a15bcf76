// A device's own key: one Ed25519 signing pair and one X25519 encryption
// pair, kept in the host's secret store in its stored form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keys/key_pair.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// DeviceKey joins a signing pair and an encryption pair. The two are
// independent keys: the encryption pair is not converted from the signing
// pair. Private halves are wiped on destruction and never printed.
class DeviceKey {
 public:
  DeviceKey(SigningKeyPair signing, Curve25519KeyPair encryption)
      : signing_(std::move(signing)), encryption_(std::move(encryption)) {}
  DeviceKey(const DeviceKey&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;

  // KeyGen returns a fresh random signing pair and then a fresh random
  // encryption pair.
  static DeviceKey KeyGen();

  // Parse reads a stored device key: the four tagged keys of a
  // client.DeviceKey message. Throws
  // - ProtobufParseException "parsing message error: client.DeviceKey" for
  //   bytes that do not parse;
  // - CryptoException 31 naming the field's check when a key has the wrong
  //   length ("from_string: PrivateKey k" for the signing private key, then
  //   "from_string: PublicKey k", "from_string: PrivatKey k", "from_string:
  //   PublicKey k"), in that order;
  // - OldDeviceKeyException when the encryption private key is absent (the
  //   old format), checked after the signing keys;
  // - CryptoException 23 or 24 when a tag is not that of its kind, and 43
  //   when a public key does not belong to its private key, so that a damaged
  //   record is refused here rather than signing for keys no peer accepts.
  static DeviceKey Parse(tarnik::ByteSpan bytes);
  // Serialize returns the client.DeviceKey message with the four keys set.
  // The result holds both private keys.
  std::vector<uint8_t> Serialize() const;

  tarnik::signing::DetachedSig Sign(std::string_view context, const tarnik::Hash32& hash) const {
    return signing_.Sign(context, hash);
  }
  void Verify(std::string_view context, const tarnik::Hash32& hash,
              const tarnik::signing::DetachedSig& sig) const {
    signing_.Verify(context, hash, sig);
  }
  tarnik::encryption::symmetric::SecretKey DiffieHellmanExchange(
      const tarnik::encryption::asymmetric::PublicKey& peer) const {
    return encryption_.DiffieHellmanExchange(peer);
  }
  std::vector<uint8_t> DeriveSymmetricKey(std::string_view label) const {
    return encryption_.DeriveSymmetricKey(label);
  }

  tarnik::signing::PublicKey PublicSigningKey() const { return signing_.PublicKey(); }
  std::string PublicSigningKeyHex() const { return signing_.PublicKeyHex(); }
  std::string PublicSigningKeySecurityCode() const { return signing_.PublicKeySecurityCode(); }
  tarnik::encryption::asymmetric::PublicKey PublicEncryptionKey() const {
    return encryption_.PublicKey();
  }

  const SigningKeyPair& GetSigningKeyPair() const { return signing_; }
  const Curve25519KeyPair& GetEncryptionKeyPair() const { return encryption_; }

  // Prints both public keys; the private halves print as "redacted".
  friend std::ostream& operator<<(std::ostream& os, const DeviceKey& key);

 private:
  SigningKeyPair signing_;
  Curve25519KeyPair encryption_;
};

}  // namespace halcyx
