#include "foundation/timed_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/worker_pool.h"
#include "support/foundation/manual_clock.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using Ctx = std::shared_ptr<Context>;
using std::chrono::milliseconds;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kHourNs = 3'600'000'000'000;
// A guard against a hung test; passing never depends on it.
constexpr auto kGuard = std::chrono::seconds(20);

// ScriptedClock is a ManualClock that records the monotonic deadline of
// every relative timed wait that does not end at once, and can be told to
// end the next waits early, the way a spurious wake-up or a coarse clock
// would.
class ScriptedClock : public test::ManualClock {
 public:
  bool cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                     const int64_t& duration_ns, const std::function<bool()>& pred) override {
    if (pred()) return true;
    bool early = false;
    {
      std::lock_guard<std::mutex> guard(script_mutex_);
      waits_.push_back(SaturatingAdd(MonotonicTime(), duration_ns));
      if (early_returns_ > 0) {
        --early_returns_;
        early = true;
      }
    }
    script_cv_.notify_all();
    if (early) return pred();
    return ManualClock::cond_wait_for(cv, lock, duration_ns, pred);
  }

  // EndNextWaitsEarly makes the next `n` waits return before their deadline.
  void EndNextWaitsEarly(int n) {
    std::lock_guard<std::mutex> guard(script_mutex_);
    early_returns_ = n;
  }

  // WaitForWaitAt blocks until `count` waits with `deadline_ns` have begun
  // and the last of them is blocked on the clock. A relative wait takes its
  // start from the clock only once it blocks, so the time must not move
  // before then.
  bool WaitForWaitAt(int64_t deadline_ns, size_t count = 1) {
    {
      std::unique_lock<std::mutex> guard(script_mutex_);
      const bool begun = script_cv_.wait_for(guard, kGuard, [&] {
        size_t n = 0;
        for (int64_t d : waits_) n += d == deadline_ns ? 1 : 0;
        return n >= count;
      });
      if (!begun) return false;
    }
    return WaitForWaiters(1, kGuard);
  }

  size_t WaitsAt(int64_t deadline_ns) {
    std::lock_guard<std::mutex> guard(script_mutex_);
    size_t n = 0;
    for (int64_t d : waits_) n += d == deadline_ns ? 1 : 0;
    return n;
  }

 private:
  std::mutex script_mutex_;
  std::condition_variable script_cv_;
  std::vector<int64_t> waits_;  // guarded by script_mutex_
  int early_returns_ = 0;       // guarded by script_mutex_
};

// RunLog records, in order, the tasks that ran on the pool.
class RunLog {
 public:
  void Add(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      names_.push_back(name);
    }
    cv_.notify_all();
  }
  bool WaitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return names_.size() >= n; });
  }
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> names_;  // guarded by mutex_
};

class TimedDispatchThreads : public ::testing::Test {
 protected:
  void SetUp() override { pool_.Start("dispatch-pool"); }
  void TearDown() override {
    dispatch_.reset();
    pool_.Stop();
  }

  ContextFunction record(const std::string& name) {
    return [this, name](const Ctx&) { runs_.Add(name); };
  }
  // drainPool returns once every task handed to the pool so far has run.
  void drainPool() {
    pool_.PushTask(nullptr, [](const Ctx&) {}).get();
  }

  test::ReportedErrors reported_;
  WorkerThread pool_{&NoopLogger::logger, reported_.Reporter(), SrcApp::kDefault, 1};
  ScriptedClock clock_;
  const int64_t start_ = clock_.MonotonicTime();
  std::unique_ptr<TimedDispatch> dispatch_ =
      std::make_unique<TimedDispatch>(pool_, &clock_, &NoopLogger::logger);
  RunLog runs_;
};

TEST_F(TimedDispatchThreads, IdentifiersCountUpFromZero) {
  for (uint64_t expected = 0; expected < 5; ++expected) {
    EXPECT_EQ(dispatch_->ScheduleTask(record("t"), milliseconds(60'000)), expected);
  }
}

TEST_F(TimedDispatchThreads, DueTasksRunOnThePoolWithoutWaiting) {
  struct Case {
    const char* name;
    milliseconds delay;
  };
  const Case cases[] = {{"zero", milliseconds(0)},
                        {"negative", milliseconds(-5)},
                        {"most negative", milliseconds::min()}};
  Ctx seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_->ScheduleTask(
        [&, name = c.name](const Ctx& ctx) {
          seen = ctx;
          runs_.Add(name);
        },
        c.delay);
    ASSERT_TRUE(runs_.WaitForCount(1 + (&c - cases)));
    EXPECT_EQ(seen, pool_.PoolContext());
  }
  EXPECT_EQ(clock_.MonotonicTime(), start_);
}

TEST_F(TimedDispatchThreads, FailingTaskIsReportedByThePool) {
  dispatch_->ScheduleTask([](const Ctx&) { throw std::runtime_error("late failure"); },
                          milliseconds(0));
  dispatch_->ScheduleTask(record("after"), milliseconds(0));
  ASSERT_TRUE(runs_.WaitForCount(1));
  drainPool();
  const auto errors = reported_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "error during workerLoop: late failure");
}

TEST_F(TimedDispatchThreads, ShorterDelayScheduledLaterRunsFirst) {
  dispatch_->ScheduleTask(record("long"), milliseconds(2000));
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 2000 * kMs));
  dispatch_->ScheduleTask(record("short"), milliseconds(500));
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 500 * kMs));
  clock_.AdvanceMs(500);
  ASSERT_TRUE(runs_.WaitForCount(1));
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 2000 * kMs, 2));
  EXPECT_EQ(runs_.Names(), std::vector<std::string>{"short"});
  clock_.AdvanceMs(1500);
  ASSERT_TRUE(runs_.WaitForCount(2));
  EXPECT_EQ(runs_.Names(), (std::vector<std::string>{"short", "long"}));
}

