// A bound on the telemetry a meeting sends about failures that outside
// input can cause at will.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/clock.h"

namespace halcyx {

// ReportLimiter lets one report of each kind through per minute of the
// clock's monotonic time: any participant can post what fails to open or
// parse as often as it likes, and each report is a request to the key
// server. Safe from any thread; its mutex is a leaf.
class ReportLimiter {
 public:
  static constexpr int64_t kIntervalNs = 60'000'000'000;

  // `clock` (not owned) must outlive the limiter.
  explicit ReportLimiter(IClock* clock) : clock_(clock) {}

  // Allow tells whether a report of `kind` goes out now: the first of its
  // kind does, and then the first one at least a minute after the last that
  // went out.
  bool Allow(int kind);

  // For tests: the clock to read instead, and a shorter interval (0 lets
  // every report through).
  void SetClockForTesting(IClock* clock) { clock_ = clock; }
  void SetIntervalForTesting(int64_t interval_ns) { interval_ns_ = interval_ns; }

 private:
  std::atomic<IClock*> clock_;
  std::atomic<int64_t> interval_ns_{kIntervalNs};
  std::mutex mutex_;
  std::map<int, int64_t> last_ns_;  // by kind; guarded by mutex_
};

}  // namespace halcyx
