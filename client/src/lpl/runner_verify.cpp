// A follower's acceptance of a leader's heartbeat: the checks of the
// heartbeat itself, then its chain update on working copies, the commit,
// and the key generations it confirms to the host.
#include <algorithm>
#include <optional>

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "lpl/relock.h"
#include "lpl/runner.h"
#include "protocol/lpl/heartbeat.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr int32_t kLeaderTBackReason = 7;
constexpr int32_t kFollowerTNotForwardReason = 8;
constexpr int32_t kMkSeqnoBackReason = 10;
constexpr int32_t kListBehindInUseReason = 11;
constexpr int32_t kInUseBehindListReason = 12;

// Generations of ratcheting meetings are compared by their full generation:
// the ratchet step in the low 8 bits moves without a heartbeat.
constexpr uint32_t kRatchetStepBits = 0xFF;
constexpr uint32_t kFullGenerationMargin = 256;

}  // namespace

void Runner::SetRatchetFlag(std::function<bool()> ratchet) {
  std::lock_guard<std::mutex> lock(mutex_);
  ratchet_ = std::move(ratchet);
}

void Runner::verifyHeartbeatSig(const LeaderInfo& leader, const client::LPLHeartbeat& hb) const {
  VerifyHeartbeat(hb, PopulateLPLBinding(leader), leader.signing_key);
}

void Runner::verifyHeartbeatCountersLocked(const client::LPLHeartbeatData& d) const {
  const State& s = *membership_.current();
  // The counters travel as 32 bits and are compared as such.
  const uint32_t state_t = static_cast<uint32_t>(s.t);
  if (am_leader_) {
    // A new leader takes over its predecessor's last heartbeat, which may
    // be the one it last applied.
    if (d.t() < state_t) {
      throw HeartbeatException(kLeaderTBackReason, "expected t >= " + std::to_string(state_t) +
                                                       ", found " + std::to_string(d.t()));
    }
  } else if (d.t() <= state_t) {
    throw HeartbeatException(kFollowerTNotForwardReason, "expected t > " + std::to_string(state_t) +
                                                             ", found " + std::to_string(d.t()));
  }
  // A leader's own list may already name the generation of its first rekey,
  // made while it took over: the predecessor's heartbeat cannot name that
  // one, and is held only to the generations this runner verified.
  const uint32_t lowest_mk = am_leader_ ? verified_generation_ : s.mk_seqno;
  if (d.mk_seqno() < lowest_mk) {
    throw HeartbeatException(kMkSeqnoBackReason, "expected mk_seqno >= " + toHex32(lowest_mk) +
                                                     ", found " + toHex32(d.mk_seqno()));
  }
  if (am_leader_ || !in_use_generation_) return;
  uint32_t a = d.mk_seqno();
  uint32_t b = *in_use_generation_;
  uint32_t margin = 1;
  if (ratchet_ && ratchet_()) {
    a &= ~kRatchetStepBits;
    b &= ~kRatchetStepBits;
    margin = kFullGenerationMargin;
  }
  // Saturated: an in-use generation below the margin must not wrap the
  // bound round to the top and refuse every heartbeat.
  const uint32_t lowest = b > margin ? b - margin : 0;
  if (a < lowest) {
    throw HeartbeatException(
        kListBehindInUseReason,
        "(in-use check, LPL behind) expected mk_seqno >= " + toHex32(b) + ", found " + toHex32(a));
  }
  if (a > b) {
    throw HeartbeatException(kInUseBehindListReason,
                             "(in-use check, in-use behind) expected mk_seqno <= " + toHex32(b) +
                                 ", found " + toHex32(a));
  }
}