TEST_F(TimedDispatchThreads, CancelledTaskIsDroppedAtItsDeadline) {
  const uint64_t dropped = dispatch_->ScheduleTask(record("dropped"), milliseconds(1000));
  dispatch_->ScheduleTask(record("kept"), milliseconds(2000));
  dispatch_->CancelTask(dropped);
  dispatch_->CancelTask(dropped);
  // Unknown identifiers change nothing and are not remembered.
  dispatch_->CancelTask(1000);
  EXPECT_EQ(dispatch_->CancelledCount(), 1u);
  // The dispatcher still wakes at the cancelled task's deadline, then goes on
  // to the next one without having handed anything over.
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 1000 * kMs));
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 2000 * kMs));
  drainPool();
  EXPECT_TRUE(runs_.Names().empty());
  EXPECT_EQ(dispatch_->CancelledCount(), 0u);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(runs_.WaitForCount(1));
  EXPECT_EQ(runs_.Names(), std::vector<std::string>{"kept"});
}

// An identifier whose task has been handed over will never come due again:
// remembering its cancellation would keep an entry for ever.
TEST_F(TimedDispatchThreads, CancellingAHandedOverTaskChangesNothingAndIsForgotten) {
  const uint64_t id = dispatch_->ScheduleTask(record("ran"), milliseconds(0));
  ASSERT_TRUE(runs_.WaitForCount(1));
  dispatch_->CancelTask(id);
  EXPECT_EQ(dispatch_->CancelledCount(), 0u);
  dispatch_->ScheduleTask(record("next"), milliseconds(0));
  ASSERT_TRUE(runs_.WaitForCount(2));
  EXPECT_EQ(runs_.Names(), (std::vector<std::string>{"ran", "next"}));
}

// Equal deadlines have no tie-break: they leave in the order the heap's
// sift-down gives, which for four equal tasks is 0, 1, 3, 2.
TEST_F(TimedDispatchThreads, EqualDeadlinesAllRunAtThatDeadlineInHeapOrder) {
  for (const char* name : {"t0", "t1", "t2", "t3"}) {
    dispatch_->ScheduleTask(record(name), milliseconds(1000));
  }
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 1000 * kMs));
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(runs_.WaitForCount(4));
  EXPECT_EQ(runs_.Names(), (std::vector<std::string>{"t0", "t1", "t3", "t2"}));
}

// A wait can end before its deadline; the dispatcher must then wait again
// instead of taking the top task for due.
TEST_F(TimedDispatchThreads, WaitEndingEarlyDoesNotRunATaskEarly) {
  clock_.EndNextWaitsEarly(3);
  dispatch_->ScheduleTask(record("on time"), milliseconds(1000));
  // Three waits ended early, the fourth is the one that blocks.
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 1000 * kMs, 4));
  drainPool();
  EXPECT_TRUE(runs_.Names().empty());
  clock_.AdvanceMs(999);
  drainPool();
  EXPECT_TRUE(runs_.Names().empty());
  clock_.AdvanceMs(1);
  ASSERT_TRUE(runs_.WaitForCount(1));
}

// The wall clock may be stepped (by hand, by time sync) while a task waits:
// a step forward must not run it early, a step back must not hold it back.
TEST_F(TimedDispatchThreads, WallClockStepNeitherRunsNorDelaysATask) {
  dispatch_->ScheduleTask(record("on time"), milliseconds(1000));
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 1000 * kMs));
  clock_.SetUTCnow(clock_.UTCnow() + 24 * kHourNs);
  // A task due at once passes through the dispatcher after the step: had
  // the step made the first one due, that one would reach the pool first.
  dispatch_->ScheduleTask(record("marker"), milliseconds(0));
  ASSERT_TRUE(runs_.WaitForCount(1));
  EXPECT_EQ(runs_.Names(), std::vector<std::string>{"marker"});
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 1000 * kMs, 2));
  clock_.SetUTCnow(clock_.UTCnow() - 48 * kHourNs);
  clock_.AdvanceMs(1000);
  ASSERT_TRUE(runs_.WaitForCount(2));
  EXPECT_EQ(runs_.Names(), (std::vector<std::string>{"marker", "on time"}));
}

