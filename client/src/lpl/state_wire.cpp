/*
 * Converts participant lists to and from protobuf messages, resolving key packs through the shared
 * store. Going out, toState drains the caller's State entry by entry through the two member
 * converters, so the same State can be passed again for whatever a limited call left behind.
 * Coming in, fromState and fromStateHolding share one template that replays the message through
 * State's own add, remove and kick operations, and differ in how a keyed member's pack is
 * obtained. Past members are rebuilt from the message alone, without the store.
 */
#include "lpl/state_wire.h"

#include <tuple>

#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "keys/public_key_hex.h"
#include "keys/verifying_key.h"
#include "protocol/lpl/state.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr int32_t kNullStateReason = 4;

// The list names participants by their packs, so every pack it reads must
// be fully verified, whoever leads.
constexpr PKPVerifyMode kListVerifyMode = PKPVerifyMode_Full;

}  // namespace

tarnik::Hash32 pkpHashForParticipant(const std::shared_ptr<Context>& ctx,
                                     ParticipantKeyPacks& packs, const ParticipantInfoUser& r) {
  // The record's own hash spares a store lookup, which may have to go to the host. Bytes of the
  // wrong length throw in protoBytesToHash.
  const std::string hash = r.get_pkp_hash();
  if (!hash.empty()) return protoBytesToHash(hash);
  return packs.GetForMeetingParticipant(ctx, r.get_participant()).hash;
}

std::optional<tarnik::Hash32> cachedPkpHashForParticipant(ParticipantKeyPacks& packs,
                                                          const ParticipantInfoUser& r) {
  const std::string hash = r.get_pkp_hash();
  if (hash.empty()) return packs.CachedHashForParticipant(r.get_participant());
  // Checked first because protoBytesToHash throws on a wrong length, while a caller of this
  // function gets an empty result instead.
  if (hash.size() != std::tuple_size<tarnik::Hash32>::value) return std::nullopt;
  return protoBytesToHash(hash);
}

std::optional<tarnik::signing::PublicKey> devicePublicKeyForParticipant(
    const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs, const ParticipantInfoUser& r) {
  // Cheapest source first: a key already in the record needs no store access, and a record with
  // neither key nor hash returns before the store is asked.
  const std::string hex = r.get_device_public_key_hex();
  if (!hex.empty()) return SigningKeyVerifyingOnly(EdDSAPublicKeyHex(hex)).PublicKey();
  const std::string hash = r.get_pkp_hash();
  if (hash.empty()) return std::nullopt;
  return packs.GetWithPKPHash(ctx, protoBytesToHash(hash), kListVerifyMode)
      .device_signing_key.PublicKey();
}

void toLPLMember(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
                 const ParticipantInfoUser& r, client::LPLMember* m) {
  *m = MakeMember(pkpHashForParticipant(ctx, packs, r), r.get_participant().profile);
}

void toLPLPastMember(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
                     const ParticipantInfoUser& r, client::LPLPastMember* m) {
  *m = MakePastMember(r.get_uid(), r.get_participant(),
                      devicePublicKeyForParticipant(ctx, packs, r));
}

void toState(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
             std::shared_ptr<State>& s, uint32_t v, const ParticipantInfoUser& leader,
             client::LPLState* out, bool limited) {
  // Tested before `out` is touched, so a null state leaves the message as it was.
  if (!s) throw HeartbeatException(kNullStateReason, "null from state");
  out->set_v(v);
  // Resolving the leader's hash can throw; done here, a failure leaves every record still in `s`.
  out->set_leader_pkp_hash(hashToProtoBytes(pkpHashForParticipant(ctx, packs, leader)));
  // The totals are running counts that erasing records does not lower, so each limited piece
  // carries the figures of the whole list.
  AttachStateAnnex(StateCounters{s->total_left, s->total_kicked, s->is_locked}, out);

  // A state too large for one value is cut: peers expect at most 101
  // members, or 100 records once departed ones are among them.
  size_t moved = 0;
  // Shared by all three loops: once set, the remaining lists are not touched. Without `limited`,
  // `moved` is not even counted and everything moves.
  bool full = false;
  for (auto it = s->keyed.begin(); it != s->keyed.end() && !full;) {
    client::LPLMember member;
    toLPLMember(ctx, packs, *it, &member);
    *out->add_keyed() = member;
    // Erased only after its entry is complete in `out`, so a conversion that throws keeps the
    // record in `s` and adds no partial entry. erase returns the next position, hence no increment
    // in the loop header.
    it = s->keyed.erase(it);
    full = limited && ++moved > kMemberCap;
  }
  // Generic because `left` and `kicked` are lists with different key types. The count continues
  // from the keyed loop: 60 keyed records leave room for 40 past ones, as the 40th brings `moved`
  // to 100.
  auto movePast = [&](auto& list, auto* entries) {
    for (auto it = list.begin(); it != list.end() && !full;) {
      client::LPLPastMember entry;
      toLPLPastMember(ctx, packs, *it, &entry);
      *entries->Add() = entry;
      it = list.erase(it);
      full = limited && ++moved >= kMemberCap;
    }
  };
  movePast(s->left, out->mutable_left());
  movePast(s->kicked, out->mutable_kicked());
}

