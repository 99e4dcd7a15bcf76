#include "protocol/phone_binding/phone_binding.h"

#include "foundation/errors.h"
#include "keys/constants.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"

namespace halcyx {
namespace phone_binding {

namespace {

std::string AsString(tarnik::ByteSpan bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

halcyxd::v1::PhoneCallBindingRequestDIZU MakeBindingRequest(const CallParty& party) {
  halcyxd::v1::PhoneCallBindingRequestDIZU request;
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
  return tarnik::signing::sign_hash(device_key,
                                    constants::kLabel1SharedServerSigPhoneCallBindingRequest,
                                    dizu::DizuHash(request));
}

void VerifyBindingRequest(const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
                          const std::string& signature) {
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
  if (!response.has_lifespan() || !response.has_sig() || !response.has_server_key() ||
      !response.has_other_server_keys()) {
    throw ProtobufMissingFieldException();
  }
}

halcyxd::v1::SignKeyForPhoneCallResponse ParseSignKeyForPhoneCallResponse(const std::string& body) {
  halcyxd::v1::SignKeyForPhoneCallResponse response;
  if (!response.ParseFromString(body)) throw ProtobufParseException(response.GetTypeName());
  CheckSignKeyForPhoneCallResponse(response);
  return response;
}

std::vector<server_keys::VerifiedServerKey> VerifyResponseKeys(
    const halcyxd::v1::SignKeyForPhoneCallResponse& response, const server_keys::ChainTrust& trust,
    const server_keys_api::KeyFailure& on_key_failure,
    const server_keys::ChainFailure& on_chain_failure) {
  return server_keys_api::VerifyReplyKeys(
      response.other_server_keys().keys(),
      response.has_server_key() ? &response.server_key() : nullptr,
      response.x509_certificate_chains(), trust, on_key_failure, on_chain_failure);
}

halcyxd::v1::PhoneCallBindingDIZU MakeBinding(
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const tarnik::signing::PublicKey& server_key) {
  halcyxd::v1::PhoneCallBindingDIZU binding;
  binding.mutable_req()->CopyFrom(request);
  binding.mutable_user_sig()->set_value(AsString(tarnik::ByteSpan(user_signature)));
  *binding.mutable_lifespan() = types::MakeLifespan(lifespan.start, lifespan.end);
  binding.mutable_server_key()->set_value(AsString(server_key.bytes()));
  return binding;
}

const server_keys::VerifiedServerKey& VerifyServerSignature(
    const std::vector<server_keys::VerifiedServerKey>& candidates,
    const halcyxd::v1::PhoneCallBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_signature, const types::LifespanBounds& lifespan,
    const std::string& server_signature) {
  const auto hash_for = [&](const tarnik::signing::PublicKey& key) {
    return dizu::DizuHash(MakeBinding(request, user_signature, lifespan, key));
  };
  return server_keys_api::VerifyServerSignature(candidates,
                                                constants::kLabel1SharedServerSigPhoneCallBinding,
                                                hash_for, server_signature, lifespan.start);
}

}  // namespace phone_binding
}  // namespace halcyx
