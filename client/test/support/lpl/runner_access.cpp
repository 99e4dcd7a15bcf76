/*
 * Reads parts of a runner's private state under its mutex and returns them by value, so an answer
 * is a snapshot that the worker may outdate once the lock is released.
 */
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace lpl {

State RunnerTestAccess::Current(Runner& runner) {
  std::lock_guard<std::mutex> lock(runner.mutex_);
  // The copy is made before the lock goes; a current state must exist, as the pointer is not
  // checked.
  return *runner.membership_.current();
}

bool RunnerTestAccess::AmLeader(Runner& runner) {
  std::lock_guard<std::mutex> lock(runner.mutex_);
  return runner.am_leader_;
}

bool RunnerTestAccess::PendingLeaderChange(Runner& runner) {
  std::lock_guard<std::mutex> lock(runner.mutex_);
  return runner.pending_leader_change_;
}

bool RunnerTestAccess::TrustedBootstrapSigner(Runner& runner, const LeaderInfo& candidate) {
  std::lock_guard<std::mutex> lock(runner.mutex_);
  return runner.trustedBootstrapSignerLocked(candidate);
}

std::optional<MeetingParticipant::MapKey> RunnerTestAccess::LastVerifiedSigner(Runner& runner) {
  std::lock_guard<std::mutex> lock(runner.mutex_);
  return runner.last_verified_signer_;
}

}  // namespace lpl
}  // namespace halcyx
