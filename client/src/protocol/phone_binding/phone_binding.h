#pragma once

#include <string>
#include <vector>

#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/halcyxd/v1/phone.pb.h"
#include "protocol/server_keys/cert_chain.h"
#include "protocol/server_keys/server_key.h"
#include "protocol/server_keys_api/server_keys_api.h"
#include "protocol/types/lifespan.h"
#include "protocol/types/semver.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace phone_binding {

// The key server's endpoint that signs phone-call bindings, reached with POST.
inline constexpr char kSignKeyForPhoneCallEndpoint[] = "signKeyForPhoneCall";

// CallParty is what a phone-call binding ties together: a user's device
// signing key and one call session.
struct CallParty {
  tarnik::signing::PublicKey device_key;
  std::string user_id;
  // The device's hardware identifier.
  std::string hw_id;
  std::string call_session_id;
};

// MakeBindingRequest returns the phone-call binding request with its four
// fields and the transport's key present also when a value is empty; fields
// 14 and 15 of both records stay unset.
halcyxd::v1::PhoneCallBindingRequestDIZU MakeBindingRequest(const CallParty& party);

// SignBindingRequest returns the device key's signature over the canonical
// hash of `request` under "Halcyx-1-SharedServer-Sig-PhoneCallBindingRequest",
// the phone-call counterpart of the meeting-binding request label. Throws
// CryptoException as tarnik::signing::sign_hash does.
tarnik::signing::DetachedSig SignBindingRequest(
    const tarnik::signing::KeyPair& device_key,
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request);

// VerifyBindingRequest returns when `signature` is the signature of the key
// the request binds (its transport's field 3) over the request. Throws
// CryptoException 31 when that key is not exactly 34 bytes, 8 when the
// signature is not exactly 64 bytes or does not verify, 23 or 24 when the key
// is not a tagged Ed25519 public key.
void VerifyBindingRequest(const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
                          const std::string& signature);

// MakeSignKeyForPhoneCallRequest returns the signing request: a copy of
// `request`, the caller's 64-byte signature, `version`, the caller's flag in
// field 4 (written also when false) and field 6 true; fields 5, 14 and 15
// stay empty.
halcyxd::v1::SignKeyForPhoneCallRequest MakeSignKeyForPhoneCallRequest(
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& signature, bool flag, const SemVer& version = g_semversion);

// CheckSignKeyForPhoneCallResponse throws ProtobufMissingFieldException 6002
// "some field(s) in protobuf message are empty" unless `response` holds its
// lifespan, signature, server key and other server keys; the
// certificate-chain map is not required.
void CheckSignKeyForPhoneCallResponse(const halcyxd::v1::SignKeyForPhoneCallResponse& response);

// ParseSignKeyForPhoneCallResponse reads a reply body and checks it as above.
// Bytes that do not parse throw ProtobufParseException 6001 "parsing message
// error: halcyxd.v1.SignKeyForPhoneCallResponse".
halcyxd::v1::SignKeyForPhoneCallResponse ParseSignKeyForPhoneCallResponse(const std::string& body);

// VerifyResponseKeys verifies the signing keys that `response` offers, its
// server key first, against its certificate-chain map, as
// server_keys_api::VerifyReplyKeys says.
std::vector<server_keys::VerifiedServerKey> VerifyResponseKeys(
    const halcyxd::v1::SignKeyForPhoneCallResponse& response, const server_keys::ChainTrust& trust,
    const server_keys_api::KeyFailure& on_key_failure = server_keys_api::KeyFailure(),
    const server_keys::ChainFailure& on_chain_failure = server_keys::ChainFailure());

// MakeBinding returns the record the key server signs over a phone-call
// binding: a copy of `request`, the user's signature, a lifespan with both
// bounds present and the 34-byte server public key.
halcyxd::v1::PhoneCallBindingDIZU MakeBinding(
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const tarnik::signing::PublicKey& server_key);

// VerifyServerSignature is the phone-call counterpart of
// meeting_binding::VerifyServerSignature, under the label
// "Halcyx-1-SharedServer-Sig-PhoneCallBinding": every candidate that covers
// the lifespan's start is tried with its own key in the record. Throws
// CryptoException 8 when the signature is not exactly 64 bytes or when no
// candidate verifies.
const server_keys::VerifiedServerKey& VerifyServerSignature(
    const std::vector<server_keys::VerifiedServerKey>& candidates,
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const std::string& server_signature);

}  // namespace phone_binding
}  // namespace halcyx
