/*
 * Builds the protobuf requests that register a device key, fetch its key-wrapping key and revoke a
 * device key, and reads the reply to the fetch. A registration ends up in a move-only holder that
 * wipes the key-wrapping key, and a parsed reply is wiped in the same way once its key has been
 * read. For verification and for the revocation hash, the signed record is rebuilt from the
 * request's own fields and hashed, so builders and checks must agree on the fields that FillCommon
 * sets and CopyCommon copies.
 */
#include "protocol/device_key_api/device_key_api.h"

#include "foundation/errors.h"
#include "protocol/device_key_records/device_key_records.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/proto_field.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace device_key_api {

namespace {

constexpr int32_t kReasonEmptyKwk = 112;

using proto_field::AsString;

// FillCommon sets the four values every request about a device key opens with.
template <typename Request>
void FillCommon(Request* request, const Device& device, int64_t client_time,
                const tarnik::signing::PublicKey& device_key) {
  request->mutable_uid()->set_value(device.user_id);
  request->mutable_device_id()->set_value(device.device_id);
  request->mutable_client_time()->set_unix_nanos(client_time);
  request->mutable_device_key()->set_value(AsString(device_key.bytes()));
}

// CopyCommon rebuilds the signed record's first four fields from a request,
// keeping presence as it arrived so that the hash covers what was sent.
template <typename Record, typename Request>
void CopyCommon(Record* record, const Request& request) {
  // The has_ tests matter because calling a mutable_ accessor marks the field as present. A
  // request without a client time would then hash as one with an empty client time, and its
  // signature would no longer match.
  if (request.has_uid()) record->mutable_uid()->CopyFrom(request.uid());
  if (request.has_device_id()) record->mutable_device_id()->CopyFrom(request.device_id());
  if (request.has_client_time()) record->mutable_client_time()->CopyFrom(request.client_time());
  if (request.has_device_key()) record->mutable_device_key()->CopyFrom(request.device_key());
}

// Tests for presence first, since mutable_kwk would otherwise add an empty key field to a message
// that has none. It runs in the destructor and in move assignment, so it must not throw.
void WipeKwk(halcyxd::v1::PostDeviceKeyRequest* request) noexcept {
  if (request->has_kwk()) tarnik::wipe_string(request->mutable_kwk()->mutable_value());
}

}  // namespace

// Takes the message by value: pass it with std::move, because a caller that passes a copy still
// has its own message with the key in it, which this class does not wipe.
PostRequest::PostRequest(halcyxd::v1::PostDeviceKeyRequest message)
    : message_(std::move(message)) {}

// Moves swap messages instead of copying the key: the source is left with an
// empty message, an assignment's target with its own key wiped first.
PostRequest::PostRequest(PostRequest&& other) noexcept { message_.Swap(&other.message_); }

PostRequest& PostRequest::operator=(PostRequest&& other) noexcept {
  // Without this test, assigning a request to itself would wipe and clear its own message.
  if (this != &other) {
    // The wipe has to precede Clear: afterwards has_kwk is false and the key bytes could no longer
    // be reached, though Clear does not promise to overwrite them.
    WipeKwk(&message_);
    message_.Clear();
    message_.Swap(&other.message_);
  }
  return *this;
}

// A moved-from request has no key field, so nothing is wiped twice.
PostRequest::~PostRequest() { WipeKwk(&message_); }

tarnik::SecretBuffer PostRequest::Serialize() const {
  return proto_field::SerializeSecret(message_);
}

PostRequest MakePostDeviceKeyRequest(const Device& device, int64_t client_time,
                                     const tarnik::signing::PublicKey& device_key,
                                     const tarnik::signing::DetachedSig& signature,
                                     const tarnik::encryption::symmetric::SecretKey& kwk,
                                     const std::string& access_token, const PostOptions& options) {
  halcyxd::v1::PostDeviceKeyRequest request;
  FillCommon(&request, device, client_time, device_key);
  request.set_flag_5(true);
  request.mutable_sig()->set_value(AsString(tarnik::ByteSpan(signature)));
  // Only the registration leaves an empty token out; the fetch and revocation builders set the
  // field regardless.
  if (!access_token.empty()) request.mutable_access_token()->set_value(access_token);
  request.set_is_ephemeral(options.is_ephemeral);
  request.set_is_anonymous(options.is_anonymous);
  // The key goes in last and the message straight into its holder, so that
  // no failure leaves it behind unwiped. The wire order is the field order
  // whatever the order of setting.
  request.mutable_kwk()->set_value(kwk.data(), kwk.size());
  return PostRequest(std::move(request));
}

