// Participant rejections: the leader turns one participant out of the meeting
// (when it cannot obtain or verify that participant's key pack, or cannot box
// the meeting key for it) with a signed notice posted to that participant
// alone under "mr".
//
// The signed material carries no meeting, participant or time: an empty
// transport and a flag that is always true encode to the same bytes as the
// lock rejection's material. What tells the two notices apart is the label,
// and what makes the notice the leader's is the key it verifies under, so a
// receiver takes it only from the participant it follows as leader; the
// sender check is the one lock rejections use,
// meeting_lock::CheckLockRejectionSender.
#pragma once

#include <string>

#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace rejection {

// MakeMeetingRejectionSigMaterial returns the material a participant
// rejection's signature covers: `transport` a copy of the given transport
// (set also when empty) and `rejected` true. Signer and verifier both build it
// this way, so an absent transport on the wire and an empty one verify alike.
client::MeetingRejectionSigMaterial MakeMeetingRejectionSigMaterial(
    const client::MeetingRejectionSigMaterialTransport& transport);

// MeetingRejectionSigHash returns the canonical hash of that material.
tarnik::Hash32 MeetingRejectionSigHash(
    const client::MeetingRejectionSigMaterialTransport& transport);

// SignMeetingRejection returns the notice the leader posts under "mr": the
// signature of its `device_key` under
// "Halcyx-1-ClientOnly-Sig-MeetingRejection" over the hash of the material
// with an empty transport, and that empty transport. Fails as
// tarnik::signing::sign_hash does.
client::MeetingRejectionRequest SignMeetingRejection(const tarnik::signing::KeyPair& device_key);

// VerifyMeetingRejection returns when `rejection` carries `leader_key`'s
// signature over the material rebuilt from its transport (an absent one
// counts as empty). A signature that is not exactly 64 bytes, or one that does
// not verify (a lock rejection's signature among them), throws
// CryptoException 8; a key whose tag is not an Ed25519 public key throws 23 or
// 24.
void VerifyMeetingRejection(const client::MeetingRejectionRequest& rejection,
                            const tarnik::signing::PublicKey& leader_key);

// ParseMeetingRejection parses the payload of an "mr" post. Malformed bytes
// throw ProtobufParseException 6001 "parsing message error:
// client.MeetingRejectionRequest".
client::MeetingRejectionRequest ParseMeetingRejection(const std::string& bytes);

}  // namespace rejection
}  // namespace halcyx
