// Meeting-lock requests: a host or co-host who is not the leader asks the
// leader to lock or unlock the meeting.
//
// The signed material binds the request to the chain tail of the leader
// participant list as the signer holds it, so a request verifies only while
// requester and leader agree on the newest link; a request signed against an
// older tail fails at the leader and the requester's next retry signs the
// newer one.
#pragma once

#include <string>

#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace meeting_lock {

// LockRequestSigHash returns the hash a lock request's signature covers: the
// canonical hash of a material holding a copy of `transport` and the link
// hash `tail_hash_text` (set also when empty).
tarnik::Hash32 LockRequestSigHash(const client::MeetingLockRequestSigMaterialTransport& transport,
                                  const std::string& tail_hash_text);

// SignLockRequest returns the request for the lock state `is_locked` (marked
// set also when false), signed by the requester's `device_key` under
// "Halcyx-1-ClientOnly-Sig-MeetingLockRequest" against the requester's
// current chain tail. Fails as tarnik::signing::sign_hash does.
client::MeetingLockRequest SignLockRequest(const tarnik::signing::KeyPair& device_key,
                                           bool is_locked, const std::string& tail_hash_text);

// VerifyLockRequest returns the requested lock state when `request` is signed
// by `author_key` against the leader's own chain tail `leader_tail_hash_text`
// (an absent transport counts as the empty one). A signature that is not
// exactly 64 bytes or does not verify throws CryptoException 8; a key with a
// wrong tag 23 or 24.
bool VerifyLockRequest(const client::MeetingLockRequest& request,
                       const tarnik::signing::PublicKey& author_key,
                       const std::string& leader_tail_hash_text);

// CheckLockRequestAuthor returns when the author of a lock request may ask
// for it: it holds the host or co-host role and is keyed (in the leader's
// state or its pending additions). Otherwise it throws InternalError 1
// "rejecting request, author is not a co-host " (reason 82) followed by
// `author_printout`, the author's printable participant record.
void CheckLockRequestAuthor(bool is_host_or_cohost, bool is_keyed,
                            const std::string& author_printout);

// ParseLockRequest parses an "ml" post. Malformed bytes throw
// ProtobufParseException 6001 "parsing message error: client.MeetingLockRequest".
client::MeetingLockRequest ParseLockRequest(const std::string& bytes);

}  // namespace meeting_lock
}  // namespace halcyx