PostRequest MakeSignedPostDeviceKeyRequest(const Device& device, int64_t client_time,
                                           const tarnik::signing::KeyPair& new_key,
                                           const tarnik::encryption::symmetric::SecretKey& kwk,
                                           const std::string& access_token,
                                           const PostOptions& options) {
  // The signature covers the user, device, time and new public key, so the same client_time must
  // go into both calls. A second clock reading for the request would change the rebuilt record's
  // hash and verification would fail.
  const tarnik::signing::DetachedSig signature =
      device_key_records::SignPostDeviceKey(new_key, device.user_id, device.device_id, client_time);
  return MakePostDeviceKeyRequest(device, client_time, new_key.public_key, signature, kwk,
                                  access_token, options);
}

void VerifyPostDeviceKeyRequest(const halcyxd::v1::PostDeviceKeyRequest& request) {
  // The key is read before the signature, so a request with both malformed reports the key. An
  // absent device key reads as an empty string and fails the length check.
  const auto key =
      tarnik::signing::PublicKey::from_bytes(tarnik::ByteSpan(request.device_key().value()));
  const tarnik::signing::DetachedSig sig = pkps::ReadSignatureField(request.sig().value());
  halcyxd::v1::PostDeviceKeyDIZU record;
  CopyCommon(&record, request);
  // The label has to be the one used when signing, as it is part of what is verified. A mismatch
  // throws, so a normal return is the only sign of success.
  tarnik::signing::verify_hash(key, constants::kLabel1SharedClientSigPostDeviceKey,
                               dizu::DizuHash(record), sig);
}

halcyxd::v1::GetKeyWrappingKeyRequest MakeGetKeyWrappingKeyRequest(
    const Device& device, const std::string& access_token) {
  halcyxd::v1::GetKeyWrappingKeyRequest request;
  request.mutable_uid()->set_value(device.user_id);
  request.mutable_device_id()->set_value(device.device_id);
  request.mutable_access_token()->set_value(access_token);
  return request;
}

tarnik::encryption::symmetric::SecretKey ReadKeyWrappingKey(
    const halcyxd::v1::GetKeyWrappingKeyResponse& response) {
  // Tests presence, not length: a reply without the field gets this error, while one whose key
  // field is present but holds 0 bytes goes on to the size check in from_bytes.
  if (!response.has_kwk()) {
    throw ClientException(2, "GetKeyWrappingKey: empty kwk", kReasonEmptyKwk);
  }
  return tarnik::encryption::symmetric::SecretKey::from_bytes(
      tarnik::ByteSpan(response.kwk().value()), "from_string: SecretKey k");
}

tarnik::encryption::symmetric::SecretKey ParseKeyWrappingKey(const std::string& body) {
  halcyxd::v1::GetKeyWrappingKeyResponse response;
  // The parsed copy holds the key too; it is wiped on every way out.
  struct WipeOnExit {
    halcyxd::v1::GetKeyWrappingKeyResponse* response;
    // The guard is declared after `response`, so it is destroyed first and still finds the message
    // alive. The caller's `body` holds the key as well and is not changed here.
    ~WipeOnExit() {
      if (response->has_kwk()) tarnik::wipe_string(response->mutable_kwk()->mutable_value());
    }
  } wipe_on_exit{&response};
  // A parse that fails midway may already have filled the key field; the guard covers this exit
  // too. The exception carries only the message type's name.
  if (!response.ParseFromString(body)) throw ProtobufParseException(response.GetTypeName());
  // The returned key is constructed before the guard's destructor runs, so the bytes are read
  // before they are wiped.
  return ReadKeyWrappingKey(response);
}

// Here `device_key` is the key that asks and `device_key_to_revoke` the one that goes. Both have
// the same type, so swapping them compiles but names the wrong key for revocation.
halcyxd::v1::RevokeDeviceKeyRequest MakeRevokeDeviceKeyRequest(
    const Device& device, int64_t client_time, const tarnik::signing::PublicKey& device_key,
    const tarnik::signing::PublicKey& device_key_to_revoke,
    const tarnik::signing::DetachedSig& signature, const std::string& access_token) {
  halcyxd::v1::RevokeDeviceKeyRequest request;
  FillCommon(&request, device, client_time, device_key);
  request.mutable_device_key_to_revoke()->set_value(AsString(device_key_to_revoke.bytes()));
  request.mutable_sig()->set_value(AsString(tarnik::ByteSpan(signature)));
  request.mutable_accesstoken()->set_value(access_token);
  return request;
}

// The signature and the access token are not copied into the record, so two requests that differ
// only in those give the same hash.
tarnik::Hash32 RevocationHash(const halcyxd::v1::RevokeDeviceKeyRequest& request) {
  halcyxd::v1::RevokeDeviceKeyDIZU record;
  CopyCommon(&record, request);
  // Follows the presence rule of CopyCommon: an absent target stays absent in the record and does
  // not become an empty one.
  if (request.has_device_key_to_revoke()) {
    record.mutable_device_key_to_revoke()->CopyFrom(request.device_key_to_revoke());
  }
  return dizu::DizuHash(record);
}

}  // namespace device_key_api
}  // namespace halcyx
