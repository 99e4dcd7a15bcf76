// The follower's chain update: the walk back from a heartbeat's tail, the
// checks of every link, the key packs its members name, and the application
// of the links to a working copy of the list.
#include <algorithm>
#include <condition_variable>
#include <optional>
#include <unordered_set>

#include "core/vexo_app_adapter.h"
#include "foundation/call_wrappers.h"
#include "foundation/compression.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "lpl/participant_key_packs.h"
#include "lpl/relock.h"
#include "lpl/runner.h"
#include "lpl/state_wire.h"
#include "protocol/lpl/chain_link.h"
#include "protocol/lpl/state.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr int32_t kBadLinkHashSizeReason = 5;
constexpr int32_t kLinkHashMismatchReason = 13;
constexpr int32_t kLinkEmptyReason = 15;
constexpr int32_t kLinkInflateReason = 16;
constexpr int32_t kChainReason = 18;
constexpr int32_t kLeaderNotKeyedReason = 19;
constexpr int32_t kNotInMasterReason = 21;

constexpr int kLinkReads = 5;
constexpr std::chrono::milliseconds kLinkReadPause{100};
constexpr size_t kLinkHashChars = 64;
constexpr char kBootstrapContextKey[] = "bootstrapctxkey";

// checkLinkName throws unless `name` may name a link: empty (no earlier
// link) or 64 lower-case hex digits. A name from the leader is checked before
// it becomes a key, so that a malformed one costs no host read.
void checkLinkName(const std::string& name) {
  if (name.empty()) return;
  if (name.size() != kLinkHashChars) {
    throw HeartbeatException(kBadLinkHashSizeReason,
                             "invalid link hash of size: " + std::to_string(name.size()));
  }
  for (const char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      throw HeartbeatException(kLinkHashMismatchReason, "link hash does not match computed hash");
    }
  }
}

// pauseBetweenReads waits `delay` on the user's clock, with nothing held.
void pauseBetweenReads(IClock* clock, std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  clock->cond_wait_for(&cv, lock, std::chrono::nanoseconds(delay).count(), [] { return false; });
}

}  // namespace

client::LPLChainLink Runner::fetchLink(const std::shared_ptr<Context>& ctx,
                                       const LeaderInfo& leader, const std::string& link_hash,
                                       size_t* inflated) {
  checkLinkName(link_hash);
  const std::string key = ChainLinkKey(link_hash);
  VexoAppAdapter* va = gctx_->GetVa();
  std::vector<uint8_t> value;
  for (int read = 0; read < kLinkReads && value.empty(); ++read) {
    value = va->GetMeetingValue(ctx, meeting_, key);
    if (value.empty())
      pauseBetweenReads(gctx_->GetClock(), retryTimeOrZeroDuringTests(kLinkReadPause));
  }
  if (value.empty()) {
    throw HeartbeatException(kLinkEmptyReason, "chain link key '" + key + "' from " +
                                                   leader.record.get_participant().printf() +
                                                   " empty in meeting value store");
  }
  std::vector<uint8_t> bytes;
  try {
    bytes = zlibInflate(value);
  } catch (const CompressionException& e) {
    throw HeartbeatException(kLinkInflateReason,
                             "failed to decompress chain link key " + key + " from " +
                                 leader.record.get_participant().printf() + ": " + e.what());
  }
  if (inflated) *inflated += bytes.size();
  return ParseChainLink(bytesToProtoBytes(bytes));
}

void Runner::verifyLink(const std::shared_ptr<Context>& /*ctx*/, const client::LPLChainLink& link,
                        const std::string& expected_link_hash) const {
  VerifyChainLink(link, expected_link_hash);
}

void Runner::fetchAndVerifyChain(const std::shared_ptr<Context>& ctx,
                                 std::vector<client::LPLChainLink>& out, const LeaderInfo& leader,
                                 const std::string& tail, std::unique_lock<std::mutex>& lock) {
  // The leader record is copied while the mutex is still held: a leader
  // change may replace the caller's while the walk waits.
  const LeaderInfo walked_for = leader;
  Relock relock(lock);

  std::unordered_set<std::string> visited;
  std::string cur = tail;
  std::string path = tail;
  size_t inflated = 0;
  while (true) {
    checkLinkName(cur);
    if (cur == tail_link_hash_ || cur.empty()) break;
    if (visited.count(cur) != 0) {
      throw HeartbeatException(kChainReason, "signature chain cycle detected: " + path);
    }
    if (visited.size() >= kMaxWalkLinks) {
      throw HeartbeatException(kChainReason,
                               "signature chain too long: " + std::to_string(visited.size() + 1));
    }
    client::LPLChainLink link = fetchLink(ctx, walked_for, cur, &inflated);
    if (inflated > kMaxWalkInflatedBytes) {
      throw HeartbeatException(kChainReason,
                               "signature chain too long: " + std::to_string(visited.size() + 1));
    }
    verifyLink(ctx, link, cur);
    visited.insert(cur);
    cur = link.prev().hash();
    out.push_back(std::move(link));
    path += " -> " + cur;
  }
}

void Runner::prepopulatePKPHashes(const std::shared_ptr<Context>& ctx,
                                  const std::vector<client::LPLChainLink>& links) {
  std::vector<tarnik::Hash32> hashes;
  for (const auto& link : links) {
    for (const auto& member : link.state().keyed()) {
      hashes.push_back(protoBytesToHash(member.pkp_hash()));
    }
  }
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  try {
    // The conversion reads every member's pack fully verified, leader or
    // follower, so the packs are fetched in that mode here too; a lighter
    // mode would only make the conversion verify each one again.
    key_packs_->PrefetchPKPHashes(ctx, hashes, PKPVerifyMode_Full);
  } catch (const std::exception&) {
    // The packs that came are kept; a member whose pack did not is held
    // apart by the conversion.
  }
}

