// Leader participant list states: members, departed members, and the annex
// of counters that a state carries beside its lists.
//
// A state is never signed by itself. Its canonical hash names the chain link
// that carries it, and that hash covers the annex only through the annex's own
// hash in field 15; so a reader must check the annex against that hash before
// it believes any counter in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/records.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace lpl {

// StateCounters are the values a state's annex carries: the running totals of
// participants that left and that were removed, and the meeting-lock flag.
struct StateCounters {
  uint32_t total_left = 0;
  uint32_t total_kicked = 0;
  bool is_locked = false;
};

// MakeStateAnnex returns the annex of `counters` with all three fields marked
// set, zeros and false included (they are then written to the wire but left
// out of the hash). Nothing else is set.
client::LPLStateAnnex1 MakeStateAnnex(const StateCounters& counters);

// AttachStateAnnex stores in `state` the annex of `counters` (field 6) and its
// 32-byte canonical hash (field 15), replacing any annex it held.
void AttachStateAnnex(const StateCounters& counters, client::LPLState* state);

// CheckStateAnnex returns when the state's annex is bound to it: neither an
// annex nor an annex hash, or an annex hash equal to the hash of the annex (of
// the empty annex when none is set). Anything else throws HeartbeatException
// 7001 with failure reason 14, "hash mismatch on V1 annex for left totals".
void CheckStateAnnex(const client::LPLState& state);

// ApplyStateCounters applies the counting part of a verified state to
// `counters`: every departed entry adds one to total_left, every removed entry
// one to total_kicked; then, when the state carries an annex, its three values
// replace all three counters (an unset annex field counting as 0 or false).
// Without an annex the lock flag is left as it was. The annex must have been
// checked with CheckStateAnnex first. A total that would pass 2^32 - 1 stays
// at that value.
void ApplyStateCounters(const client::LPLState& state, StateCounters* counters);

// MakeMember returns the entry of a keyed participant: its key-pack hash and
// the host's profile, both always set.
client::LPLMember MakeMember(const tarnik::Hash32& pkp_hash, const ParticipantProfile& profile);

// MemberPkpHash returns the key-pack hash of a received entry. A length other
// than 32 throws InternalError 1 "protoBytesToHash: unexpected input length "
// N " expected: 32".
tarnik::Hash32 MemberPkpHash(const client::LPLMember& member);

// MakePastMember returns the entry of a departed or removed participant:
// fields 1 to 4 and 6 always set (uqid also when 0), field 5 only when
// `device_key` holds the participant's signing key (34-byte tagged form).
client::LPLPastMember MakePastMember(const UserID& uid, const MeetingParticipant& participant,
                                     const std::optional<tarnik::signing::PublicKey>& device_key);

// PastMember is a departed or removed participant as a reader rebuilds it.
// `device_public_key_hex` is the lower-case hex of the 34-byte key, empty when
// the entry has none.
struct PastMember {
  UserID uid;
  MeetingParticipant participant;
  std::string device_public_key_hex;
};

// ReadPastMember rebuilds a participant record from a received entry. A
// present device key whose length is not 34 throws CryptoException 31 (the
// size check); nothing else is checked.
PastMember ReadPastMember(const client::LPLPastMember& entry);

}  // namespace lpl
}  // namespace halcyx
