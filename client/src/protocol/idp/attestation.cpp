/*
 * Creates, carries and checks a device's signature over an identity provider's attestation. The
 * signer hashes a record of attestation, ADN and public key, signs the hash and puts attestation,
 * signature and key into an envelope, which travels as serialised bytes. The verifier takes key
 * and signature out of the envelope, rebuilds the record with an ADN of its own and checks the
 * signature against that hash. Both sides use MakeAttestationRecord and the same label, so a
 * change to either must reach signer and verifier together.
 */
#include "protocol/idp/attestation.h"

#include <cstring>

#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/dizu/dizu.h"
#include "protocol/proto_field.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace idp {

using proto_field::AsString;

halcyxd::v1::IdentitySnapshot MakeIdentitySnapshot(const tarnik::signing::PublicKey& device_key) {
  halcyxd::v1::IdentitySnapshot out;
  out.mutable_device_key()->set_value(AsString(device_key.bytes()));
  return out;
}

halcyxd::v1::IdentitySnapshot ParseIdentitySnapshot(const std::string& bytes) {
  halcyxd::v1::IdentitySnapshot out;
  if (!out.ParseFromString(bytes)) throw ProtobufParseException(out.GetTypeName());
  return out;
}

halcyxd::v1::IDPAttestationDataDizu MakeAttestationRecord(
    const halcyxd::v1::IDPAttestation& attestation, const std::string& adn,
    const tarnik::signing::PublicKey& device_key) {
  halcyxd::v1::IDPAttestationDataDizu out;
  *out.mutable_attestation() = attestation;
  out.set_adn(adn);
  out.mutable_device_key()->set_value(AsString(device_key.bytes()));
  return out;
}

halcyxd::v1::SignedIDPAttestation MakeSignedAttestation(
    const tarnik::signing::KeyPair& device_key, const halcyxd::v1::IDPAttestation& attestation,
    const std::string& adn) {
  // The public key is hashed along with the attestation, so putting another key into the envelope
  // changes the hash the verifier computes.
  const tarnik::Hash32 hash =
      dizu::DizuHash(MakeAttestationRecord(attestation, adn, device_key.public_key));
  const tarnik::signing::DetachedSig sig =
      tarnik::signing::sign_hash(device_key, constants::kLabelIdpAttestation, hash);
  // The ADN is signed but not stored in the envelope. The verifier has to supply it, and a
  // different text gives a different hash, so verification throws.
  halcyxd::v1::SignedIDPAttestation out;
  *out.mutable_attestation() = attestation;
  out.mutable_sig()->set_value(AsString(sig));
  out.mutable_device_key()->set_value(AsString(device_key.public_key.bytes()));
  return out;
}

halcyxd::v1::SerializedSignedIDPAttestation WrapSignedAttestation(
    const halcyxd::v1::SignedIDPAttestation& envelope) {
  halcyxd::v1::SerializedSignedIDPAttestation out;
  out.set_attestation_bytes(protoSerializeToString(envelope));
  return out;
}

std::optional<halcyxd::v1::SignedIDPAttestation> UnwrapSignedAttestation(
    const halcyxd::v1::SerializedSignedIDPAttestation& wrapped) {
  // Empty bytes would parse as an empty envelope; they mean "none" instead.
  if (wrapped.attestation_bytes().empty()) return std::nullopt;
  halcyxd::v1::SignedIDPAttestation out;
  if (!out.ParseFromString(wrapped.attestation_bytes())) {
    throw ProtobufParseException(out.GetTypeName());
  }
  return out;
}

tarnik::signing::PublicKey AttestationDeviceKey(const halcyxd::v1::SignedIDPAttestation& envelope) {
  return tarnik::signing::PublicKey::from_bytes(tarnik::ByteSpan(envelope.device_key().value()),
                                                "from_string: PublicKey k");
}

tarnik::signing::DetachedSig AttestationSignature(
    const halcyxd::v1::SignedIDPAttestation& envelope) {
  const std::string& bytes = envelope.sig().value();
  tarnik::signing::DetachedSig sig{};
  // The check must come before the copy, which reads 64 bytes whatever the string holds; a shorter
  // string would be read past its end.
  tarnik::util::check_size(bytes.size(), sig.size(), "from_string: DetachedSig k",
                           tarnik::util::ThrowIf::NotEqual);
  std::memcpy(sig.data(), bytes.data(), sig.size());
  return sig;
}

halcyxd::v1::IDPAttestationDataDizu RebuildAttestationRecord(
    const halcyxd::v1::SignedIDPAttestation& envelope, const std::string& adn,
    const tarnik::signing::PublicKey& device_key) {
  halcyxd::v1::IDPAttestationDataDizu out =
      MakeAttestationRecord(envelope.attestation(), adn, device_key);
  // The presence test matters because the mutable accessor alone would mark the field as set, and
  // the record could then hash differently from the signer's, which leaves it unset.
  if (envelope.has_spare_fields()) *out.mutable_spare_fields() = envelope.spare_fields();
  if (envelope.has_spare_bytes()) out.set_spare_bytes(envelope.spare_bytes());
  return out;
}

tarnik::signing::PublicKey VerifySignedAttestation(
    const halcyxd::v1::SignedIDPAttestation& envelope, const std::string& adn) {
  // Key and signature are extracted before any hashing, so an envelope with a wrong length in
  // either is rejected early, the key first.
  const tarnik::signing::PublicKey key = AttestationDeviceKey(envelope);
  const tarnik::signing::DetachedSig sig = AttestationSignature(envelope);
  const tarnik::Hash32 hash = dizu::DizuHash(RebuildAttestationRecord(envelope, adn, key));
  // This throws on a mismatch, so the key is returned only after its signature has verified.
  tarnik::signing::verify_hash(key, constants::kLabelIdpAttestation, hash, sig);
  return key;
}

}  // namespace idp
}  // namespace halcyx
