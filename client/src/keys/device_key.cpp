#include "keys/device_key.h"

#include <sodium.h>

#include <array>
#include <ostream>
#include <string>

#include "foundation/errors.h"
#include "protocol/client/pkps.pb.h"
#include "protocol/proto_field.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/init.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

namespace asymmetric = tarnik::encryption::asymmetric;
namespace signing = tarnik::signing;

namespace {

// StoredKeyMessage wipes the private keys it held before the message frees
// them.
class StoredKeyMessage {
 public:
  StoredKeyMessage() = default;
  StoredKeyMessage(const StoredKeyMessage&) = delete;
  StoredKeyMessage& operator=(const StoredKeyMessage&) = delete;
  ~StoredKeyMessage() {
    tarnik::wipe_string(message.mutable_signing_private_key());
    tarnik::wipe_string(message.mutable_encryption_private_key());
  }

  client::DeviceKey message;
};

// The checks below look at the tags first, so that a key of another kind is
// reported as such (23 or 24) rather than as a mismatch.

void CheckSigningPair(const signing::KeyPair& pair) {
  pair.private_key.checked_raw();
  pair.public_key.checked_raw();
  // The private key is the 32-byte seed and the public key; the pair made
  // again from the seed must be the stored one, both copies of the public
  // key included.
  const tarnik::encryption::symmetric::SecretKey seed =
      tarnik::encryption::symmetric::SecretKey::from_bytes(pair.private_key.raw().subspan(0, 32));
  const signing::KeyPair expected = signing::generate_keypair_from_seed(seed);
  if (expected != pair) {
    throw tarnik::CryptoException(
        tarnik::TarnikError::INVALID_ARGUMENT,
        "DeviceKey::Parse: signing public key does not belong to its private key");
  }
}

void CheckEncryptionPair(const asymmetric::KeyPair& pair) {
  const tarnik::ByteSpan secret = pair.private_key.checked_raw();
  const tarnik::ByteSpan stored_public = pair.public_key.checked_raw();
  tarnik::init::init_sodium_once();
  std::array<uint8_t, crypto_scalarmult_BYTES> computed{};
  // Fails only for a secret whose public point is the identity, which no
  // stored public key can match.
  const bool made = crypto_scalarmult_base(computed.data(), secret.data()) == 0;
  if (!made || sodium_memcmp(computed.data(), stored_public.data(), computed.size()) != 0) {
    throw tarnik::CryptoException(
        tarnik::TarnikError::INVALID_ARGUMENT,
        "DeviceKey::Parse: encryption public key does not belong to its private key");
  }
}

}  // namespace

DeviceKey DeviceKey::KeyGen() {
  SigningKeyPair signing_pair = SigningKeyPair::KeyGen();
  return DeviceKey(std::move(signing_pair), Curve25519KeyPair::KeyGen());
}

DeviceKey DeviceKey::Parse(tarnik::ByteSpan bytes) {
  StoredKeyMessage stored;
  client::DeviceKey& m = stored.message;
  if (!m.ParseFromArray(bytes.data(), tarnik::checked_int(bytes.size()))) {
    throw ProtobufParseException("client.DeviceKey");
  }
  signing::KeyPair signing_pair{
      signing::PrivateKey::from_bytes(m.signing_private_key(), "from_string: PrivateKey k"),
      signing::PublicKey::from_bytes(m.signing_public_key(), "from_string: PublicKey k")};
  if (!m.has_encryption_private_key()) throw OldDeviceKeyException();
  asymmetric::KeyPair encryption_pair{
      asymmetric::PrivateKey::from_bytes(m.encryption_private_key(), "from_string: PrivatKey k"),
      asymmetric::PublicKey::from_bytes(m.encryption_public_key(), "from_string: PublicKey k")};
  CheckSigningPair(signing_pair);
  CheckEncryptionPair(encryption_pair);
  return DeviceKey(SigningKeyPair(signing_pair), Curve25519KeyPair(encryption_pair));
}

std::vector<uint8_t> DeviceKey::Serialize() const {
  StoredKeyMessage stored;
  client::DeviceKey& m = stored.message;
  const signing::KeyPair& s = signing_.GetKeyPair();
  const asymmetric::KeyPair& e = encryption_.GetKeyPair();
  m.set_signing_public_key(s.public_key.data(), s.public_key.size());
  m.set_signing_private_key(s.private_key.data(), s.private_key.size());
  m.set_encryption_public_key(e.public_key.data(), e.public_key.size());
  m.set_encryption_private_key(e.private_key.data(), e.private_key.size());
  // The result is a plain vector; the caller then holds both private keys.
  return proto_field::SerializeSecret(m).span().to_vector();
}

std::ostream& operator<<(std::ostream& os, const DeviceKey& key) {
  return os << "DeviceKey(signing=" << key.signing_ << ", encryption=" << key.encryption_ << ')';
}

}  // namespace halcyx
