// What the identity-provider client and the delegation look-up share about
// retrying: the waits between attempts and which failures are worth another
// attempt later.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/context.h"

namespace halcyx {
namespace idp_internal {

// FirstRetryDelay is `configured_ns`, or 0 while the library's testing flag
// is set.
int64_t FirstRetryDelay(int64_t configured_ns);

// FillDeadline is the one deadline of all the attempts of a cache fill
// (a provider's discovery and key set, or a DNS look-up), on `clock`'s
// monotonic time; without a time it never passes. However the host answers,
// a fill ends by it, so that threads waiting for the same domain wait no
// longer.
class FillDeadline {
 public:
  FillDeadline(IClock* clock, std::optional<int64_t> at_ns) : clock_(clock), at_ns_(at_ns) {}
  // In `budget_ns` from now.
  static FillDeadline In(IClock* clock, int64_t budget_ns) {
    return FillDeadline(clock, SaturatingAdd(clock->MonotonicTime(), budget_ns));
  }

  // AttemptWait is `attempt_ns`, cut to the time left (0 once it passed).
  int64_t AttemptWait(int64_t attempt_ns) const;
  // PassedAfter tells whether the deadline comes before another attempt
  // could start after a wait of `delay_ns`.
  bool PassedAfter(int64_t delay_ns) const;
  std::optional<int64_t> At() const { return at_ns_; }

 private:
  IClock* clock_;
  std::optional<int64_t> at_ns_;
};

// IsTransientStatus tells whether an HTTP answer of `status` is an outcome
// of this moment: 500 to 599, 429 and 407.
bool IsTransientStatus(int64_t status);

// IsTransient tells whether `error`, or an exception nested in it, is a
// cancellation, a missed answer deadline, a transport failure or an HTTP
// error answer of a transient status (IsTransientStatus): an outcome of this
// moment, not an answer about the provider or domain asked.
bool IsTransient(const std::exception_ptr& error);

// ErrorBodyExcerpt is at most the first 256 bytes of an answer's body, for
// error texts: a whole body may carry anything the other side chose to put
// there.
std::string ErrorBodyExcerpt(const std::string& body);

}  // namespace idp_internal
}  // namespace halcyx
