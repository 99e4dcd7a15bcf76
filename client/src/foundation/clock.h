// The library's injectable clock, saturating time arithmetic and the text
// forms of durations and time points used in log lines and printouts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

namespace halcyx {

// ---------------------------------------------------------------------------
// Saturating arithmetic on nanosecond counts.
//
// Deadlines are "now + time-out" on int64 nanoseconds and time-outs often
// arrive in milliseconds; a caller that passes a huge time-out ("wait for
// ever") must get a deadline far in the future, not one that wrapped into the
// past. Every deadline computation of the library goes through these.
// ---------------------------------------------------------------------------

// SaturatingAdd returns a + b, clamped to the int64 range instead of
// overflowing.
constexpr int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a + b;
}

// SaturatingSub returns a - b, clamped to the int64 range.
constexpr int64_t SaturatingSub(int64_t a, int64_t b) {
  if (b < 0 && a > std::numeric_limits<int64_t>::max() + b) {
    return std::numeric_limits<int64_t>::max();
  }
  if (b > 0 && a < std::numeric_limits<int64_t>::min() + b) {
    return std::numeric_limits<int64_t>::min();
  }
  return a - b;
}

// SaturatingMul returns a * b, clamped to the int64 range.
constexpr int64_t SaturatingMul(int64_t a, int64_t b) {
  if (a == 0 || b == 0) return 0;
  const bool negative = (a < 0) != (b < 0);
  // Compare magnitudes in unsigned arithmetic so that INT64_MIN is handled.
  const uint64_t ua = a < 0 ? 0 - static_cast<uint64_t>(a) : static_cast<uint64_t>(a);
  const uint64_t ub = b < 0 ? 0 - static_cast<uint64_t>(b) : static_cast<uint64_t>(b);
  const uint64_t limit = negative ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                                  : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ua > limit / ub) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  const uint64_t product = ua * ub;
  if (!negative) return static_cast<int64_t>(product);
  return product == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(product);
}

// MillisToNanos converts milliseconds to nanoseconds, saturating.
constexpr int64_t MillisToNanos(int64_t ms) { return SaturatingMul(ms, 1000000); }

// SecondsToNanos converts seconds to nanoseconds, saturating.
constexpr int64_t SecondsToNanos(int64_t s) { return SaturatingMul(s, 1000000000); }

// DeadlineAfter returns now_ns + timeout_ns, saturating: the deadline of a
// time-out that starts at `now_ns`.
constexpr int64_t DeadlineAfter(int64_t now_ns, int64_t timeout_ns) {
  return SaturatingAdd(now_ns, timeout_ns);
}

// SteadyDeadline returns `from` + `ns`, saturated at the steady clock's
// largest and smallest time points. Waits use it to turn a remaining time
// into a point on the steady clock without overflowing.
std::chrono::steady_clock::time_point SteadyDeadline(std::chrono::steady_clock::time_point from,
                                                     int64_t ns);

// ---------------------------------------------------------------------------
// Clock interface.
// ---------------------------------------------------------------------------

// IClock gives wall time, monotonic time and condition-variable waits. The
// components that take an IClock compute their deadlines and wait through it,
// so a clock put in place for a user (or a test) governs them.
//
// Wall time is int64 nanoseconds since the Unix epoch (UTC); monotonic time
// is int64 nanoseconds of an arbitrary origin.
//
// The waits follow the standard condition-variable contract: `lock` must be
// held on entry and is held again on return; `pred` is evaluated with the
// lock held. They return the predicate's last value, so false means the
// deadline came with the predicate still false. An empty predicate throws
// std::bad_function_call when first evaluated, before any waiting.
class IClock {
 public:
  virtual ~IClock() = default;

  // UTCnow returns the wall time in nanoseconds.
  virtual int64_t UTCnow() const = 0;
  // MonotonicTime returns the monotonic time in nanoseconds.
  virtual int64_t MonotonicTime() const = 0;
  // cond_wait_for waits on `cv` for at most `duration_ns` or until `pred`
  // holds.
  virtual bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                             const int64_t& duration_ns, const std::function<bool()>& pred) = 0;
  // cond_wait_until waits on `cv` until the wall-time deadline `deadline_ns`
  // as this clock sees it, or until `pred` holds.
  virtual bool cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                               const int64_t& deadline_ns, const std::function<bool()>& pred) = 0;
  // cond_notify_one wakes one waiter of `cv`.
  virtual void cond_notify_one(std::condition_variable* cv) = 0;
  // cond_notify_all wakes every waiter of `cv`.
  virtual void cond_notify_all(std::condition_variable* cv) = 0;
};

// SystemClock is IClock over the operating system's clocks. It has no state;
// every operation may be called from any thread.
//
// UTCnow has whole-second resolution (the C library's time() times 10^9), so
// a wait until a wall-time deadline may end up to one second after the
// deadline's exact wall time. Waits always run on the steady clock: changes of
// the wall clock during a wait neither shorten nor lengthen it.
class SystemClock : public IClock {
 public:
  constexpr SystemClock() = default;

  // UTCnowStatic returns what UTCnow returns, without an object.
  static int64_t UTCnowStatic();

  int64_t UTCnow() const override;
  int64_t MonotonicTime() const override;
  bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                     const int64_t& duration_ns, const std::function<bool()>& pred) override;
  bool cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                       const int64_t& deadline_ns, const std::function<bool()>& pred) override;
  void cond_notify_one(std::condition_variable* cv) override;
  void cond_notify_all(std::condition_variable* cv) override;

 protected:
  // waitSteady runs the predicate loop against a steady-clock deadline.
  static bool waitSteady(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& pred);
};

// g_systemClock is the process-wide SystemClock: the default clock of every
// user context, of the heartbeat statistics and of the web transport. It is
// constant-initialised, so it exists before any code of the library runs, and
// it is never destroyed.
extern SystemClock* const g_systemClock;

// ---------------------------------------------------------------------------
// Text forms of time.
// ---------------------------------------------------------------------------

// fmtDuration writes a duration as its count in the largest unit that divides
// it exactly, a space and the unit's symbol ("ns", "us", "ms", "s", "min",
// "h"): 1500000ns gives "1500 us", 120s gives "2 min". Zero and negative
// counts stay in the argument's unit.
std::string fmtDuration(const std::chrono::hours& d);
std::string fmtDuration(const std::chrono::minutes& d);
std::string fmtDuration(const std::chrono::seconds& d);
std::string fmtDuration(const std::chrono::milliseconds& d);
std::string fmtDuration(const std::chrono::microseconds& d);
std::string fmtDuration(const std::chrono::nanoseconds& d);

// The system clock's time point at the platform's microsecond resolution.
using SystemTimePoint =
    std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// fmtTime writes a wall time (ns) as local date and time, "%y-%m-%d %H:%M:%S".
// Returns "" when the platform cannot convert the time.
std::string fmtTime(const int64_t& utc_ns);
// fmtTimeMs writes a wall time (ns) as local time of day with milliseconds,
// "%H:%M:%S.mmm". Returns "" when the platform cannot convert the time.
std::string fmtTimeMs(const int64_t& utc_ns);
// formatTimePoint is fmtTime for a system-clock time point.
std::string formatTimePoint(const SystemTimePoint& tp);
// formatTimePointMs is fmtTimeMs for a system-clock time point.
std::string formatTimePointMs(const SystemTimePoint& tp);
// currentTimeForLogs is formatTimePointMs of the system clock's now.
std::string currentTimeForLogs();

}  // namespace halcyx