Runner::CheckedHeartbeat Runner::checkHeartbeatBeforeApplyLocked(
    const std::shared_ptr<Context>& /*ctx*/, const LeaderInfo& leader,
    const client::LPLHeartbeat& hb, const MonotonicTimestampOptions& options) {
  CheckedHeartbeat checked;
  std::optional<tarnik::Hash32> held;
  if (last_verified_heartbeat_) held = last_verified_heartbeat_->get_hash();
  // Only a heartbeat heard from the leader may be let go as stale; the
  // bootstraps apply the one held again on purpose.
  const bool heard = !am_leader_ && options == MonotonicTimestampOptions::Check;
  if (heard && held && HeartbeatHash(hb) == *held) {
    // The one applied last, heard again.
    checked.stale = true;
    return checked;
  }
  // The unapplied heartbeat first: the leader's heartbeats after one whose
  // links could not be read yet name that one, not the one applied last.
  std::optional<tarnik::Hash32> follows_unapplied;
  if (unapplied_heartbeat_) {
    try {
      follows_unapplied = CheckPreviousHeartbeat(hb, unapplied_heartbeat_);
    } catch (const HeartbeatException&) {
      // Then it must follow the one applied last, as any other heartbeat.
    }
  }
  if (follows_unapplied) {
    checked.hash = *follows_unapplied;
  } else {
    try {
      checked.hash = CheckPreviousHeartbeat(hb, held);
    } catch (const HeartbeatException&) {
      // The heartbeats between may have been let go by a full queue.
      const std::optional<tarnik::Hash32> through = followsThroughSkippedLocked(hb, held);
      if (through) {
        checked.hash = *through;
      } else if (bootstrapped_from_store_ && !am_leader_) {
        // As for a first heartbeat: the signature and the counters below
        // decide.
        checked.hash = HeartbeatHash(hb);
        checked.after_stored_bootstrap = true;
      } else if (heard && held) {
        // Notices of the leader's heartbeats may be lost or come out of
        // order. Only the leader's own signature lets such a one count: an
        // older one is let go, a newer one is taken as a bootstrap takes the
        // stored one, and its chain update walks the leader's signed links
        // back to the tail held here, so the list is the one it signed.
        verifyHeartbeatSig(leader, hb);
        const uint32_t state_t = static_cast<uint32_t>(membership_.current()->t);
        if (hb.data().t() <= state_t) {
          checked.stale = true;
          return checked;
        }
        if (hb.data().annex_1().is_first_heartbeat()) throw;
        checked.hash = HeartbeatHash(hb);
      } else {
        throw;
      }
    }
  }
  verifyHeartbeatSig(leader, hb);
  // From here on the heartbeat is the leader's own and follows this
  // runner's: one refused now (a generation not yet in use here, a clock
  // step) is still the one the leader's next heartbeat names.
  try {
    verifyHeartbeatCountersLocked(hb.data());
    if (options == MonotonicTimestampOptions::Check && hb.data().has_annex_1()) {
      const int64_t remote = static_cast<int64_t>(hb.data().annex_1().monotonic_timestamp());
      const int64_t local = gctx_->GetClock()->MonotonicTime();
      elapsed_time_checker_.Verify(remote, local);
      checked.timestamps.emplace(remote, local);
    }
  } catch (...) {
    if (!am_leader_) unapplied_heartbeat_ = checked.hash;
    throw;
  }
  return checked;
}

bool Runner::resyncFromStoredHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                             const LeaderInfo& leader,
                                             std::unique_lock<std::mutex>& lock) {
  if (am_leader_ || leader.record.IsEmpty() || !last_verified_heartbeat_) return false;
  client::LPLHeartbeat stored;
  try {
    const std::vector<std::vector<uint8_t>> values = [&] {
      Relock unlocked(lock);
      return gctx_->GetVa()->GetMeetingValues(ctx, meeting_,
                                              {constants::kMeetingValueKeyHeartbeat});
    }();
    if (values.empty() || values.front().empty()) return false;
    stored = ParseHeartbeat(bytesToProtoBytes(values.front()));
  } catch (const std::exception&) {
    // Nothing readable stored: counted as no heartbeat at all.
    return false;
  }
  // The leader may have changed while the store was read.
  if (am_leader_ || leader_.record.ToMapKey() != leader.record.ToMapKey()) return false;
  if (stored.data().t() <= static_cast<uint32_t>(membership_.current()->t)) return false;
  verifyAndApplyHeartbeat(ctx, leader, stored, MonotonicTimestampOptions::Check, lock);
  return true;
}

uint32_t Runner::ListGeneration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::max(verified_generation_, membership_.current()->mk_seqno);
}

void Runner::noteSkippedHeartbeatLocked(const client::LPLHeartbeat& hb) {
  const std::string& previous = hb.data().annex_1().prev_heartbeat_hash();
  if (previous.size() != sizeof(tarnik::Hash32)) return;
  try {
    // Only the leader's own: nothing another participant writes may open a
    // way past the chain check.
    verifyHeartbeatSig(leader_, hb);
    SkippedHeartbeat skipped;
    std::copy(previous.begin(), previous.end(), skipped.previous.begin());
    skipped.hash = HeartbeatHash(hb);
    skipped_heartbeats_.push_back(skipped);
    if (skipped_heartbeats_.size() > kMaxSkippedHeartbeats) skipped_heartbeats_.pop_front();
  } catch (const std::exception&) {
    // Not the leader's: it could never have applied.
  }
}

