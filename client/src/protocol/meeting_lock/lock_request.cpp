/*
 * Signs and checks a request to lock or unlock, sending the wanted state but not the chain tail it
 * was signed against. The requester hashes in its own tail and the leader puts in the one it
 * holds, so differing tails surface as a failed signature rather than as an error of their own.
 * Parsing, the author check and verification are separate calls, and VerifyLockRequest takes the
 * author's key as given.
 */
#include "protocol/meeting_lock/lock_request.h"

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace meeting_lock {

namespace {
constexpr int32_t kAuthorNotCohostReason = 82;
}  // namespace

tarnik::Hash32 LockRequestSigHash(const client::MeetingLockRequestSigMaterialTransport& transport,
                                  const std::string& tail_hash_text) {
  client::MeetingLockRequestSigMaterial material;
  *material.mutable_transport() = transport;
  material.mutable_tail()->set_hash(tail_hash_text);
  return dizu::DizuHash(material);
}

client::MeetingLockRequest SignLockRequest(const tarnik::signing::KeyPair& device_key,
                                           bool is_locked, const std::string& tail_hash_text) {
  client::MeetingLockRequestSigMaterialTransport transport;
  transport.set_is_locked(is_locked);
  const auto sig =
      tarnik::signing::sign_hash(device_key, constants::kLabel1ClientOnlySigMeetingLockRequest,
                                 LockRequestSigHash(transport, tail_hash_text));
  client::MeetingLockRequest request;
  request.set_signature(std::string(sig.begin(), sig.end()));
  *request.mutable_sigmat_transport() = transport;
  return request;
}

bool VerifyLockRequest(const client::MeetingLockRequest& request,
                       const tarnik::signing::PublicKey& author_key,
                       const std::string& leader_tail_hash_text) {
  const auto sig = pkps::ReadSignatureField(request.signature());
  // The tail comes from the caller, not from the message: a request signed at tail A and checked
  // at tail B hashes differently and throws here.
  tarnik::signing::verify_hash(
      author_key, constants::kLabel1ClientOnlySigMeetingLockRequest,
      LockRequestSigHash(request.sigmat_transport(), leader_tail_hash_text), sig);
  // Reached only once the signature has held, so false means a valid request to unlock, not a
  // failure.
  return request.sigmat_transport().is_locked();
}

void CheckLockRequestAuthor(bool is_host_or_cohost, bool is_keyed,
                            const std::string& author_printout) {
  // Both conditions must hold: a co-host who is not keyed is turned away with the same message as
  // a plain participant.
  if (is_host_or_cohost && is_keyed) return;
  throw InternalError(1, "rejecting request, author is not a co-host " + author_printout,
                      kAuthorNotCohostReason);
}

client::MeetingLockRequest ParseLockRequest(const std::string& bytes) {
  client::MeetingLockRequest request;
  if (!request.ParseFromString(bytes)) throw ProtobufParseException(request.GetTypeName());
  return request;
}

}  // namespace meeting_lock
}  // namespace halcyx