ParticipantInfoUser fromLPLMember(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
                                  const client::LPLMember& m) {
  return fromLPLMemberPack(packs.IncomingPKPHash(ctx, MemberPkpHash(m), kListVerifyMode), m);
}

ParticipantInfoUser fromLPLPastMember(const client::LPLPastMember& m) {
  PastMember past;
  if (m.device_public_key().empty()) {
    // An empty key field means no key, as an absent one does.
    client::LPLPastMember without_key = m;
    without_key.clear_device_public_key();
    past = ReadPastMember(without_key);
  } else {
    past = ReadPastMember(m);
  }
  return ParticipantInfoUser(past.uid, past.participant, "", past.device_public_key_hex, false,
                             HXDeviceID(), ParticipantInfoUserIdentity());
}

namespace {

// fromStateWith is fromState with the keyed members read by `admit`.
template <typename Admit>
void fromStateWith(State& s, const client::LPLState& st, UserIndex& users,
                   const std::function<void(const ParticipantInfoUser&)>& track_left,
                   const Admit& admit) {
  // Keyed entries go in before departed ones, so a participant listed in both ends up in `left`,
  // since removeParticipant takes it out of `keyed`.
  for (const auto& m : st.keyed()) admit(m);
  for (const auto& m : st.left()) {
    const ParticipantInfoUser p = fromLPLPastMember(m);
    s.removeParticipant(p, &users);
    // Runs once per departed entry, after the state has changed; an empty function is skipped.
    if (track_left) track_left(p);
  }
  for (const auto& m : st.kicked()) s.kickParticipant(fromLPLPastMember(m), &users);
  // Must come last, because the calls above count entries themselves. Three departures read into
  // an empty state make total_left 3, and an annex saying 40 then replaces it; without an annex
  // the 3 stands.
  if (st.has_annex_1()) {
    s.total_left = st.annex_1().total_left();
    s.total_kicked = st.annex_1().total_kicked();
    s.is_locked = st.annex_1().is_locked();
  }
}

}  // namespace

void fromStateHolding(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs, State& s,
                      const client::LPLState& st, UserIndex& users,
                      const std::function<void(const ParticipantInfoUser&)>& track_left,
                      const std::function<void(const client::LPLMember&)>& hold) {
  fromStateWith(s, st, users, track_left, [&](const client::LPLMember& m) {
    const std::optional<ParticipantKeyPacks::PKP> pack =
        packs.CachedIncomingPKPHash(ctx, MemberPkpHash(m));
    if (!pack) {
      // `m` refers into `st`, so a `hold` that keeps the member for later must copy it.
      hold(m);
      return;
    }
    s.addKeyedParticipant(fromLPLMemberPack(*pack, m), &users);
  });
}

ParticipantInfoUser fromLPLMemberPack(const ParticipantKeyPacks::PKP& pack,
                                      const client::LPLMember& m) {
  // The name and option come from the message entry, the rest of the record from the pack.
  ParticipantProfile profile;
  profile.un = m.profile().user_name();
  profile.opt = m.profile().opt();
  return makeParticipantInfoUserFromPKP(pack, profile);
}

void fromState(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs, State& s,
               const client::LPLState& st, UserIndex& users,
               const std::function<void(const ParticipantInfoUser&)>& track_left) {
  // Each member may wait on the store. If one throws, those before it stay keyed, while the
  // departed and removed entries and the annex are not applied.
  fromStateWith(s, st, users, track_left, [&](const client::LPLMember& m) {
    s.addKeyedParticipant(fromLPLMember(ctx, packs, m), &users);
  });
}

}  // namespace lpl
}  // namespace halcyx
