/*
 * Checks time handling from saturating arithmetic on int64_t nanoseconds up to the clocks that
 * wait with it, and the text forms of durations and time points. The largest value serves as an
 * endless time-out, so sums must clamp instead of wrapping into the past. SystemClock is tested
 * against real time, ManualClock with waiters in their own threads while the test moves the time.
 * A flag read by a waiter's predicate is changed under the waiter's mutex, so a change cannot slip
 * in between the check and the blocking.
 */
#include "foundation/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

// The ends of the range, to which results clamp. As a time-out or deadline, kMax means endless.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// --- saturating arithmetic --------------------------------------------------

TEST(SaturatingTime, ArithmeticClampsInsteadOfWrapping) {
  struct Case {
    const char* name;
    int64_t got;
    int64_t want;
  };
  // The products sit right at the edges. kMax / 2 + 1 is 2^62, and doubled it is one past kMax.
  // kMin / 2 * 2 is exactly kMin and must not be taken for an overflow. kMin * -1 would be 2^63,
  // which does not fit, so it clamps to kMax.
  const Case cases[] = {
      {"add plain", SaturatingAdd(40, 2), 42},
      {"add to max", SaturatingAdd(kMax - 1, 1), kMax},
      {"add past max", SaturatingAdd(kMax, 1), kMax},
      {"add huge time-out to now", SaturatingAdd(1'600'000'000'000'000'000, kMax), kMax},
      {"add past min", SaturatingAdd(kMin, -1), kMin},
      {"add negative plain", SaturatingAdd(-5, -5), -10},
      {"sub plain", SaturatingSub(10, 3), 7},
      {"sub past min", SaturatingSub(kMin + 1, 2), kMin},
      {"sub of min from positive", SaturatingSub(1, kMin), kMax},
      {"sub past max", SaturatingSub(kMax, -1), kMax},
      {"mul plain", SaturatingMul(-3, 7), -21},
      {"mul by zero", SaturatingMul(kMax, 0), 0},
      {"mul past max", SaturatingMul(kMax / 2 + 1, 2), kMax},
      {"mul past min", SaturatingMul(kMin / 2 - 1, 2), kMin},
      {"mul to exactly min", SaturatingMul(kMin / 2, 2), kMin},
      {"mul min by -1", SaturatingMul(kMin, -1), kMax},
      {"mul min by 1", SaturatingMul(kMin, 1), kMin},
      {"mul two negatives", SaturatingMul(-kMax, -2), kMax},
      {"ms to ns", MillisToNanos(1500), 1'500'000'000},
      {"ms to ns negative", MillisToNanos(-2), -2'000'000},
      {"ms to ns saturates", MillisToNanos(kMax / 1000), kMax},
      {"ms to ns saturates below", MillisToNanos(kMin / 1000), kMin},
      {"largest ms that fits", MillisToNanos(kMax / 1'000'000), (kMax / 1'000'000) * 1'000'000},
      {"s to ns", SecondsToNanos(3), 3'000'000'000},
      {"s to ns saturates", SecondsToNanos(kMax / 10), kMax},
      {"deadline", DeadlineAfter(1000, 500), 1500},
      {"deadline of an endless time-out", DeadlineAfter(1000, kMax), kMax},
      {"deadline in the past", DeadlineAfter(-10, kMin), kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(SaturatingTime, SteadyDeadlineSaturatesAtTheClockEnds) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(SteadyDeadline(now, kMax), std::chrono::steady_clock::time_point::max());
  EXPECT_LT(SteadyDeadline(now, kMin), now);
  // A point before the clock's origin is needed to pass the lower end: -5 + kMin underflows, while
  // a positive now plus kMin still fits.
  const std::chrono::steady_clock::time_point before_origin(std::chrono::nanoseconds(-5));
  EXPECT_EQ(SteadyDeadline(before_origin, kMin), std::chrono::steady_clock::time_point::min());
  // The time-out is in nanoseconds, so 1'000'000 is one millisecond.
  EXPECT_EQ(SteadyDeadline(now, 1'000'000) - now, std::chrono::milliseconds(1));
}

// --- SystemClock ------------------------------------------------------------

TEST(SystemClock, WallTimeHasWholeSecondResolution) {
  // Retried so that a second boundary between the reads cannot fail it.
  bool compared = false;
  for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
    const time_t before = std::time(nullptr);
    const int64_t a = g_systemClock->UTCnow();
    const int64_t b = SystemClock::UTCnowStatic();
    const time_t after = std::time(nullptr);
    EXPECT_EQ(a % 1'000'000'000, 0);
    EXPECT_EQ(b % 1'000'000'000, 0);
    // With the same second read before and after, both clock values must lie in that second and
    // can be compared exactly. Otherwise the attempt proves only the whole-second rule above.
    if (before == after) {
      EXPECT_EQ(a, static_cast<int64_t>(before) * 1'000'000'000);
      EXPECT_EQ(a, b);
      compared = true;
    }
  }
  EXPECT_TRUE(compared);
}

TEST(SystemClock, MonotonicTimeDoesNotGoBack) {
  SystemClock clock;
  int64_t last = clock.MonotonicTime();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = clock.MonotonicTime();
    // Equal readings are allowed, since two calls may fall within the same clock tick.
    ASSERT_GE(now, last);
    last = now;
  }
}

// The waits are given a null condition variable: touching it would crash,
// so passing proves the wait returned without waiting.
TEST(SystemClock, WaitsThatNeedNoBlockingReturnAtOnce) {
  SystemClock clock;
  std::mutex m;
  std::unique_lock<std::mutex> lock(m);
  const std::function<bool()> yes = [] { return true; };
  const std::function<bool()> no = [] { return false; };

  // A predicate that already holds wins over any time-out, even an endless one.
  EXPECT_TRUE(clock.cond_wait_for(nullptr, lock, kMax, yes));
  EXPECT_TRUE(clock.cond_wait_until(nullptr, lock, kMax, yes));
  EXPECT_FALSE(clock.cond_wait_for(nullptr, lock, 0, no));
  EXPECT_FALSE(clock.cond_wait_for(nullptr, lock, -5, no));
  EXPECT_FALSE(clock.cond_wait_for(nullptr, lock, kMin, no));
  // One nanosecond in the past is enough for the deadline to count as reached.
  EXPECT_FALSE(clock.cond_wait_until(nullptr, lock, clock.UTCnow() - 1, no));
  EXPECT_FALSE(clock.cond_wait_until(nullptr, lock, kMin, no));
  // The wait must hand the lock back held, as a condition variable does.
  EXPECT_TRUE(lock.owns_lock());
}

TEST(SystemClock, EmptyPredicateThrowsBeforeWaiting) {
  SystemClock clock;
  std::mutex m;
  std::unique_lock<std::mutex> lock(m);
  const std::function<bool()> empty;
  // With an endless time-out and a null condition variable, the exception can only come from
  // calling the predicate before any blocking.
  EXPECT_THROW(clock.cond_wait_for(nullptr, lock, kMax, empty), std::bad_function_call);
  EXPECT_THROW(clock.cond_wait_until(nullptr, lock, kMax, empty), std::bad_function_call);
}

TEST(SystemClock, WaitUntilReadsWallTimeThroughTheVirtualSlot) {
  // A clock ten seconds ahead of the system's: a deadline five seconds
  // ahead of the system's time has already passed for it.
  struct AheadClock : SystemClock {
    // The qualified call reaches the base version; an unqualified one would recurse without end.
    int64_t UTCnow() const override { return SystemClock::UTCnow() + 10'000'000'000; }
  } clock;
  std::mutex m;
  std::unique_lock<std::mutex> lock(m);
  // Were the deadline compared with the system's own time, it would still lie five seconds ahead
  // and the wait would go on to the null condition variable.
  EXPECT_FALSE(clock.cond_wait_until(nullptr, lock, SystemClock::UTCnowStatic() + 5'000'000'000,
                                     [] { return false; }));
}

// A wait with an endless time-out must block until notified, not return at
// once because "now + time-out" wrapped into the past. The notifier needs the
// waiter's mutex to set the flag, and the waiter holds it from its first
// predicate check until it blocks: when the notifier gets it, the waiter is
// either blocked (right) or has already returned false (the fault).
TEST(SystemClockThreads, EndlessWaitEndsOnNotification) {
  // Both waits are run, since each has its own way to overflow: one adds a duration to now, the
  // other converts a wall-time deadline.
  for (const bool until : {false, true}) {
    SCOPED_TRACE(until ? "cond_wait_until" : "cond_wait_for");
    SystemClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable evaluated_cv;
    bool evaluated = false;
    bool flag = false;

    std::thread notifier([&] {
      std::unique_lock<std::mutex> lock(m);
      // If this thread gets the mutex first, evaluated is still false and the wait releases the
      // mutex for the waiter. Without this step the flag could be set before the waiter's first
      // check, and the test would pass without any blocking.
      evaluated_cv.wait(lock, [&] { return evaluated; });
      flag = true;
      // Unlocking first lets the woken waiter take the mutex at once.
      lock.unlock();
      clock.cond_notify_all(&cv);
    });

    std::unique_lock<std::mutex> lock(m);
    // Runs with m held, so evaluated and flag need no other protection.
    const std::function<bool()> pred = [&] {
      evaluated = true;
      evaluated_cv.notify_all();
      return flag;
    };
    const bool result = until ? clock.cond_wait_until(&cv, lock, kMax, pred)
                              : clock.cond_wait_for(&cv, lock, kMax, pred);
    // The notifier may still need m, as when the wait returned too early, so joining with the lock
    // held would deadlock.
    lock.unlock();
    notifier.join();
    EXPECT_TRUE(result);
  }
}

// --- fmtDuration ------------------------------------------------------------

TEST(FmtDuration, WritesTheLargestExactUnit) {
  using namespace std::chrono;
  struct Case {
    std::string got;
    const char* want;
  };
  // A positive value climbs to the largest unit that divides it without remainder:
  // 3'600'000'000'000 ns goes all the way to 1 h, but 1'500'000 ns stops at 1500 us because 1.5 ms
  // is not whole. Zero and negative values keep the unit they came in, so -60'000 ms is not
  // written as minutes. Hours are the last step: a day is "24 h".
  const Case cases[] = {
      {fmtDuration(nanoseconds(0)), "0 ns"},
      {fmtDuration(microseconds(0)), "0 us"},
      {fmtDuration(milliseconds(0)), "0 ms"},
      {fmtDuration(seconds(0)), "0 s"},
      {fmtDuration(minutes(0)), "0 min"},
      {fmtDuration(hours(0)), "0 h"},
      {fmtDuration(nanoseconds(999)), "999 ns"},
      {fmtDuration(nanoseconds(1000)), "1 us"},
      {fmtDuration(nanoseconds(1'500'000)), "1500 us"},
      {fmtDuration(nanoseconds(3'600'000'000'000)), "1 h"},
      {fmtDuration(nanoseconds(-2000)), "-2000 ns"},
      {fmtDuration(milliseconds(1500)), "1500 ms"},
      {fmtDuration(milliseconds(60'000)), "1 min"},
      {fmtDuration(milliseconds(-60'000)), "-60000 ms"},
      {fmtDuration(seconds(90)), "90 s"},
      {fmtDuration(seconds(120)), "2 min"},
      {fmtDuration(seconds(3600)), "1 h"},
      {fmtDuration(seconds(86'400)), "24 h"},
      {fmtDuration(minutes(90)), "90 min"},
      {fmtDuration(minutes(180)), "3 h"},
      {fmtDuration(hours(-3)), "-3 h"},
      {fmtDuration(microseconds(1)), "1 us"},
      {fmtDuration(microseconds(60'000'000)), "1 min"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// --- time points ------------------------------------------------------------

// Runs with a fixed time zone two hours east of UTC (a POSIX zone string, so
// no zone database is needed), restored afterwards.
class LocalTimeFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    if (had_tz_) old_tz_ = tz;
    // POSIX zone strings count west of UTC as positive, so -2 means two hours east.
    setenv("TZ", "XST-2", 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so the flag decides between restoring
    // and removing it.
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(LocalTimeFormat, WallTimeIsWrittenInLocalTime) {
  // 2023-11-14 22:13:20 UTC.
  const int64_t t = 1'700'000'000LL * 1'000'000'000;
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  // Fractions are cut, not rounded: 1'999'999 ns after the second gives .001, and 999'999'999 ns
  // gives .999 without carrying into the next second.
  const Case cases[] = {
      {"epoch", fmtTime(0), "70-01-01 02:00:00"},
      {"date and time", fmtTime(t), "23-11-15 00:13:20"},
      {"sub-second part dropped", fmtTime(t + 999'999'999), "23-11-15 00:13:20"},
      {"whole second", fmtTimeMs(t), "00:13:20.000"},
      {"5 ms after", fmtTimeMs(t + 5'000'000), "00:13:20.005"},
      {"ns truncated", fmtTimeMs(t + 1'999'999), "00:13:20.001"},
      {"last ms", fmtTimeMs(t + 999'999'999), "00:13:20.999"},
      {"time point",
       formatTimePoint(SystemTimePoint(std::chrono::microseconds(1'700'000'000'000'000))),
       "23-11-15 00:13:20"},
      {"time point ms",
       formatTimePointMs(SystemTimePoint(std::chrono::microseconds(1'700'000'000'042'999))),
       "00:13:20.042"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(LocalTimeFormat, CurrentTimeForLogsIsATimeOfDayWithMilliseconds) {
  // "HH:MM:SS.mmm"
  const std::string text = currentTimeForLogs();
  ASSERT_EQ(text.size(), 12u) << text;
  // Only the shape is checked, since the value depends on when the test runs.
  for (size_t i = 0; i < text.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2 || i == 5) {
      EXPECT_EQ(text[i], ':');
    } else if (i == 8) {
      EXPECT_EQ(text[i], '.');
    } else {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    }
  }
}

// --- ManualClock (test support that other tests build on) -------------------

using test::ManualClock;

TEST(ManualClock, TimeMovesOnlyWhenTold) {
  // The arguments are the starting wall time and monotonic time. Advance moves both, SetUTCnow the
  // wall time alone.
  ManualClock clock(5'000, 7);
  EXPECT_EQ(clock.UTCnow(), 5'000);
  EXPECT_EQ(clock.MonotonicTime(), 7);
  clock.Advance(10);
  EXPECT_EQ(clock.UTCnow(), 5'010);
  EXPECT_EQ(clock.MonotonicTime(), 17);
  clock.SetUTCnow(100);
  EXPECT_EQ(clock.UTCnow(), 100);
  EXPECT_EQ(clock.MonotonicTime(), 17);
  // Wall time stands at 100, so the sum would overflow; it clamps to kMax.
  clock.Advance(kMax);
  EXPECT_EQ(clock.UTCnow(), kMax);
}

TEST(ManualClock, WaitsThatNeedNoBlockingReturnAtOnce) {
  ManualClock clock(1000, 1000);
  std::mutex m;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_TRUE(clock.cond_wait_until(nullptr, lock, kMax, [] { return true; }));
  // A deadline equal to the current time counts as reached.
  EXPECT_FALSE(clock.cond_wait_until(nullptr, lock, 1000, [] { return false; }));
  EXPECT_FALSE(clock.cond_wait_for(nullptr, lock, 0, [] { return false; }));
  EXPECT_THROW(clock.cond_wait_for(nullptr, lock, 10, std::function<bool()>()),
               std::bad_function_call);
  // No call above, the throwing one included, may leave itself counted as a waiter.
  EXPECT_EQ(clock.Waiters(), 0u);
}

// A waiter on `clock` in its own thread; the test moves the time.
struct ManualWaiter {
  // With until set, when is an absolute wall-time deadline; otherwise it is a duration. The clock
  // is held by reference and must outlive the waiter, so the tests declare it first.
  ManualWaiter(ManualClock& clock, bool until, int64_t when)
      : thread([this, &clock, until, when] {
          std::unique_lock<std::mutex> lock(m);
          const std::function<bool()> pred = [this] { return flag; };
          result = until ? clock.cond_wait_until(&cv, lock, when, pred)
                         : clock.cond_wait_for(&cv, lock, when, pred);
          // Set after the wait has returned, so false tells the test that the waiter has not
          // finished.
          done = true;
        }) {}
  // A failed ASSERT leaves a test before its own join, and destroying a joinable std::thread would
  // terminate the process.
  ~ManualWaiter() {
    if (thread.joinable()) thread.join();
  }

  std::mutex m;
  std::condition_variable cv;
  bool flag = false;  // guarded by m
  std::atomic<bool> result{false};
  std::atomic<bool> done{false};
  // Must stay the last member: the thread starts during construction and uses the mutex, the
  // condition variable and the flags, which have to be initialised before it.
  std::thread thread;
};

TEST(ManualClockThreads, WaitUntilEndsWhenTheTimeReachesTheDeadline) {
  ManualClock clock(1000, 0);
  ManualWaiter waiter(clock, /*until=*/true, 1500);
  // The waiter must be registered before time moves, or the checks on the waiter count below would
  // race with its start.
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.EarliestDeadline(), 1500);

  // Brings the time to 1499, one nanosecond short of the deadline, where the wait must still hold.
  clock.Advance(499);
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_FALSE(waiter.done);

  clock.Advance(1);
  waiter.thread.join();
  EXPECT_FALSE(waiter.result);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ManualClockThreads, WaitForFollowsMonotonicTimeOnly) {
  ManualClock clock(1000, 0);
  ManualWaiter waiter(clock, /*until=*/false, 300);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.SetUTCnow(kMax);  // wall time plays no part in a wait for a duration
  EXPECT_EQ(clock.Waiters(), 1u);
  // Monotonic time goes from 0 to 300, exactly the duration asked for.
  clock.Advance(300);
  waiter.thread.join();
  EXPECT_FALSE(waiter.result);
}

TEST(ManualClockThreads, NotificationEndsTheWaitWhenThePredicateHolds) {
  ManualClock clock(0, 0);
  ManualWaiter waiter(clock, /*until=*/true, kMax);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  {
    // Setting the flag under the waiter's mutex keeps the change from falling between its
    // predicate check and its blocking, where the notification would be lost.
    std::lock_guard<std::mutex> lock(waiter.m);
    waiter.flag = true;
  }
  clock.cond_notify_all(&waiter.cv);
  waiter.thread.join();
  EXPECT_TRUE(waiter.result);
  EXPECT_EQ(clock.Notifications(), 1u);
  // Time has not moved, so the notification alone ended the wait.
  EXPECT_EQ(clock.UTCnow(), 0);
}

// Advance right after the waiter starts, without waiting for it to block:
// whichever way the race goes, the wait must end (no lost wake-up). The
// deadline is absolute, so it does not depend on when the waiter reads the
// clock.
TEST(ManualClockThreads, AdvanceNeverLosesAWakeUp) {
  // Repeated because thread timing decides which side comes first. If Advance wins, the waiter
  // finds time 1 at its deadline 1 and returns at once; otherwise Advance has to wake it.
  for (int i = 0; i < 300; ++i) {
    ManualClock clock(0, 0);
    ManualWaiter waiter(clock, /*until=*/true, 1);
    clock.Advance(1);
    waiter.thread.join();
    ASSERT_FALSE(waiter.result) << "iteration " << i;
  }
}

}  // namespace
}  // namespace halcyx
