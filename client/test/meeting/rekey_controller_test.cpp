// The rekey controller on a manual clock: when its worker rekeys, how it
// backs off from failing rekeys, and how Shutdown ends it. The rekeyer is a
// script of outcomes that can hold a rekey until the test lets it go.

#include "meeting/rekey_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/global_context.h"
#include "foundation/errors.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;
const std::chrono::seconds kGuard{10};  // a guard against a hung test only

// ScriptedRekeyer answers each Rekey with the next outcome of its script;
// past the script it fails, or holds the rekey until Release when asked
// to. An outcome of kSucceedAndForce asks for the next rekey at once, as a
// meeting that wants another one would.
class ScriptedRekeyer : public IRekeyer {
 public:
  enum Outcome { kFail, kSucceed, kSucceedAndForce };

  void Script(std::vector<Outcome> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(outcomes);
  }
  // HoldFrom makes rekey number `n` (from 1) and later ones wait for
  // Release, then fail.
  void HoldFrom(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_from_ = n;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
  }
  void SetController(RekeyController* controller) { controller_ = controller; }

  // WaitForRekeys waits until `n` rekeys have begun.
  bool WaitForRekeys(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return rekeys_ >= n; });
  }
  int Rekeys() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rekeys_;
  }
  std::vector<ErrorDesc> Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }

  void Rekey(const std::shared_ptr<Context>& ctx) override {
    Outcome outcome = kFail;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      const int n = ++rekeys_;
      cv_.notify_all();
      if (hold_from_ > 0 && n >= hold_from_) {
        cv_.wait(lock, [&] { return released_; });
      } else if (static_cast<size_t>(n) <= script_.size()) {
        outcome = script_[n - 1];
      }
    }
    if (outcome == kFail) throw std::runtime_error("rekey failed");
    if (outcome == kSucceedAndForce) controller_->ForceRekey(ctx);
  }
  void OnHalcyxError(const std::shared_ptr<Context>& /*ctx*/, const ErrorDesc& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(error);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> script_;     // guarded by mutex_
  int hold_from_ = 0;               // guarded by mutex_
  bool released_ = false;           // guarded by mutex_
  int rekeys_ = 0;                  // guarded by mutex_
  std::vector<ErrorDesc> reports_;  // guarded by mutex_
  RekeyController* controller_ = nullptr;
};

class RekeyControllerThreadsTest : public ::testing::Test {
 protected:
  RekeyControllerThreadsTest() {
    gctx_.setClock(&clock_);
    rekeyer_.SetController(&controller_);
  }
  ~RekeyControllerThreadsTest() override {
    rekeyer_.Release();
    controller_.Shutdown(ctx_);
  }

  // LastWaitOfWorker is the length of the worker's latest timed wait, once
  // it is blocked in it.
  int64_t LastWaitOfWorker() {
    EXPECT_TRUE(clock_.WaitForWaiterOn("rekey_worker"));
    const auto waits = clock_.TimedWaitsOn("rekey_worker");
    return waits.empty() ? -1 : waits.back();
  }

  // FirstRekey starts the worker and has it rekey once, at once; false
  // when that rekey does not begin.
  bool FirstRekey() {
    controller_.Setup(ctx_);
    controller_.ForceRekey(ctx_);
    return rekeyer_.WaitForRekeys(1);
  }

  // ShutdownWhileHeld calls Shutdown on another thread while a rekey is
  // held, lets the rekey go once Shutdown has marked the controller, and
  // returns once Shutdown has returned.
  void ShutdownWhileHeld() {
    const uint64_t before = clock_.Notifications();
    std::thread stopper([&] { controller_.Shutdown(ctx_); });
    // Shutdown's wake-up is the only notification while the rekey is held.
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    while (clock_.Notifications() == before && std::chrono::steady_clock::now() < guard) {
      std::this_thread::yield();
    }
    rekeyer_.Release();
    stopper.join();
  }

  test::ManualClock clock_;
  GlobalContext gctx_;
  ScriptedRekeyer rekeyer_;
  RekeyController controller_{&gctx_, &rekeyer_};
  const std::shared_ptr<Context> ctx_ =
      Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
};

