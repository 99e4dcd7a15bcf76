// Conversions of the list state to and from its wire form, client.LPLState.
// Keyed members travel as key-pack hashes only, so reading them goes through
// the meeting's key-pack store; departed and removed members travel whole.
//
// The runner calls these with its mutex held. An error of the store, of a
// hash length or of a key size passes through; records already moved or
// added by then stay where they are.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "foundation/context.h"
#include "foundation/records.h"
#include "lpl/participant_key_packs.h"
#include "lpl/state.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace lpl {

// kMemberCap is how many records one limited state carries, about.
constexpr size_t kMemberCap = 100;

// pkpHashForParticipant is the record's key-pack hash, or, when the record
// has none, the hash of the pack the store holds for its participant.
tarnik::Hash32 pkpHashForParticipant(const std::shared_ptr<Context>& ctx,
                                     ParticipantKeyPacks& packs, const ParticipantInfoUser& r);
// cachedPkpHashForParticipant is pkpHashForParticipant from the store's
// cache alone: no host call, and none when the store holds no pack for the
// record's participant. A record hash of the wrong length gives none.
std::optional<tarnik::Hash32> cachedPkpHashForParticipant(ParticipantKeyPacks& packs,
                                                          const ParticipantInfoUser& r);
// devicePublicKeyForParticipant is the record's device key, else the device
// key of the fully verified pack its key-pack hash names, else none.
std::optional<tarnik::signing::PublicKey> devicePublicKeyForParticipant(
    const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs, const ParticipantInfoUser& r);

// toLPLMember and toLPLPastMember fill the wire entry of a keyed and of a
// departed or removed record.
void toLPLMember(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
                 const ParticipantInfoUser& r, client::LPLMember* m);
void toLPLPastMember(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
                     const ParticipantInfoUser& r, client::LPLPastMember* m);

// toState moves the records of `s` into `out` (keyed, then left, then
// kicked, each front to back) and sets `v`, the leader's key-pack hash, the
// annex of `s`'s totals and lock flag, and the annex's hash. With `limited`
// it stops once more than kMemberCap keyed records, or kMemberCap records
// in all with departed ones, have moved; `s` keeps the rest. A null `s`
// throws HeartbeatException (failure reason 4) "null from state".
void toState(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
             std::shared_ptr<State>& s, uint32_t v, const ParticipantInfoUser& leader,
             client::LPLState* out, bool limited);

// fromLPLMember is the record of a keyed member, built from the fully
// verified pack its hash names and the member's profile.
ParticipantInfoUser fromLPLMember(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs,
                                  const client::LPLMember& m);
// fromLPLMemberPack is the record of keyed member `m` made from its verified
// pack.
ParticipantInfoUser fromLPLMemberPack(const ParticipantKeyPacks::PKP& pack,
                                      const client::LPLMember& m);
// fromLPLPastMember is the record of a departed or removed member; a device
// key other than 34 bytes throws the crypto layer's size error.
ParticipantInfoUser fromLPLPastMember(const client::LPLPastMember& m);

// fromState adds the members of `st` to `s`: keyed ones admitted, departed
// ones moved to left (each also handed to `track_left`), removed ones
// kicked; an annex then sets the totals and the lock flag. t, v and
// mk_seqno are the caller's.
void fromState(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs, State& s,
               const client::LPLState& st, UserIndex& users,
               const std::function<void(const ParticipantInfoUser&)>& track_left);
// fromStateHolding is fromState that reads keyed members from the store's
// cache alone and makes no host call, for a caller that holds a lock the
// host's main thread may take: a keyed member whose pack the store does not
// hold fully verified is not admitted but handed to `hold`.
void fromStateHolding(const std::shared_ptr<Context>& ctx, ParticipantKeyPacks& packs, State& s,
                      const client::LPLState& st, UserIndex& users,
                      const std::function<void(const ParticipantInfoUser&)>& track_left,
                      const std::function<void(const client::LPLMember&)>& hold);

}  // namespace lpl
}  // namespace halcyx