TEST_F(TimedDispatchThreads, IdleDispatcherWakesOnceAnHour) {
  dispatch_->ScheduleTask(record("only"), milliseconds(0));
  ASSERT_TRUE(runs_.WaitForCount(1));
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + kHourNs));
  clock_.Advance(kHourNs);
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 2 * kHourNs));
}

// A huge delay saturates to the latest deadline instead of wrapping into the
// past and running the task at once.
TEST_F(TimedDispatchThreads, HugeDelaySaturatesToTheLatestDeadline) {
  dispatch_->ScheduleTask(record("never"), milliseconds::max());
  ASSERT_TRUE(clock_.WaitForWaitAt(std::numeric_limits<int64_t>::max()));
  drainPool();
  EXPECT_TRUE(runs_.Names().empty());
}

TEST_F(TimedDispatchThreads, TaskMayScheduleOnItsOwnDispatcher) {
  dispatch_->ScheduleTask(
      [this](const Ctx&) {
        runs_.Add("outer");
        dispatch_->ScheduleTask(record("inner"), milliseconds(0));
      },
      milliseconds(0));
  ASSERT_TRUE(runs_.WaitForCount(2));
  EXPECT_EQ(runs_.Names(), (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(TimedDispatchThreads, SetClockMovesTheDispatcherToTheNewClock) {
  ScriptedClock other;
  dispatch_->ScheduleTask(record("task"), milliseconds(1000));
  const int64_t deadline = start_ + 1000 * kMs;
  ASSERT_TRUE(clock_.WaitForWaitAt(deadline));
  dispatch_->SetClock(&other);
  // The deadline was taken on the old clock; the wait now runs on the new.
  ASSERT_TRUE(other.WaitForWaitAt(deadline));
  EXPECT_EQ(clock_.Waiters(), 0u);
  // New deadlines are taken on the new clock.
  dispatch_->ScheduleTask(record("later"), milliseconds(1000));
  other.AdvanceMs(1000);
  ASSERT_TRUE(runs_.WaitForCount(2));
  // The dispatcher leaves `other` before it goes.
  dispatch_->Shutdown();
}

// SetClock from one thread while the dispatcher and ScheduleTask read the
// clock on others: ThreadSanitizer reports an unguarded store.
TEST_F(TimedDispatchThreads, SetClockRacingTheDispatcherIsSafe) {
  ScriptedClock other;
  constexpr int kTasks = 200;
  std::thread switcher([&] {
    for (int i = 0; i < kTasks; ++i) dispatch_->SetClock(i % 2 == 0 ? &other : &clock_);
  });
  for (int i = 0; i < kTasks; ++i) dispatch_->ScheduleTask(record("t"), milliseconds(0));
  switcher.join();
  ASSERT_TRUE(runs_.WaitForCount(kTasks));
  dispatch_->SetClock(&clock_);
  dispatch_->Shutdown();
}

TEST_F(TimedDispatchThreads, ShutdownIsDoneOnceAndStopsDispatching) {
  dispatch_->ScheduleTask(record("pending"), milliseconds(1000));
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 1000 * kMs));
  dispatch_->Shutdown();
  dispatch_->Shutdown();
  EXPECT_EQ(clock_.Waiters(), 0u);
  // Still accepted and numbered, never run.
  EXPECT_EQ(dispatch_->ScheduleTask(record("after"), milliseconds(0)), 1u);
  clock_.AdvanceMs(1000);
  drainPool();
  EXPECT_TRUE(runs_.Names().empty());
}

TEST_F(TimedDispatchThreads, ShutdownBeforeAnyScheduleStartsNoThread) {
  dispatch_->Shutdown();
  EXPECT_EQ(dispatch_->ScheduleTask(record("never"), milliseconds(0)), 0u);
  drainPool();
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_TRUE(runs_.Names().empty());
}

// An owner that forgets Shutdown must not take the process down with a
// running std::thread; pending tasks are dropped.
TEST_F(TimedDispatchThreads, DestroyingWithoutShutdownStopsTheDispatcher) {
  dispatch_->ScheduleTask(record("dropped"), milliseconds(1000));
  ASSERT_TRUE(clock_.WaitForWaitAt(start_ + 1000 * kMs));
  dispatch_.reset();
  clock_.AdvanceMs(1000);
  drainPool();
  EXPECT_TRUE(runs_.Names().empty());
}

}  // namespace
}  // namespace halcyx
