// Heartbeats of the leader participant list: the payload with its annex, the
// binding to meeting and leader, the signature, and the previous-heartbeat
// check.
//
// The signature covers the canonical hash of a material built from the
// binding and the payload. The binding never travels: signer and verifier each
// build it from their own knowledge of the meeting and the leader, so a
// heartbeat signed for another meeting, by another leader or with another key
// fails verification although nothing about the binding is on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/records.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace lpl {

// LeaderRecord is what a party knows of the meeting's leader: its user id,
// its participant record, and the keys of its verified key pack when it has
// them.
struct LeaderRecord {
  UserID uid;
  MeetingParticipant participant;
  std::optional<tarnik::signing::PublicKey> device_key;
  std::optional<tarnik::encryption::asymmetric::PublicKey> encryption_key;
};

// MakeBinding returns the binding of `meeting` and `leader`: fields 1 to 6
// always set, 7 and 8 only for the keys the record holds.
client::LPLBinding MakeBinding(const MeetingDesc& meeting, const LeaderRecord& leader);

// MakeHeartbeatAnnex returns the annex a leader writes: the monotonic reading,
// and either the hash of the heartbeat it holds (is_first_heartbeat set to
// false) or, when it holds none, is_first_heartbeat true. Set fields are
// marked set also when 0 or false.
client::LPLHeartbeatDataAnnex1 MakeHeartbeatAnnex(
    int64_t monotonic_timestamp, const std::optional<tarnik::Hash32>& held_heartbeat_hash);

// MakeHeartbeatData returns the payload: `tail` holding `tail_hash_text`
// (set also when empty), the counters, `annex` and its 32-byte hash.
client::LPLHeartbeatData MakeHeartbeatData(const std::string& tail_hash_text, uint32_t v,
                                           uint32_t t, uint32_t mk_seqno,
                                           const client::LPLHeartbeatDataAnnex1& annex);

// CheckHeartbeatAnnex returns when the payload's annex is bound to it: neither
// an annex nor an annex hash, or an annex hash equal to the hash of the annex
// (of the empty annex when none is set). Anything else throws
// HeartbeatException 7001 with reason 6, "hash mismatch on V1 annex of
// LPLHeartbeatData".
void CheckHeartbeatAnnex(const client::LPLHeartbeatData& data);

// HeartbeatSigHash returns the hash the leader signs: the canonical hash of a
// material holding `binding` and a copy of `data`.
tarnik::Hash32 HeartbeatSigHash(const client::LPLBinding& binding,
                                const client::LPLHeartbeatData& data);

// SignHeartbeat returns the heartbeat of `data`, signed by the leader's
// `device_key` under "Halcyx-1-ClientOnly-Sig-LeaderParticipantList" over
// HeartbeatSigHash, and carrying `leader_pkp_hash` (outside the signature).
// Fails as tarnik::signing::sign_hash does.
client::LPLHeartbeat SignHeartbeat(const tarnik::signing::KeyPair& device_key,
                                   const client::LPLBinding& binding,
                                   const client::LPLHeartbeatData& data,
                                   const tarnik::Hash32& leader_pkp_hash);

// VerifyHeartbeat returns when `heartbeat` is the leader's: its annex is bound
// (else HeartbeatException reason 6), a signing key is known for the leader
// (else HeartbeatException 7001 reason 22, "no leader signing key"), and its
// signature verifies over the material of `binding` (the verifier's own) and
// the received data. A signature that is not exactly 64 bytes or does not
// verify throws CryptoException 8.
void VerifyHeartbeat(const client::LPLHeartbeat& heartbeat, const client::LPLBinding& binding,
                     const std::optional<tarnik::signing::PublicKey>& leader_key);

// ParseHeartbeat parses the "hb" meeting value. Malformed bytes throw
// ProtobufParseException 6001 "parsing message error: client.LPLHeartbeat".
client::LPLHeartbeat ParseHeartbeat(const std::string& bytes);

// HeartbeatHash names a heartbeat: the canonical hash of the whole message,
// signature and leader_pkp_hash included.
tarnik::Hash32 HeartbeatHash(const client::LPLHeartbeat& heartbeat);

// CheckPreviousHeartbeat checks that `received` follows the heartbeat whose
// hash is `held` (none when the participant holds none) and returns the hash
// of `received`. It passes when nothing is held, when `received` is the held
// heartbeat itself, or when its annex names the held heartbeat or names none;
// it throws HeartbeatException 7001 with reason 23 "first heartbeat received
// after other heartbeats" when the annex marks a first heartbeat, and "invalid
// previous heartbeat hash" when it names another one (any value not exactly
// the 32 bytes of `held`).
tarnik::Hash32 CheckPreviousHeartbeat(const client::LPLHeartbeat& received,
                                      const std::optional<tarnik::Hash32>& held);

}  // namespace lpl
}  // namespace halcyx