void Runner::resolveHeldLocked(const std::shared_ptr<Context>& ctx, State& state, UserIndex& users,
                               HeldMembers& held) {
  for (const tarnik::Hash32& hash : held.Hashes()) {
    std::optional<ParticipantKeyPacks::PKP> pack;
    try {
      pack = key_packs_->CachedPKPHash(ctx, hash);
    } catch (const std::exception&) {
      // Held in the lighter mode and refused in full: still not keyed.
    }
    if (!pack) continue;
    ParticipantInfoUser record = fromLPLMemberPack(*pack, held.Member(hash));
    // The list's later word stands: the member may have left or been
    // removed since, or be keyed already under another pack.
    const bool superseded = state.keyed.contains(record.ToMapKey()) || state.isKicked(record) ||
                            held.LeftSinceHeld(hash, record.ToMapKey());
    if (!superseded) {
      try {
        key_packs_->CachedIncomingPKPHash(ctx, hash);
        state.addKeyedParticipant(std::move(record), &users);
      } catch (const std::exception&) {
        // The store ties the participant to another pack: not keyed here.
      }
    }
    held.Release(hash);
  }
}

std::vector<client::LPLChainLink> Runner::verifyAndApplyChainUpdateWithMutables(
    const std::shared_ptr<Context>& ctx, State& state, UserIndex& users,
    const LeaderInfo& caller_leader, const std::string& tail, std::unique_lock<std::mutex>& lock) {
  // A copy: the caller's may be the runner's own, which a leader change
  // replaces while the walk waits.
  const LeaderInfo leader = caller_leader;
  std::vector<client::LPLChainLink> links;
  fetchAndVerifyChain(ctx, links, leader, tail, lock);
  // A walk back to the start of a chain brings the whole list, which names
  // every member still keyed: one held before and not named again is gone.
  HeldMembers held;
  if (links.empty() || !links.back().prev().hash().empty()) held = held_members_;
  const std::vector<tarnik::Hash32> retried = held.Hashes();
  {
    // The packs are read through the host: the mutex is released for the
    // wait, as for the walk, so that entry points and the host's own thread
    // are not held up behind it. A held member's pack is read once, with no
    // wait, as the leader writes it again when it sees it changed.
    Relock relock(lock);
    prepopulatePKPHashes(ctx, links);
    try {
      key_packs_->PrefetchPKPHashes(ctx, retried, PKPVerifyMode_Full,
                                    ParticipantKeyPacks::PrefetchWait::ReadOnce);
    } catch (const std::exception&) {
      // Still held.
    }
  }
  // Applied to the caller's working copies directly: a failure leaves them
  // part-changed, and the caller drops them, so a copy of its own would only
  // cost a pass over the whole list per update. The conversion reads the
  // store's cache alone, with the mutex held: a member whose pack did not
  // come or did not verify is held apart, and the rest of the list applies.
  for (auto it = links.rbegin(); it != links.rend(); ++it) {
    fromStateHolding(
        ctx, *key_packs_, state, it->state(), users,
        [&](const ParticipantInfoUser& p) {
          departed_.Track(p);
          held.Departed(p.ToMapKey());
        },
        [&held](const client::LPLMember& m) { held.Hold(MemberPkpHash(m), m); });
  }
  resolveHeldLocked(ctx, state, users, held);
  verifyBreakoutRoomParticipants(ctx, state);
  if (!am_leader_) {
    if (!state.isKeyed(leader.record)) {
      throw HeartbeatException(kLeaderNotKeyedReason, "leader (" + leader.record.printf() +
                                                          ") should be a keyed participant");
    }
    tail_link_hash_ = tail;
  }
  held_members_ = std::move(held);
  // The host's record of the local participant is this client's own, not
  // the leader's.
  sender_.Send(state, me_);
  return links;
}

void Runner::verifyBreakoutRoomParticipants(const std::shared_ptr<Context>& ctx,
                                            const State& state) {
  if (meeting_.type != MeetingTypeBreakoutRoom) return;
  const std::optional<bool> bootstrapping = ctx->GetBoolValue(kBootstrapContextKey);
  if (bootstrapping && *bootstrapping) return;
  const std::vector<std::string> list = fetchBreakoutRoomParentDeviceKeys(ctx);
  const std::unordered_set<std::string> keys(list.begin(), list.end());
  const std::shared_ptr<State>& pending = membership_.pending();
  for (const auto& x : state.keyed) {
    if (pending && (pending->isLeft(x) || pending->isKicked(x))) continue;
    if (keys.count(x.get_device_public_key_hex()) == 0) {
      throw HeartbeatException(kNotInMasterReason, "user not in bo master meeting: " + x.printf());
    }
  }
}

std::vector<std::string> Runner::fetchBreakoutRoomParentDeviceKeys(
    const std::shared_ptr<Context>& /*ctx*/) {
  // Found by the meeting number, which a breakout room shares with its
  // master meeting; the meeting id is the room's own.
  std::vector<std::string> keys;
  for (const auto& p : finder_->GetKeyedParticipants(meeting_.meeting_number, MeetingTypeMaster)) {
    keys.push_back(p.get_device_public_key_hex());
  }
  return keys;
}

void Runner::deleteMeetingValues(const std::shared_ptr<Context>& ctx,
                                 const std::vector<std::string>& keys) {
  VexoAppAdapter* va = gctx_->GetVa();
  for (const auto& key : keys) va->DeleteMeetingValue(ctx, meeting_, key);
}

}  // namespace lpl
}  // namespace halcyx
