// Test access to a participant list runner's insides, always under its
// mutex.
#pragma once

#include <memory>
#include <optional>

#include "lpl/runner.h"
#include "lpl/state.h"

namespace halcyx {
namespace lpl {

// RunnerTestAccess reads and sets a runner's members for tests. Each call
// takes the runner mutex, so it may run while the worker is alive.
class RunnerTestAccess {
 public:
  // Current is a copy of the current state.
  static State Current(Runner& runner);
  // EditCurrent runs `edit` on the current state.
  template <typename Edit>
  static void EditCurrent(Runner& runner, Edit edit) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    edit(*runner.membership_.current());
  }
  static bool AmLeader(Runner& runner);
  static bool PendingLeaderChange(Runner& runner);
  // TrustedBootstrapSigner asks the runner whether a bootstrap may take a
  // heartbeat signed by `candidate`.
  static bool TrustedBootstrapSigner(Runner& runner, const LeaderInfo& candidate);
  static std::optional<MeetingParticipant::MapKey> LastVerifiedSigner(Runner& runner);
};

}  // namespace lpl
}  // namespace halcyx
