/*
 * Carries a phone-call binding from the device's request to a checked server signature. The caller
 * builds and signs the request, wraps both for the server, parses the reply, verifies the keys it
 * offers and passes those keys to VerifyServerSignature. The reply steps lean on the shared
 * server_keys_api code, with the phone-call message types and label supplied here. No state is
 * kept between steps, so the caller must hold on to the same request and user signature: the
 * server's signature covers both.
 */
#include "protocol/phone_binding/phone_binding.h"

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/proto_field.h"
#include "protocol/server_keys_api/sign_key_response.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace phone_binding {

using proto_field::AsString;

halcyxd::v1::PhoneCallBindingRequestDIZU MakeBindingRequest(const CallParty& party) {
  halcyxd::v1::PhoneCallBindingRequestDIZU request;
  // VerifyBindingRequest reads the key back from this field with from_bytes, so it must hold the
  // full tagged form that bytes() gives.
  request.mutable_transport()->mutable_device_public_key()->set_value(
      AsString(party.device_key.bytes()));
  request.mutable_uid()->set_value(party.user_id);
  request.mutable_hw_id()->set_value(party.hw_id);
  request.mutable_call_session_id()->set_value(party.call_session_id);
  return request;
}

tarnik::signing::DetachedSig SignBindingRequest(
    const tarnik::signing::KeyPair& device_key,
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request) {
  // The whole request is hashed, so a field changed after this call makes the signature fail; fill
  // in the request first.
  return tarnik::signing::sign_hash(device_key,
                                    constants::kLabel1SharedServerSigPhoneCallBindingRequest,
                                    dizu::DizuHash(request));
}

void VerifyBindingRequest(const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
                          const std::string& signature) {
  // The key comes from the request itself, so success shows that the holder of that key signed the
  // request, not whose key it is.
  const auto key = tarnik::signing::PublicKey::from_bytes(
      tarnik::ByteSpan(request.transport().device_public_key().value()));
  const tarnik::signing::DetachedSig sig = pkps::ReadSignatureField(signature);
  tarnik::signing::verify_hash(key, constants::kLabel1SharedServerSigPhoneCallBindingRequest,
                               dizu::DizuHash(request), sig);
}

halcyxd::v1::SignKeyForPhoneCallRequest MakeSignKeyForPhoneCallRequest(
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& signature, bool flag, const SemVer& version) {
  halcyxd::v1::SignKeyForPhoneCallRequest out;
  out.mutable_req()->CopyFrom(request);
  out.mutable_sig()->set_value(AsString(tarnik::ByteSpan(signature)));
  *out.mutable_semver() = version.Export();
  out.set_flag_4(flag);
  out.set_flag_6(true);
  return out;
}

void CheckSignKeyForPhoneCallResponse(const halcyxd::v1::SignKeyForPhoneCallResponse& response) {
  server_keys_api::CheckSignKeyResponse(response);
}

halcyxd::v1::SignKeyForPhoneCallResponse ParseSignKeyForPhoneCallResponse(const std::string& body) {
  return server_keys_api::ParseSignKeyResponse<halcyxd::v1::SignKeyForPhoneCallResponse>(body);
}

std::vector<server_keys::VerifiedServerKey> VerifyResponseKeys(
    const halcyxd::v1::SignKeyForPhoneCallResponse& response, const server_keys::ChainTrust& trust,
    const server_keys_api::KeyFailure& on_key_failure,
    const server_keys::ChainFailure& on_chain_failure) {
  return server_keys_api::VerifySignKeyResponseKeys(response, trust, on_key_failure,
                                                    on_chain_failure);
}

halcyxd::v1::PhoneCallBindingDIZU MakeBinding(
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const tarnik::signing::PublicKey& server_key) {
  // The server key is part of the record, so the same request, signature and lifespan give a
  // different record for each key.
  return server_keys_api::MakeSignedBinding<halcyxd::v1::PhoneCallBindingDIZU>(
      request, user_signature, lifespan, server_key);
}

// The result is a reference, not a copy: keep `candidates` alive for as long as it is used, and do
// not pass a temporary vector.
const server_keys::VerifiedServerKey& VerifyServerSignature(
    const std::vector<server_keys::VerifiedServerKey>& candidates,
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const std::string& server_signature) {
  // The server signs a record that holds its own public key, so no single hash fits all
  // candidates. This rebuilds the record for whichever key is being tried: two keys tried mean two
  // records that differ only in the server key.
  const auto hash_for = [&](const tarnik::signing::PublicKey& key) {
    return dizu::DizuHash(MakeBinding(request, user_signature, lifespan, key));
  };
  // The start of the lifespan also selects which candidates are tried, while its end counts only
  // through the hash.
  return server_keys_api::VerifyServerSignature(candidates,
                                                constants::kLabel1SharedServerSigPhoneCallBinding,
                                                hash_for, server_signature, lifespan.start);
}

}  // namespace phone_binding
}  // namespace halcyx
