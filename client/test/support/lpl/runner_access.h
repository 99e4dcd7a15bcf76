// Test access to a participant-list runner's insides: its membership and
// states, its leader and chain records, and a direct call of the writer.
// Every call takes the runner mutex, so it may run while the worker is
// alive.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lpl/membership.h"
#include "lpl/runner.h"
#include "lpl/state.h"

namespace halcyx {
namespace lpl {

class RunnerTestAccess {
 public:
  // WithMembership runs `fn` on the runner's membership with the runner
  // mutex held; `fn` must not call the runner.
  static void WithMembership(Runner& runner, const std::function<void(Membership&)>& fn) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    fn(runner.membership_);
  }
  // MakeLeader makes `leader` the runner's leader and own record, and the
  // runner the leader, without any bootstrap.
  static void MakeLeader(Runner& runner, const LeaderInfo& leader) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.me_ = leader.record;
    runner.leader_ = leader;
    runner.am_leader_ = true;
  }
  // Broadcast runs one broadcast on the calling thread.
  static void Broadcast(Runner& runner, const std::shared_ptr<Context>& ctx,
                        BroadcastCoalesceMode mode = BroadcastCoalesceMode::Periodic) {
    std::unique_lock<std::mutex> lock(runner.mutex_);
    runner.broadcast(ctx, lock, mode);
  }
  // Edit runs `fn` on the current and the pending state (made if needed).
  static void Edit(Runner& runner, const std::function<void(State& current, State& pending)>& fn) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    fn(*runner.membership_.current(), runner.membership_.getNext());
  }
  // Current is a copy of the current state.
  static State Current(Runner& runner);
  // EditCurrent runs `edit` on the current state.
  template <typename Edit>
  static void EditCurrent(Runner& runner, Edit edit) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    edit(*runner.membership_.current());
  }
  // PendingSize is the number of records of the pending state, 0 when
  // there is none.
  static size_t PendingSize(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    const auto& pending = runner.membership_.pending();
    return pending ? pending->participant_size() : 0;
  }
  static std::string Tail(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.tail_link_hash_;
  }
  // HeldMembers is how many keyed members the runner holds apart.
  static size_t HeldMembers(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.held_members_.size();
  }
  static std::vector<std::string> LinkKeys(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.link_keys_;
  }
  static void ForceLink(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.force_link_ = true;
  }
  // LastVerified is the hash of the last verified heartbeat, none when
  // there is none.
  static std::optional<tarnik::Hash32> LastVerified(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    if (!runner.last_verified_heartbeat_) return std::nullopt;
    return runner.last_verified_heartbeat_->get_hash();
  }
  // Apply runs verifyAndApplyHeartbeat as the worker does.
  static std::vector<client::LPLChainLink> Apply(
      Runner& runner, const std::shared_ptr<Context>& ctx, const LeaderInfo& leader,
      const client::LPLHeartbeat& hb,
      Runner::MonotonicTimestampOptions options = Runner::MonotonicTimestampOptions::Check) {
    std::unique_lock<std::mutex> lock(runner.mutex_);
    return runner.verifyAndApplyHeartbeat(ctx, leader, hb, options, lock);
  }
  // TryLock is whether the runner mutex is free now.
  static bool TryLock(Runner& runner) {
    std::unique_lock<std::mutex> lock(runner.mutex_, std::try_to_lock);
    return lock.owns_lock();
  }
  static void SetTailLinkHash(Runner& runner, const std::string& hash) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.tail_link_hash_ = hash;
  }
  static std::optional<Runner::verifiedLastHeartbeatInfo> LastVerifiedHeartbeat(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.last_verified_heartbeat_;
  }
  static void SetLastVerifiedHeartbeat(Runner& runner,
                                       const std::optional<Runner::verifiedLastHeartbeatInfo>& hb) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.last_verified_heartbeat_ = hb;
  }
  // SetVerifiedGeneration stands for heartbeats verified up to `generation`.
  static void SetVerifiedGeneration(Runner& runner, uint32_t generation) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.verified_generation_ = generation;
  }
  static void SetLeader(Runner& runner, bool am_leader) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.am_leader_ = am_leader;
  }
  // CurrentPtr is the current state's pointer; Users a copy of the user
  // index.
  static std::shared_ptr<State> CurrentPtr(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.membership_.current();
  }
  static UserIndex Users(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.membership_.users();
  }
  static bool AmLeader(Runner& runner);
  static bool PendingLeaderChange(Runner& runner);
  // TrustedBootstrapSigner asks the runner whether a bootstrap may take a
  // heartbeat signed by `candidate`.
  static bool TrustedBootstrapSigner(Runner& runner, const LeaderInfo& candidate);
  static std::optional<MeetingParticipant::MapKey> LastVerifiedSigner(Runner& runner);

  // Heartbeat checks: the heartbeat a bootstrap starts from, taken as the
  // worker takes it.
  static client::LPLHeartbeat LastHeartbeatForBootstrap(Runner& runner,
                                                        const std::shared_ptr<Context>& ctx) {
    std::unique_lock<std::mutex> lock(runner.mutex_);
    return runner.getLastHeartbeatForBootstrap(ctx, lock);
  }
  // TrackDeparted notes `record`'s device key as one its (user, device) left
  // with, as a removal does.
  static void TrackDeparted(Runner& runner, const ParticipantInfoUser& record) {
    runner.departed_.Track(record);
  }

  // The meeting lock: whether a request of this client waits for the list.
  static bool HasPendingLockRequest(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.pending_lock_request_.has_value();
  }
};

}  // namespace lpl
}  // namespace halcyx