TEST_F(RekeyControllerThreadsTest, TheFirstNewcomerRekeysAtOnce) {
  rekeyer_.Script({ScriptedRekeyer::kSucceed});
  EXPECT_TRUE(controller_.ScheduleRekeyForJoin());
  controller_.Setup(ctx_);
  EXPECT_TRUE(rekeyer_.WaitForRekeys(1));
}

TEST_F(RekeyControllerThreadsTest, TwoForcedRekeysBeforeTheWorkerWakesGiveOne) {
  rekeyer_.Script({ScriptedRekeyer::kSucceed, ScriptedRekeyer::kSucceed});
  controller_.ForceRekey(ctx_);
  controller_.ForceRekey(ctx_);
  controller_.Setup(ctx_);
  ASSERT_TRUE(rekeyer_.WaitForRekeys(1));
  // A second pending rekey would run before the worker's wait for this
  // departure's deadline.
  controller_.ScheduleRekeyForLeave();
  EXPECT_EQ(LastWaitOfWorker(), 10 * kS);
  EXPECT_EQ(rekeyer_.Rekeys(), 1);
}

TEST_F(RekeyControllerThreadsTest, DeparturesShareTheRekeyTenSecondsAfterTheLast) {
  rekeyer_.Script(
      {ScriptedRekeyer::kSucceed, ScriptedRekeyer::kSucceed, ScriptedRekeyer::kSucceed});
  ASSERT_TRUE(FirstRekey());

  clock_.Advance(3 * kS);
  controller_.ScheduleRekeyForLeave();
  EXPECT_EQ(LastWaitOfWorker(), 7 * kS);
  clock_.Advance(2 * kS);
  controller_.ScheduleRekeyForLeave();  // does not move the deadline
  clock_.Advance(4 * kS);
  EXPECT_EQ(rekeyer_.Rekeys(), 1);
  clock_.Advance(1 * kS);
  ASSERT_TRUE(rekeyer_.WaitForRekeys(2));

  // A forced rekey brings a departure's deadline forward to now.
  clock_.Advance(1 * kS);
  controller_.ScheduleRekeyForLeave();
  EXPECT_EQ(LastWaitOfWorker(), 9 * kS);
  controller_.ForceRekey(ctx_);
  EXPECT_TRUE(rekeyer_.WaitForRekeys(3));
}

TEST_F(RekeyControllerThreadsTest, NewcomersRekeyOnlyOnceTheTimeoutHasPassed) {
  rekeyer_.Script({ScriptedRekeyer::kSucceed, ScriptedRekeyer::kSucceed});
  ASSERT_TRUE(FirstRekey());
  clock_.Advance(3 * kS);
  controller_.ScheduleRekeyForLeave();
  ASSERT_EQ(LastWaitOfWorker(), 7 * kS);

  clock_.Advance(2 * kS);  // 5 s after the rekey
  EXPECT_FALSE(controller_.ScheduleRekeyForJoin());
  // The departure's deadline is still the one the worker waits for.
  clock_.Advance(5 * kS - 1);
  EXPECT_EQ(rekeyer_.Rekeys(), 1);
  clock_.Advance(1);
  ASSERT_TRUE(rekeyer_.WaitForRekeys(2));

  clock_.Advance(10 * kS);  // 10 s after the second rekey
  EXPECT_TRUE(controller_.ScheduleRekeyForJoin());
  EXPECT_TRUE(rekeyer_.WaitForRekeys(3));
}

TEST_F(RekeyControllerThreadsTest, TheWallClockDoesNotMoveADeadline) {
  rekeyer_.Script({ScriptedRekeyer::kSucceed, ScriptedRekeyer::kSucceed});
  ASSERT_TRUE(FirstRekey());
  controller_.ScheduleRekeyForLeave();
  ASSERT_EQ(LastWaitOfWorker(), 10 * kS);
  clock_.SetUTCnow(clock_.UTCnow() + 3600 * kS);
  EXPECT_FALSE(controller_.ScheduleRekeyForJoin());
  clock_.SetUTCnow(clock_.UTCnow() - 7200 * kS);
  clock_.Advance(10 * kS - 1);
  EXPECT_EQ(rekeyer_.Rekeys(), 1);
  clock_.Advance(1);
  EXPECT_TRUE(rekeyer_.WaitForRekeys(2));
}

