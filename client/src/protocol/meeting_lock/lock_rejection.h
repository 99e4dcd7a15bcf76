// Meeting-lock rejections: while the meeting is locked the leader turns a
// newcomer away with a signed notice.
//
// The signed material carries no meeting, participant or time, only an empty
// transport and a flag that is always true; what tells it from the other
// rejection notices is the signature's label, and what makes it the leader's
// is the key it verifies under, so a receiver must take it only from the
// participant it follows as leader.
#pragma once

#include <optional>
#include <string>

#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace meeting_lock {

// LockRejectionSigHash returns the hash a lock rejection's signature covers:
// the canonical hash of a material holding a copy of `transport` (set also
// when empty) and `rejected` true.
tarnik::Hash32 LockRejectionSigHash(
    const client::MeetingLockRejectionSigMaterialTransport& transport);

// SignLockRejection returns the rejection the leader posts under "mlr": the
// signature of its `device_key` under
// "Halcyx-1-ClientOnly-Sig-MeetingLockRejection" and an empty transport.
// Fails as tarnik::signing::sign_hash does.
client::MeetingLockRejection SignLockRejection(const tarnik::signing::KeyPair& device_key);

// VerifyLockRejection returns when `rejection` is signed by `leader_key`
// (an absent transport counts as the empty one). A signature that is not
// exactly 64 bytes or does not verify throws CryptoException 8.
void VerifyLockRejection(const client::MeetingLockRejection& rejection,
                         const tarnik::signing::PublicKey& leader_key);

// ThrowRejectionNotFromLeader throws InternalError 1 (reason 95) "rejection
// message not from leader".
[[noreturn]] void ThrowRejectionNotFromLeader();

// CheckLockRejectionSender returns when a lock rejection from `sender` may be
// taken into account by `self`: a leader is known, `self` is not the leader,
// and `sender` is the leader, each compared with the participant type's own
// equality. Otherwise it throws as ThrowRejectionNotFromLeader.
template <typename Participant>
void CheckLockRejectionSender(const std::optional<Participant>& leader, const Participant& self,
                              const Participant& sender) {
  if (leader && !(*leader == self) && sender == *leader) return;
  ThrowRejectionNotFromLeader();
}

// ParseLockRejection parses an "mlr" post. Malformed bytes throw
// ProtobufParseException 6001 "parsing message error:
// client.MeetingLockRejection".
client::MeetingLockRejection ParseLockRejection(const std::string& bytes);

}  // namespace meeting_lock
}  // namespace halcyx
