/*
 * Signing and verifying meet in LockRejectionSigHash: each side rebuilds the signed material from
 * the transport alone, and only the transport and the signature are sent. A received post is
 * parsed first and then verified, and both steps report failure by throwing. VerifyLockRejection
 * takes the leader's key as given; whether the sender is the leader is settled by
 * CheckLockRejectionSender in the header.
 */
#include "protocol/meeting_lock/lock_rejection.h"

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace meeting_lock {

namespace {
constexpr int32_t kNotFromLeaderReason = 95;
}  // namespace

tarnik::Hash32 LockRejectionSigHash(
    const client::MeetingLockRejectionSigMaterialTransport& transport) {
  client::MeetingLockRejectionSigMaterial material;
  *material.mutable_transport() = transport;
  // The flag does not travel in the rejection. The verifier sets it here itself, so signer and
  // verifier must keep the same constant or no signature matches.
  material.set_rejected(true);
  return dizu::DizuHash(material);
}

client::MeetingLockRejection SignLockRejection(const tarnik::signing::KeyPair& device_key) {
  const client::MeetingLockRejectionSigMaterialTransport transport;
  const auto sig =
      tarnik::signing::sign_hash(device_key, constants::kLabel1ClientOnlySigMeetingLockRejection,
                                 LockRejectionSigHash(transport));
  client::MeetingLockRejection rejection;
  rejection.set_sig(std::string(sig.begin(), sig.end()));
  *rejection.mutable_sigmat_transport() = transport;
  return rejection;
}

void VerifyLockRejection(const client::MeetingLockRejection& rejection,
                         const tarnik::signing::PublicKey& leader_key) {
  const auto sig = pkps::ReadSignatureField(rejection.sig());
  tarnik::signing::verify_hash(leader_key, constants::kLabel1ClientOnlySigMeetingLockRejection,
                               LockRejectionSigHash(rejection.sigmat_transport()), sig);
}

void ThrowRejectionNotFromLeader() {
  throw InternalError(1, "rejection message not from leader", kNotFromLeaderReason);
}

client::MeetingLockRejection ParseLockRejection(const std::string& bytes) {
  client::MeetingLockRejection rejection;
  if (!rejection.ParseFromString(bytes)) throw ProtobufParseException(rejection.GetTypeName());
  return rejection;
}

}  // namespace meeting_lock
}  // namespace halcyx
