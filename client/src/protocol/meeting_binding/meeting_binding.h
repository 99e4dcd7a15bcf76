#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/server_keys/cert_chain.h"
#include "protocol/server_keys/server_key.h"
#include "protocol/server_keys_api/server_keys_api.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "protocol/types/lifespan.h"
#include "protocol/types/semver.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace meeting_binding {

// The key server's endpoint that signs meeting bindings, reached with POST.
inline constexpr char kSignKeyForMeetingEndpoint[] = "signKeyForMeeting";

// BindingParty is what a binding ties together: a user's device signing key
// and that participant's place in one meeting.
struct BindingParty {
  std::string user_id;
  // The participant's hardware identifier.
  std::string device_id;
  tarnik::signing::PublicKey device_key;
  std::string meeting_id;
  std::string meeting_uuid;
  // The participant's meeting user identifier, raw bytes.
  std::string meeting_user_id;
};

// MakeBindingRequest returns the record the participant signs, with all six
// value fields present also when a value is empty (an empty wrapper then
// hashes as the empty map after its key) and fields 14 and 15 unset. Sender
// and verifier build it alike, so that both hash the same bytes.
halcyxd::v1::MeetingBindingRequestDIZU MakeBindingRequest(const BindingParty& party);

// SignBindingRequest returns the device key's signature over the canonical
// hash of `request` under "Halcyx-1-SharedServer-Sig-MeetingBindingRequest".
// Throws CryptoException as tarnik::signing::sign_hash does.
tarnik::signing::DetachedSig SignBindingRequest(
    const tarnik::signing::KeyPair& device_key,
    const halcyxd::v1::MeetingBindingRequestDIZU& request);

// VerifyBindingRequest returns when `signature`, as a peer sent it, is the
// signature of the key that `request` binds (its field 3) over the request.
// Throws CryptoException 31 when that key is not exactly 34 bytes, 8 when the
// signature is not exactly 64 bytes or does not verify, 23 or 24 when the key
// is not a tagged Ed25519 public key.
void VerifyBindingRequest(const halcyxd::v1::MeetingBindingRequestDIZU& request,
                          const std::string& signature);

// MakeSignKeyForMeetingRequest returns the request that asks the key server
// to sign: a copy of `request`, the participant's signature, `version`, the
// leader flag (written also when false) and field 8 true; fields 6, 14 and 15
// stay empty.
halcyxd::v1::SignKeyForMeetingRequest MakeSignKeyForMeetingRequest(
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& signature, bool is_leader,
    const SemVer& version = g_semversion);

// CheckSignKeyForMeetingResponse throws ProtobufMissingFieldException 6002
// "some field(s) in protobuf message are empty" unless `response` holds its
// lifespan, signature, server key and other server keys. Nothing else is
// required, the certificate-chain map included.
void CheckSignKeyForMeetingResponse(const halcyxd::v1::SignKeyForMeetingResponse& response);

// ParseSignKeyForMeetingResponse reads a reply body and checks it as above.
// Bytes that do not parse throw ProtobufParseException 6001 "parsing message
// error: halcyxd.v1.SignKeyForMeetingResponse".
halcyxd::v1::SignKeyForMeetingResponse ParseSignKeyForMeetingResponse(const std::string& body);

// CachedAttestationTypes returns the identity-provider attestation kinds the
// reply lists, added in reply order. Values outside the enumeration never
// reach the list: the parser keeps them among the unknown fields.
CachedIDPAttestationTypes CachedAttestationTypes(
    const halcyxd::v1::SignKeyForMeetingResponse& response);

// VerifyResponseKeys verifies the signing keys that `response` offers, its
// server key first and then its other server keys, against its
// certificate-chain map, as server_keys_api::VerifyReplyKeys says.
std::vector<server_keys::VerifiedServerKey> VerifyResponseKeys(
    const halcyxd::v1::SignKeyForMeetingResponse& response, const server_keys::ChainTrust& trust,
    const server_keys_api::KeyFailure& on_key_failure = server_keys_api::KeyFailure(),
    const server_keys::ChainFailure& on_chain_failure = server_keys::ChainFailure());

// MakeBinding returns the record the key server signs: a copy of `request`,
// the participant's signature, a lifespan with both bounds present (also
// when 0) and the 34-byte public key of the server signing key.
halcyxd::v1::MeetingBindingDIZU MakeBinding(const halcyxd::v1::MeetingBindingRequestDIZU& request,
                                            const tarnik::signing::DetachedSig& user_signature,
                                            const types::LifespanBounds& lifespan,
                                            const tarnik::signing::PublicKey& server_key);

// BindingHash is the canonical hash of MakeBinding of the same arguments.
tarnik::Hash32 BindingHash(const halcyxd::v1::MeetingBindingRequestDIZU& request,
                           const tarnik::signing::DetachedSig& user_signature,
                           const types::LifespanBounds& lifespan,
                           const tarnik::signing::PublicKey& server_key);

// VerifyServerSignature returns the verified server key under which
// `server_signature` (as the key server or a peer sent it) is the key
// server's signature, label "Halcyx-1-SharedServer-Sig-MeetingBinding", over
// the binding of `request` and `user_signature` for `lifespan`. Every
// candidate that covers the lifespan's start is tried with itself in the
// binding's server-key field; one success accepts. Throws CryptoException 8
// when the signature is not exactly 64 bytes or when no candidate verifies.
const server_keys::VerifiedServerKey& VerifyServerSignature(
    const std::vector<server_keys::VerifiedServerKey>& candidates,
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const std::string& server_signature);

// VerifyResponse is VerifyServerSignature with the lifespan and the
// signature of `response`, the reply to the request that carried `request`
// and `user_signature`.
const server_keys::VerifiedServerKey& VerifyResponse(
    const std::vector<server_keys::VerifiedServerKey>& candidates,
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature,
    const halcyxd::v1::SignKeyForMeetingResponse& response);

}  // namespace meeting_binding
}  // namespace halcyx
