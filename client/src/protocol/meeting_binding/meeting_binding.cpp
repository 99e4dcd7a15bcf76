/*
 * Ties a participant's device key to a place in one meeting through two signatures. The device key
 * signs a request record, and that record and signature go to the key server. The server signs a
 * second record made of the request, the device signature, a lifespan and its own public key. To
 * accept a reply, a caller parses it, verifies the keys it offers, and passes those as candidates
 * to VerifyResponse. Much of the reply handling is delegated to server_keys_api, with the message
 * types, label and binding hash supplied here.
 */
#include "protocol/meeting_binding/meeting_binding.h"

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/proto_field.h"
#include "protocol/server_keys_api/sign_key_response.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace meeting_binding {

using proto_field::AsString;

halcyxd::v1::MeetingBindingRequestDIZU MakeBindingRequest(const BindingParty& party) {
  halcyxd::v1::MeetingBindingRequestDIZU request;
  // Each mutable_ call creates its wrapper, so the field is present even for an empty value.
  // Skipping the call for empty values would change the hash, and with it the signatures on both
  // sides.
  request.mutable_uid()->set_value(party.user_id);
  request.mutable_device_id()->set_value(party.device_id);
  request.mutable_device_key()->set_value(AsString(party.device_key.bytes()));
  request.mutable_meeting_id()->set_value(party.meeting_id);
  request.mutable_meeting_uuid()->set_value(party.meeting_uuid);
  request.mutable_meeting_user_id()->set_value(party.meeting_user_id);
  return request;
}

tarnik::signing::DetachedSig SignBindingRequest(
    const tarnik::signing::KeyPair& device_key,
    const halcyxd::v1::MeetingBindingRequestDIZU& request) {
  return tarnik::signing::sign_hash(
      device_key, constants::kLabel1SharedServerSigMeetingBindingRequest, dizu::DizuHash(request));
}

// The key comes from the request itself, so success shows that the holder of that key signed this
// record. Whether the user, device and meeting in it are the expected ones is not compared here.
void VerifyBindingRequest(const halcyxd::v1::MeetingBindingRequestDIZU& request,
                          const std::string& signature) {
  // The key is read before the signature, so when both are malformed the key's error is the one
  // thrown.
  const auto key =
      tarnik::signing::PublicKey::from_bytes(tarnik::ByteSpan(request.device_key().value()));
  const tarnik::signing::DetachedSig sig = pkps::ReadSignatureField(signature);
  tarnik::signing::verify_hash(key, constants::kLabel1SharedServerSigMeetingBindingRequest,
                               dizu::DizuHash(request), sig);
}

// The signature is copied without being checked against the request. It must come from
// SignBindingRequest over the same record, as any field changed in between gives another hash.
halcyxd::v1::SignKeyForMeetingRequest MakeSignKeyForMeetingRequest(
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& signature, bool is_leader, const SemVer& version) {
  halcyxd::v1::SignKeyForMeetingRequest out;
  out.mutable_req()->CopyFrom(request);
  out.mutable_sig()->set_value(AsString(tarnik::ByteSpan(signature)));
  *out.mutable_semver() = version.Export();
  out.set_is_leader(is_leader);
  out.set_flag_8(true);
  return out;
}

void CheckSignKeyForMeetingResponse(const halcyxd::v1::SignKeyForMeetingResponse& response) {
  server_keys_api::CheckSignKeyResponse(response);
}

halcyxd::v1::SignKeyForMeetingResponse ParseSignKeyForMeetingResponse(const std::string& body) {
  return server_keys_api::ParseSignKeyResponse<halcyxd::v1::SignKeyForMeetingResponse>(body);
}

CachedIDPAttestationTypes CachedAttestationTypes(
    const halcyxd::v1::SignKeyForMeetingResponse& response) {
  CachedIDPAttestationTypes out;
  for (const int type : response.cached_idp_attestation_types()) {
    // The generated accessor yields plain integers for a repeated enum, hence the cast.
    out.Add(static_cast<halcyxd::v1::CachedIDPAttestationType>(type));
  }
  return out;
}

// The returned keys are meant as the candidates of VerifyServerSignature and VerifyResponse, which
// do not check a certificate chain themselves.
std::vector<server_keys::VerifiedServerKey> VerifyResponseKeys(
    const halcyxd::v1::SignKeyForMeetingResponse& response, const server_keys::ChainTrust& trust,
    const server_keys_api::KeyFailure& on_key_failure,
    const server_keys::ChainFailure& on_chain_failure) {
  return server_keys_api::VerifySignKeyResponseKeys(response, trust, on_key_failure,
                                                    on_chain_failure);
}

// The device signature is part of this record, so the server's signature covers the participant's
// as well. Exchanging either the request or the device signature changes the hash.
halcyxd::v1::MeetingBindingDIZU MakeBinding(const halcyxd::v1::MeetingBindingRequestDIZU& request,
                                            const tarnik::signing::DetachedSig& user_signature,
                                            const types::LifespanBounds& lifespan,
                                            const tarnik::signing::PublicKey& server_key) {
  return server_keys_api::MakeSignedBinding<halcyxd::v1::MeetingBindingDIZU>(
      request, user_signature, lifespan, server_key);
}

tarnik::Hash32 BindingHash(const halcyxd::v1::MeetingBindingRequestDIZU& request,
                           const tarnik::signing::DetachedSig& user_signature,
                           const types::LifespanBounds& lifespan,
                           const tarnik::signing::PublicKey& server_key) {
  return dizu::DizuHash(MakeBinding(request, user_signature, lifespan, server_key));
}

// The result is a reference to the matching key among the candidates, so the vector must outlive
// its use; do not pass a temporary and keep the result.
const server_keys::VerifiedServerKey& VerifyServerSignature(
    const std::vector<server_keys::VerifiedServerKey>& candidates,
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const std::string& server_signature) {
  // The binding record names the key that signed it, so each candidate gets
  // a record of its own.
  const auto hash_for = [&](const tarnik::signing::PublicKey& key) {
    // Example: with candidates A and B, a signature made by B is tried against a record naming A
    // and then fails, and against a record naming B and then verifies. One hash shared by both
    // could not fit more than one of them.
    return BindingHash(request, user_signature, lifespan, key);
  };
  // The start of the lifespan is passed as the time a candidate has to cover, so the current clock
  // plays no part in this call.
  return server_keys_api::VerifyServerSignature(candidates,
                                                constants::kLabel1SharedServerSigMeetingBinding,
                                                hash_for, server_signature, lifespan.start);
}

const server_keys::VerifiedServerKey& VerifyResponse(
    const std::vector<server_keys::VerifiedServerKey>& candidates,
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature,
    const halcyxd::v1::SignKeyForMeetingResponse& response) {
  // The bounds are taken from the reply but enter the signed record, so altered bounds fail
  // verification. Presence is not checked here: pass a reply that came through
  // ParseSignKeyForMeetingResponse or CheckSignKeyForMeetingResponse.
  return VerifyServerSignature(candidates, request, user_signature,
                               types::ReadLifespan(response.lifespan()), response.sig().value());
}

}  // namespace meeting_binding
}  // namespace halcyx