std::optional<tarnik::Hash32> Runner::followsThroughSkippedLocked(
    const client::LPLHeartbeat& hb, const std::optional<tarnik::Hash32>& held) const {
  if (!held || skipped_heartbeats_.empty()) return std::nullopt;
  tarnik::Hash32 at = *held;
  for (size_t step = 0; step < skipped_heartbeats_.size(); ++step) {
    const auto next = std::find_if(skipped_heartbeats_.begin(), skipped_heartbeats_.end(),
                                   [&](const SkippedHeartbeat& s) { return s.previous == at; });
    if (next == skipped_heartbeats_.end()) return std::nullopt;
    at = next->hash;
    try {
      return CheckPreviousHeartbeat(hb, at);
    } catch (const HeartbeatException&) {
      // Perhaps it follows a later one.
    }
  }
  return std::nullopt;
}

std::vector<client::LPLChainLink> Runner::verifyAndApplyHeartbeat(
    const std::shared_ptr<Context>& ctx, const LeaderInfo& caller_leader,
    const client::LPLHeartbeat& hb, const MonotonicTimestampOptions& options,
    std::unique_lock<std::mutex>& lock) {
  // Copies: the caller's may be the runner's own members, which other
  // threads may change while the chain update waits on the host.
  const LeaderInfo leader = caller_leader;
  const client::LPLHeartbeatData d = hb.data();
  const CheckedHeartbeat checked = checkHeartbeatBeforeApplyLocked(ctx, leader, hb, options);
  if (checked.stale) return {};

  const std::string tail = d.tail().hash();
  State s = *membership_.current();
  // Only a chain update changes the user index: without one it is not
  // copied, which would cost a pass over every member per heartbeat.
  std::optional<UserIndex> u;
  std::vector<client::LPLChainLink> links;
  // Members held apart are tried again at every heartbeat, also one that
  // names no new link.
  if (tail != tail_link_hash_ || !held_members_.empty()) {
    u = membership_.users();
    // The update records the new tail once its links pass; a failure after
    // that must not leave the tail of a list that was never committed.
    const std::string known_tail = tail_link_hash_;
    try {
      links = verifyAndApplyChainUpdateWithMutables(ctx, s, *u, leader, tail, lock);
    } catch (...) {
      tail_link_hash_ = known_tail;
      // Genuine but not applied: held apart from the last verified
      // heartbeat, which must stay one whose list this runner holds (the
      // bootstraps start from it and the leader's writes expect it).
      if (!am_leader_) unapplied_heartbeat_ = checked.hash;
      throw;
    }
  }
  s.t = d.t();
  s.v = d.v();
  s.mk_seqno = d.mk_seqno();
  verified_generation_ = std::max(verified_generation_, d.mk_seqno());
  s.reset_fails(gctx_->GetClock()->MonotonicTime());
  membership_.current() = std::make_shared<State>(std::move(s));
  if (u) {
    membership_.users() = std::move(*u);
    membership_.TrimUsers();
  }
  if (!am_leader_) membership_.pending().reset();
  // Only now is the signer known to have led this list: a later bootstrap
  // may trust it as the last verified signer.
  if (!last_verified_heartbeat_ || last_verified_heartbeat_->get_hash() != checked.hash) {
    last_verified_heartbeat_.emplace(hb, checked.hash);
  }
  if (checked.timestamps) {
    elapsed_time_checker_.Record(checked.timestamps->first, checked.timestamps->second);
  }
  last_verified_signer_ = leader.record.ToMapKey();
  unapplied_heartbeat_.reset();
  bootstrapped_from_store_ = checked.after_stored_bootstrap;
  // A leader's take-over verifies heartbeats too; its host heard at once.
  if (!am_leader_) notifyRecordedKeyRotationsLocked(ctx, d.mk_seqno());
  return links;
}

void Runner::notifyRecordedKeyRotationsLocked(const std::shared_ptr<Context>& ctx,
                                              uint32_t up_to) {
  if (key_rotations_.empty()) return;
  std::stable_sort(
      key_rotations_.begin(), key_rotations_.end(),
      [](const KeyRotation& a, const KeyRotation& b) { return a.generation < b.generation; });
  std::vector<KeyRotation> kept;
  const int64_t now = gctx_->GetClock()->MonotonicTime();
  for (const KeyRotation& record : key_rotations_) {
    if (record.generation > up_to) {
      kept.push_back(record);
      continue;
    }
    const int64_t elapsed_ms = (now - record.monotonic_ns) / 1'000'000;
    const int64_t remaining = std::max<int64_t>(record.delay_ms - elapsed_ms, 0);
    try {
      gctx_->GetVa()->OnKeyRotation(ctx, meeting_, record.generation,
                                    static_cast<uint64_t>(remaining));
    } catch (const std::exception&) {
      // The host missed this one; the list goes on.
    }
  }
  key_rotations_ = std::move(kept);
}

}  // namespace lpl
}  // namespace halcyx
