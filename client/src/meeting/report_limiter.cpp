/*
 * Remembers when each kind last went out; a refused report leaves that time unchanged, so refusals
 * never prolong the interval.
 */
#include "meeting/report_limiter.h"

namespace halcyx {

bool ReportLimiter::Allow(int kind) {
  const int64_t now = clock_.load()->MonotonicTime();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = last_ns_.find(kind);
  if (found != last_ns_.end() && now - found->second < interval_ns_.load()) return false;
  last_ns_[kind] = now;
  return true;
}

}  // namespace halcyx
