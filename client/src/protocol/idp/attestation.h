#pragma once

#include <optional>
#include <string>

#include "protocol/halcyxd/v1/idp.pb.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace idp {

// The signer and the verifier of an attestation must build the signed record
// field for field alike; both go through MakeAttestationRecord and
// RebuildAttestationRecord below. Signatures use the label
// constants::kLabelIdpAttestation.

// MakeIdentitySnapshot returns the claim a device asks its identity provider
// to attest: its 34-byte tagged public signing key, no chain tail. Cannot
// fail.
halcyxd::v1::IdentitySnapshot MakeIdentitySnapshot(const tarnik::signing::PublicKey& device_key);

// ParseIdentitySnapshot parses the bytes of a snapshot (as an attestation
// token carries it, hex-decoded). Bytes that do not parse throw
// ProtobufParseException 6001 "parsing message error: halcyxd.v1.IdentitySnapshot".
// The content is not checked.
halcyxd::v1::IdentitySnapshot ParseIdentitySnapshot(const std::string& bytes);

// MakeAttestationRecord returns the record the device signs: a copy of
// `attestation` (present also when its token is empty), the ADN's text and
// the device's 34-byte tagged public key; fields 14 and 15 stay unset. Cannot
// fail.
halcyxd::v1::IDPAttestationDataDizu MakeAttestationRecord(
    const halcyxd::v1::IDPAttestation& attestation, const std::string& adn,
    const tarnik::signing::PublicKey& device_key);

// MakeSignedAttestation signs the canonical hash of MakeAttestationRecord with
// `device_key` and returns the envelope: the same attestation, the 64-byte
// signature and the public key; fields 14 and 15 stay unset. Throws
// CryptoException as tarnik::signing::sign_hash does.
halcyxd::v1::SignedIDPAttestation MakeSignedAttestation(
    const tarnik::signing::KeyPair& device_key, const halcyxd::v1::IDPAttestation& attestation,
    const std::string& adn);

// WrapSignedAttestation returns the opaque form the key server carries: the
// serialised envelope as bytes. Throws ClientException 1 when the runtime
// cannot serialise it.
halcyxd::v1::SerializedSignedIDPAttestation WrapSignedAttestation(
    const halcyxd::v1::SignedIDPAttestation& envelope);

// UnwrapSignedAttestation parses the envelope out of `wrapped`. Empty bytes
// (also an absent field) mean the key server holds no attestation and give
// nullopt rather than an empty envelope. Bytes that do not parse throw
// ProtobufParseException 6001 "parsing message error: halcyxd.v1.SignedIDPAttestation".
std::optional<halcyxd::v1::SignedIDPAttestation> UnwrapSignedAttestation(
    const halcyxd::v1::SerializedSignedIDPAttestation& wrapped);

// AttestationDeviceKey returns the key of the envelope's field 3, which must be
// exactly 34 bytes: any other length (an absent field included) throws
// CryptoException 31 naming "from_string: PublicKey k". The tag is checked
// when the key is used.
tarnik::signing::PublicKey AttestationDeviceKey(const halcyxd::v1::SignedIDPAttestation& envelope);

// AttestationSignature returns the envelope's signature, which must be exactly
// 64 bytes: any other length throws CryptoException 31 naming
// "from_string: DetachedSig k", before anything is verified; it is never cut
// or padded.
tarnik::signing::DetachedSig AttestationSignature(
    const halcyxd::v1::SignedIDPAttestation& envelope);

// RebuildAttestationRecord returns the record a verifier checks the envelope's
// signature against: the envelope's attestation (an empty one, still present,
// when it has none), `adn` (the ADN the key server reports for the
// participant), `device_key`, and the envelope's fields 14 (only when present)
// and 15, which are thus signed data. Cannot fail.
halcyxd::v1::IDPAttestationDataDizu RebuildAttestationRecord(
    const halcyxd::v1::SignedIDPAttestation& envelope, const std::string& adn,
    const tarnik::signing::PublicKey& device_key);

// VerifySignedAttestation returns the envelope's device key when its signature
// verifies over the rebuilt record with `adn`. Throws, in this order:
// CryptoException 31 for a key of other than 34 bytes, 31 for a signature of
// other than 64 bytes, 23 or 24 for a key whose tag is not an Ed25519 public
// key, 8 when the signature does not verify. It does not check that the key
// is the participant's, nor the token itself.
tarnik::signing::PublicKey VerifySignedAttestation(
    const halcyxd::v1::SignedIDPAttestation& envelope, const std::string& adn);

}  // namespace idp
}  // namespace halcyx
