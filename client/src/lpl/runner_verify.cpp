// Application of a leader's heartbeat: its chain update on working copies,
// the commit, and the key generations it confirms to the host.
#include <algorithm>

#include "core/vexo_app_adapter.h"
#include "lpl/runner.h"
#include "protocol/lpl/heartbeat.h"

namespace halcyx {
namespace lpl {

void Runner::checkHeartbeatBeforeApplyLocked(const std::shared_ptr<Context>& /*ctx*/,
                                             const LeaderInfo& /*leader*/,
                                             const client::LPLHeartbeat& /*hb*/,
                                             const MonotonicTimestampOptions& /*options*/) {}

std::vector<client::LPLChainLink> Runner::verifyAndApplyHeartbeat(
    const std::shared_ptr<Context>& ctx, const LeaderInfo& caller_leader,
    const client::LPLHeartbeat& hb, const MonotonicTimestampOptions& options,
    std::unique_lock<std::mutex>& lock) {
  // Copies: the caller's may be the runner's own members, which other
  // threads may change while the chain update waits on the host.
  const LeaderInfo leader = caller_leader;
  const client::LPLHeartbeatData d = hb.data();
  checkHeartbeatBeforeApplyLocked(ctx, leader, hb, options);

  const std::string tail = d.tail().hash();
  State s = *membership_.current();
  UserIndex u = membership_.users();
  std::vector<client::LPLChainLink> links;
  if (tail != tail_link_hash_) {
    links = verifyAndApplyChainUpdateWithMutables(ctx, s, u, leader, tail, lock);
  }
  s.t = d.t();
  s.v = d.v();
  s.mk_seqno = d.mk_seqno();
  s.reset_fails(gctx_->GetClock()->MonotonicTime());
  membership_.current() = std::make_shared<State>(std::move(s));
  membership_.users() = std::move(u);
  if (!am_leader_) membership_.pending().reset();
  // Only now is the signer known to have led this list: a later bootstrap
  // may trust it as the last verified signer.
  const verifiedLastHeartbeatInfo verified(hb);
  if (!last_verified_heartbeat_ || *last_verified_heartbeat_ != verified) {
    last_verified_heartbeat_ = verified;
  }
  last_verified_signer_ = leader.record.ToMapKey();
  notifyKeyGenerationFromHeartbeatLocked(ctx, d.mk_seqno());
  return links;
}

void Runner::notifyKeyGenerationFromHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                                    const uint32_t& mk_seqno) {
  if (am_leader_ || key_rotations_.empty()) return;
  std::stable_sort(key_rotations_.begin(), key_rotations_.end(),
                   [](const KeyRotation& a, const KeyRotation& b) {
                     return a.generation < b.generation;
                   });
  std::vector<KeyRotation> kept;
  const int64_t now = gctx_->GetClock()->MonotonicTime();
  for (const KeyRotation& record : key_rotations_) {
    if (record.generation > mk_seqno) {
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