TEST_F(RekeyControllerThreadsTest, FailingRekeysBackOffAndAreReportedOnceInARun) {
  using R = ScriptedRekeyer;
  const R::Outcome F = R::kFail, S = R::kSucceedAndForce;
  struct Case {
    const char* name;
    std::vector<R::Outcome> script;  // then held
    std::vector<int64_t> pauses_ms;
    size_t reports;
  };
  const std::vector<Case> cases = {
      {"always failing",
       {F, F, F, F, F, F, F, F, F, F, F},
       {300, 600, 1200, 2400, 4800, 9600, 10000, 10000, 10000, 10000, 10000},
       1},
      {"a success resets the pause and the count",
       {F, F, F, F, S, F, F, F, F},
       {300, 600, 1200, 2400, 300, 600, 1200, 2400},
       0},
      {"a second run of five is reported again",
       {F, F, F, F, F, S, F, F, F, F, F},
       {300, 600, 1200, 2400, 4800, 300, 600, 1200, 2400, 4800},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ManualClock clock;
    clock.SetAutoAdvance(true);
    GlobalContext gctx;
    gctx.setClock(&clock);
    ScriptedRekeyer rekeyer;
    RekeyController controller(&gctx, &rekeyer);
    rekeyer.SetController(&controller);
    rekeyer.Script(c.script);
    const int held = static_cast<int>(c.script.size()) + 1;
    rekeyer.HoldFrom(held);

    controller.Setup(ctx_);
    controller.ForceRekey(ctx_);
    ASSERT_TRUE(rekeyer.WaitForRekeys(held));
    std::vector<int64_t> pauses;
    for (const int64_t ns : clock.TimedWaitsOn("rekey_worker")) pauses.push_back(ns / kMs);
    EXPECT_EQ(pauses, c.pauses_ms);
    const auto reports = rekeyer.Reports();
    ASSERT_EQ(reports.size(), c.reports);
    for (const auto& report : reports) {
      EXPECT_EQ(report.code, 1);
      EXPECT_EQ(report.message, "meeting rekey failed 5 times in a row; retrying with back-off");
    }
    rekeyer.Release();
    controller.Shutdown(ctx_);
  }
}

TEST_F(RekeyControllerThreadsTest, ShutdownDuringARekeyEndsTheWorkerAfterIt) {
  rekeyer_.HoldFrom(1);
  ASSERT_TRUE(FirstRekey());
  controller_.ForceRekey(ctx_);  // due, but never served
  // The held rekey fails once let go; its back-off pause must not hold
  // Shutdown up, though the clock does not move.
  const int64_t monotonic = clock_.MonotonicTime();
  ShutdownWhileHeld();
  EXPECT_EQ(rekeyer_.Rekeys(), 1);
  EXPECT_EQ(clock_.MonotonicTime(), monotonic);
  // A second Shutdown and a later Setup do nothing.
  controller_.Shutdown(ctx_);
  controller_.Setup(ctx_);
  controller_.ForceRekey(ctx_);
  EXPECT_EQ(rekeyer_.Rekeys(), 1);
}

TEST_F(RekeyControllerThreadsTest, ShutdownCutsABackOffPauseShort) {
  ASSERT_TRUE(FirstRekey());
  EXPECT_EQ(LastWaitOfWorker(), 300 * kMs);
  controller_.Shutdown(ctx_);
  EXPECT_EQ(rekeyer_.Rekeys(), 1);
}

TEST_F(RekeyControllerThreadsTest, ShutdownBeforeSetupLeavesTheControllerUsable) {
  rekeyer_.Script({ScriptedRekeyer::kSucceed});
  controller_.Shutdown(ctx_);  // not started: nothing to stop, and no mark
  controller_.ForceRekey(ctx_);
  controller_.Setup(ctx_);
  EXPECT_TRUE(rekeyer_.WaitForRekeys(1));
}

}  // namespace
}  // namespace halcyx
