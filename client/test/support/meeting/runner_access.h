// Test access to a participant list's membership.
#pragma once

#include <functional>
#include <mutex>

#include "lpl/membership.h"
#include "lpl/runner.h"

namespace halcyx {
namespace lpl {

// RunnerTestAccess reaches a runner's membership for tests, for states the
// list cannot reach yet by itself (a lock, a broadcast).
class RunnerTestAccess {
 public:
  // WithMembership runs `fn` on the runner's membership with the runner
  // mutex held; `fn` must not call the runner.
  static void WithMembership(Runner& runner, const std::function<void(Membership&)>& fn) {
    std::lock_guard<std::mutex> lock(runner.mutex_);
    fn(runner.membership_);
  }
};

}  // namespace lpl
}  // namespace halcyx
