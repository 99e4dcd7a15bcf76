// What the meeting and the phone-call bindings share: the key server's reply
// to a request to sign a device key, and the binding record it signs. The
// two kinds differ only in their message types, so both go through here.
#pragma once

#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/proto_field.h"
#include "protocol/server_keys/cert_chain.h"
#include "protocol/server_keys/server_key.h"
#include "protocol/server_keys_api/server_keys_api.h"
#include "protocol/types/lifespan.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace server_keys_api {

// CheckSignKeyResponse throws ProtobufMissingFieldException unless the reply
// holds its lifespan, signature, server key and other server keys.
template <typename Response>
void CheckSignKeyResponse(const Response& response) {
  if (!response.has_lifespan() || !response.has_sig() || !response.has_server_key() ||
      !response.has_other_server_keys()) {
    throw ProtobufMissingFieldException();
  }
}

// ParseSignKeyResponse reads a reply body; bytes that do not parse throw
// ProtobufParseException with the reply's type name.
template <typename Response>
Response ParseSignKeyResponse(const std::string& body) {
  Response response;
  if (!response.ParseFromString(body)) throw ProtobufParseException(response.GetTypeName());
  CheckSignKeyResponse(response);
  return response;
}

// VerifySignKeyResponseKeys is VerifyReplyKeys over the keys the reply
// offers, its own server key first.
template <typename Response>
std::vector<server_keys::VerifiedServerKey> VerifySignKeyResponseKeys(
    const Response& response, const server_keys::ChainTrust& trust,
    const KeyFailure& on_key_failure, const server_keys::ChainFailure& on_chain_failure) {
  return VerifyReplyKeys(response.other_server_keys().keys(),
                         response.has_server_key() ? &response.server_key() : nullptr,
                         response.x509_certificate_chains(), trust, on_key_failure,
                         on_chain_failure);
}

// MakeSignedBinding returns the record the key server signs: the request,
// the user's signature over it, the lifespan and the signing server key.
template <typename Binding, typename Request>
Binding MakeSignedBinding(const Request& request,
                          const tarnik::signing::DetachedSig& user_signature,
                          const types::LifespanBounds& lifespan,
                          const tarnik::signing::PublicKey& server_key) {
  Binding binding;
  binding.mutable_req()->CopyFrom(request);
  binding.mutable_user_sig()->set_value(proto_field::AsString(tarnik::ByteSpan(user_signature)));
  *binding.mutable_lifespan() = types::MakeLifespan(lifespan.start, lifespan.end);
  binding.mutable_server_key()->set_value(proto_field::AsString(server_key.bytes()));
  return binding;
}

}  // namespace server_keys_api
}  // namespace halcyx
