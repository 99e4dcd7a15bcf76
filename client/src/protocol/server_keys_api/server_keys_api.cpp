/*
 * Reads a key server's reply and decides which of its keys may vouch for a signature. The parsed
 * keys pass through VerifyOfferedKeys, which drops those whose proofs fail instead of failing the
 * reply, and the survivors become the candidates of VerifyServerSignature. Validity periods play
 * no part until that last step, where the time of the signature is known.
 */
#include "protocol/server_keys_api/server_keys_api.h"

#include "foundation/errors.h"
#include "protocol/pkps/signature_field.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace server_keys_api {

halcyxd::v1::ServerKeysRequest MakeServerKeysRequest() {
  halcyxd::v1::ServerKeysRequest request;
  request.set_flag_2(true);
  return request;
}

halcyxd::v1::ServerKeysResponse ParseServerKeysResponse(const std::string& body) {
  halcyxd::v1::ServerKeysResponse response;
  if (!response.ParseFromString(body)) throw ProtobufParseException(response.GetTypeName());
  if (response.keys_size() == 0) throw ProtobufMissingFieldException("keys");
  return response;
}

namespace {

// Appends to `out` only after VerifyServerKey has returned, so a refused key leaves the list as it
// was. An exception thrown by on_failure would leave the handler and end the whole run of
// VerifyOfferedKeys.
bool Verify(const halcyxd::v1::ServerKey& key, const server_keys::CertificateKeys& certificate_keys,
            const KeyFailure& on_failure, std::vector<server_keys::VerifiedServerKey>* out) {
  try {
    out->push_back(server_keys::VerifyServerKey(key, certificate_keys));
    return true;
  } catch (const std::exception& e) {
    if (on_failure) on_failure(key, e);
    return false;
  }
}

}  // namespace

std::vector<server_keys::VerifiedServerKey> VerifyOfferedKeys(
    const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& keys,
    const halcyxd::v1::ServerKey* server_key, const server_keys::CertificateKeys& certificate_keys,
    const KeyFailure& on_failure) {
  std::vector<server_keys::VerifiedServerKey> out;
  out.reserve(static_cast<size_t>(keys.size()) + (server_key != nullptr ? 1 : 0));
  // The signing key of a binding reply is the one its signature most likely
  // verifies with, so it goes first.
  if (server_key != nullptr) Verify(*server_key, certificate_keys, on_failure, &out);
  for (const halcyxd::v1::ServerKey& key : keys) Verify(key, certificate_keys, on_failure, &out);
  return out;
}

// The result refers to an element of `candidates`, so that vector must outlive it and stay
// unchanged while it is used.
const server_keys::VerifiedServerKey& VerifyServerSignature(
    const std::vector<server_keys::VerifiedServerKey>& candidates, std::string_view label,
    const HashForKey& hash_for, const std::string& signature, int64_t time_point) {
  const tarnik::signing::DetachedSig sig = pkps::ReadSignatureField(signature);
  for (const server_keys::VerifiedServerKey& candidate : candidates) {
    if (!candidate.Covers(time_point)) continue;
    try {
      // Computed anew for each candidate, because the signed record may itself contain the server
      // key, as in MakeSignedBinding.
      const tarnik::Hash32 hash = hash_for(candidate.key);
      tarnik::signing::verify_hash(candidate.key, label, hash, sig);
      return candidate;
    } catch (const std::exception&) {
      // Another candidate may still verify; one success is enough.
    }
  }
  throw tarnik::CryptoException(tarnik::TarnikError::VERIFICATION_FAILED);
}

}  // namespace server_keys_api
}  // namespace halcyx
