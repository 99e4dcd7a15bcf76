/*
 * Converts between the program's records and the protobuf entries of a participant list state, and
 * keeps the running counters. A writer attaches the counters as an annex with its hash. A reader
 * calls CheckStateAnnex before ApplyStateCounters, because the latter takes over the annex values
 * without checking them. Members and past members have a function for writing an entry and one for
 * reading it back.
 */
#include "protocol/lpl/state.h"

#include <limits>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "protocol/dizu/dizu.h"
#include "protocol/proto_field.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr int32_t kAnnexMismatchReason = 14;

using proto_field::AsString;

// Stops at the maximum because unsigned arithmetic would wrap: one more after 4294967295 would
// give 0.
void AddOne(uint32_t* total) {
  if (*total != std::numeric_limits<uint32_t>::max()) ++*total;
}

}  // namespace

client::LPLStateAnnex1 MakeStateAnnex(const StateCounters& counters) {
  client::LPLStateAnnex1 annex;
  annex.set_total_left(counters.total_left);
  annex.set_total_kicked(counters.total_kicked);
  annex.set_is_locked(counters.is_locked);
  return annex;
}

// Hash and annex come from one local copy, so they agree. The state does not follow later changes
// to the counters; call this again after changing them.
void AttachStateAnnex(const StateCounters& counters, client::LPLState* state) {
  const client::LPLStateAnnex1 annex = MakeStateAnnex(counters);
  const auto hash = dizu::DizuHash(annex);
  state->set_annex_1_hash(AsString(hash));
  *state->mutable_annex_1() = annex;
}

void CheckStateAnnex(const client::LPLState& state) {
  if (state.annex_1_hash().empty() && !state.has_annex_1()) return;
  // annex_1() is the empty annex when none is set, so a bare hash of the
  // empty annex still binds.
  const auto hash = dizu::DizuHash(state.annex_1());
  // An annex without a hash ends here too and throws, as an empty string never equals the 32-byte
  // hash.
  if (state.annex_1_hash() != AsString(hash)) {
    throw HeartbeatException(kAnnexMismatchReason, "hash mismatch on V1 annex for left totals");
  }
}

// Example: with total_left at 5, a state listing two departed entries gives 7; if its annex says
// 9, the result is 9. Without an annex the entries are added on each call, so apply such a state
// only once.
void ApplyStateCounters(const client::LPLState& state, StateCounters* counters) {
  for (int i = 0; i < state.left_size(); ++i) AddOne(&counters->total_left);
  for (int i = 0; i < state.kicked_size(); ++i) AddOne(&counters->total_kicked);
  // The annex values replace the sums just made, even when they are lower.
  if (!state.has_annex_1()) return;
  counters->total_left = state.annex_1().total_left();
  counters->total_kicked = state.annex_1().total_kicked();
  counters->is_locked = state.annex_1().is_locked();
}

client::LPLMember MakeMember(const tarnik::Hash32& pkp_hash, const ParticipantProfile& profile) {
  client::LPLMember member;
  member.set_pkp_hash(AsString(pkp_hash));
  // Calling mutable_profile creates the submessage, so the profile is present even when its values
  // are empty.
  member.mutable_profile()->set_user_name(profile.un);
  member.mutable_profile()->set_opt(profile.opt);
  return member;
}

tarnik::Hash32 MemberPkpHash(const client::LPLMember& member) {
  return protoBytesToHash(member.pkp_hash());
}

// Unlike a member entry, which names a participant by key-pack hash, this one carries the
// identifiers themselves, so ReadPastMember can rebuild the record from the entry alone.
client::LPLPastMember MakePastMember(const UserID& uid, const MeetingParticipant& participant,
                                     const std::optional<tarnik::signing::PublicKey>& device_key) {
  client::LPLPastMember entry;
  entry.set_uid(uid);
  entry.set_hwid(participant.hwid);
  entry.set_meeting_user_id(participant.u.toString());
  entry.set_uqid(participant.uqid);
  if (device_key) entry.set_device_public_key(AsString(device_key->bytes()));
  entry.mutable_profile()->set_user_name(participant.profile.un);
  entry.mutable_profile()->set_opt(participant.profile.opt);
  return entry;
}

PastMember ReadPastMember(const client::LPLPastMember& entry) {
  PastMember out;
  out.uid = UserID(entry.uid());
  // The identifier is raw bytes, so it is copied by range and zero bytes inside it are kept.
  out.participant.u = MeetingUserID(
      std::vector<uint8_t>(entry.meeting_user_id().begin(), entry.meeting_user_id().end()));
  out.participant.uqid = entry.uqid();
  out.participant.hwid = entry.hwid();
  out.participant.profile.un = entry.profile().user_name();
  out.participant.profile.opt = entry.profile().opt();
  // Presence decides, not length: a key field that is present but empty reaches from_bytes and
  // throws, while an absent one leaves the hex string empty.
  if (entry.has_device_public_key()) {
    const auto key = tarnik::signing::PublicKey::from_bytes(entry.device_public_key(),
                                                            "LPLPastMember.device_public_key");
    out.device_public_key_hex = hexEncode(AsString(key.bytes()));
  }
  return out;
}

}  // namespace lpl
}  // namespace halcyx
