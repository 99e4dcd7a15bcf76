// A clock for tests whose time moves only when the test says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"

namespace halcyx {
namespace test {

// ManualClock is an IClock whose wall time and monotonic time stand still
// until the test calls Advance or SetUTCnow. Its timed waits end when the
// predicate holds after a notification, or when the test moves the time to
// or past the wait's deadline; real time plays no part, so tests that use it
// never depend on the speed of the machine.
//
// Wake-ups from Advance are never lost: a waiter checks the time and blocks
// while holding its own mutex, and Advance takes that mutex before it
// notifies. Lock order: a waiter's mutex before the clock's internal mutex;
// Advance never holds both.
//
// Do not move the time from inside a predicate or while holding a waiter's
// mutex, and destroy the clock only after every wait on it has returned.
class ManualClock : public IClock {
 public:
  // The clock starts at `utc_ns` wall time and `monotonic_ns` monotonic time.
  explicit ManualClock(int64_t utc_ns = 1'600'000'000'000'000'000,
                       int64_t monotonic_ns = 1'000'000'000);
  ~ManualClock() override;

  int64_t UTCnow() const override;
  int64_t MonotonicTime() const override;
  // Deadline = monotonic time + duration (saturating).
  bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                     const int64_t& duration_ns, const std::function<bool()>& pred) override;
  // Deadline on the wall time of this clock.
  bool cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                       const int64_t& deadline_ns, const std::function<bool()>& pred) override;
  void cond_notify_one(std::condition_variable* cv) override;
  void cond_notify_all(std::condition_variable* cv) override;

  // Advance moves wall and monotonic time forward by `ns` (saturating) and
  // wakes every waiter whose deadline has come.
  void Advance(int64_t ns);
  void AdvanceMs(int64_t ms) { Advance(MillisToNanos(ms)); }
  // SetUTCnow sets the wall time (forward or backward); monotonic time does
  // not move. Wakes the wall-time waiters whose deadline has come.
  void SetUTCnow(int64_t utc_ns);

  // WaitForWaiters blocks the calling thread until at least `n` threads are
  // blocked in a timed wait of this clock whose deadline has not come, or
  // until `real_timeout` passes (a guard against a hung test, not a means to
  // pass). Returns whether the count was reached. A waiter this clock has
  // notified counts again only once it has found its predicate false and
  // waits anew: until then it may read the time and wait for what it read,
  // so a step of the time meanwhile would lengthen its next wait.
  bool WaitForWaiters(size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  // WaitForWaiterOn is WaitForWaiters(1) counting only the threads named
  // `thread_name`, so that other threads waiting on the clock do not stand
  // in for the one a test follows.
  bool WaitForWaiterOn(const std::string& thread_name,
                       std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  // Waiters returns the number of threads blocked in a timed wait.
  size_t Waiters() const;
  // EarliestDeadline returns the earliest wall-time deadline of the blocked
  // cond_wait_until waiters, or INT64_MAX when there is none.
  int64_t EarliestDeadline() const;
  // Notifications returns how many cond_notify_one/cond_notify_all calls the
  // clock has seen.
  uint64_t Notifications() const;

  // SetAutoAdvance, while on, lets a timed wait that would block move the
  // clock to its deadline at once (waking the other waiters that fall due)
  // and return as a wait that ran out does: a chain of back-off waits runs
  // through without a test thread moving the time.
  void SetAutoAdvance(bool on);
  // TimedWaits returns the length in nanoseconds of every timed wait that
  // found its predicate false and its deadline ahead, in the order they
  // began.
  std::vector<int64_t> TimedWaits() const;
  // TimedWaitsOn is TimedWaits of the threads named `thread_name` only, and
  // TimedWaitsOfThisThread that of the calling thread: a test that counts
  // one thread's waits is not disturbed by the others that share the clock.
  std::vector<int64_t> TimedWaitsOn(const std::string& thread_name) const;
  std::vector<int64_t> TimedWaitsOfThisThread() const;

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
    bool monotonic;  // deadline on the monotonic time (cond_wait_for)
    int64_t deadline;
    int in_flight = 0;  // Advance calls about to lock `mutex`; guarded by mutex_
    std::string thread_name;  // of the waiting thread
    bool notified = false;    // woken through this clock, not yet waiting again
  };

  bool waitUntil(std::condition_variable* cv, std::unique_lock<std::mutex>& lock, bool monotonic,
                 int64_t deadline, const std::function<bool()>& pred,
                 bool relative = false);
  bool reachedLocked(const Waiter& w) const;
  // blockedLocked: waiting, neither due nor notified.
  bool blockedLocked(const Waiter& w) const;
  void wakeDue();

  mutable std::mutex mutex_;
  std::condition_variable changed_;   // waiters come and go, in-flight counts drop
  int64_t utc_ns_;                    // guarded by mutex_
  int64_t monotonic_ns_;              // guarded by mutex_
  std::list<Waiter> waiters_;         // guarded by mutex_
  uint64_t notifications_ = 0;        // guarded by mutex_
  bool auto_advance_ = false;         // guarded by mutex_
  // One timed wait: which thread began it and for how long.
  struct TimedWait {
    std::thread::id thread;
    std::string thread_name;
    int64_t length = 0;
  };
  std::vector<TimedWait> timed_waits_;  // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
