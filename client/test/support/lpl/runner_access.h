// Test access to a runner's heartbeat application and chain walk, which are
// the worker's own. Each call takes the runner mutex as the worker does.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lpl/runner.h"

namespace halcyx {
namespace lpl {

class RunnerTestAccess {
 public:
  // Apply runs verifyAndApplyHeartbeat as the worker does.
  static std::vector<client::LPLChainLink> Apply(
      Runner& runner, const std::shared_ptr<Context>& ctx, const LeaderInfo& leader,
      const client::LPLHeartbeat& hb,
      Runner::MonotonicTimestampOptions options = Runner::Check) {
    std::unique_lock<std::mutex> lock(runner.mutex_);
    return runner.verifyAndApplyHeartbeat(ctx, leader, hb, options, lock);
  }
  // TryLock is whether the runner mutex is free now.
  static bool TryLock(Runner& runner) {
    std::unique_lock<std::mutex> lock(runner.mutex_, std::try_to_lock);
    return lock.owns_lock();
  }
  static std::string TailLinkHash(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.tail_link_hash_;
  }
  static void SetTailLinkHash(Runner& runner, const std::string& hash) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.tail_link_hash_ = hash;
  }
  static std::optional<Runner::verifiedLastHeartbeatInfo> LastVerified(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.last_verified_heartbeat_;
  }
  static void SetLeader(Runner& runner, bool am_leader) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    runner.am_leader_ = am_leader;
  }
  // Current is the current state's pointer; Users a copy of the user index.
  static std::shared_ptr<State> Current(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.membership_.current();
  }
  static UserIndex Users(Runner& runner) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    return runner.membership_.users();
  }
  // Edit runs `edit` on the runner's membership under the mutex.
  template <typename F>
  static void Edit(Runner& runner, F edit) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    edit(runner.membership_);
  }
};

}  // namespace lpl
}  // namespace halcyx
