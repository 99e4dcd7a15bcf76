#include "foundation/pipeliner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async_value.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/errors.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using Ctx = std::shared_ptr<Context>;
using std::chrono::milliseconds;

// A guard against a hung test; passing never depends on it.
constexpr auto kGuard = std::chrono::seconds(20);

Ctx parentCtx() { return Context::NewWorkerThreadContext(SrcApp::kDefault); }

// waitForCancel blocks until `ctx` is cancelled, the way a long look-up would.
void waitForCancel(const Ctx& ctx) {
  AsyncValue<Empty> never(g_systemClock);
  try {
    never.waitForResolveAndGetWithTimeout(ctx);
  } catch (const ContextCanceledException&) {
  }
}

// Gate is a one-shot latch that jobs wait on.
class Gate {
 public:
  void Open() { promise_.set_value(); }
  void Wait() const { future_.wait_for(kGuard); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

// waitError runs `wait` and returns the what() of what it throws ("" when
// it returns).
std::string waitError(const std::function<void()>& wait) {
  try {
    wait();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

const std::string kCanceled = ContextCanceledException().what();

TEST(PipelinerThreads, WaitWithoutJobs) {
  struct Case {
    const char* name;
    bool cancelled;
    std::string error;
  };
  const Case cases[] = {{"parent live", false, ""}, {"parent cancelled", true, kCanceled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = parentCtx();
    if (c.cancelled) parent->Cancel();
    Pipeliner p(parent, 2);
    EXPECT_EQ(waitError([&] { p.Wait(); }), c.error);
    EXPECT_EQ(waitError([&] { p.WaitFor(milliseconds(0)); }), c.error);
    // A cancelled parent blocks jobs for good; a live one does not.
    bool ran = false;
    p.Run([&](const Ctx&) { ran = true; });
    EXPECT_EQ(waitError([&] { p.Wait(); }), c.error);
    EXPECT_EQ(ran, !c.cancelled);
    EXPECT_EQ(parent->IsCanceled(), c.cancelled);
  }
}

TEST(PipelinerThreads, WidthLimitsTheJobsRunningAtOnce) {
  constexpr int kJobs = 6;
  auto parent = parentCtx();
  Pipeliner p(parent, 2);
  std::mutex m;
  std::condition_variable cv;
  int active = 0;
  int most_active = 0;
  int started = 0;
  int tokens = 0;
  std::thread runner([&] {
    for (int i = 0; i < kJobs; ++i) {
      p.Run([&](const Ctx&) {
        std::unique_lock<std::mutex> lock(m);
        ++started;
        ++active;
        most_active = std::max(most_active, active);
        cv.notify_all();
        cv.wait_for(lock, kGuard, [&] { return tokens > 0; });
        --tokens;
        --active;
      });
    }
  });
  // Let one job end at a time, each time once the width is filled again.
  for (int released = 0; released < kJobs; ++released) {
    std::unique_lock<std::mutex> lock(m);
    const int expect_started = std::min(kJobs, released + 2);
    ASSERT_TRUE(cv.wait_for(lock, kGuard, [&] { return started == expect_started; }));
    EXPECT_LE(active, 2);
    ++tokens;
    cv.notify_all();
  }
  runner.join();
  p.Wait();
  EXPECT_EQ(started, kJobs);
  EXPECT_EQ(most_active, 2);
}

// With no width Run can only wait; the parent's cancellation releases it
// without starting anything.
TEST(PipelinerThreads, ZeroWidthRunBlocksUntilTheParentIsCancelled) {
  auto parent = parentCtx();
  Pipeliner p(parent, 0);
  std::atomic<bool> ran{false};
  auto run = std::async(std::launch::async, [&] { p.Run([&](const Ctx&) { ran = true; }); });
  EXPECT_EQ(run.wait_for(milliseconds(0)), std::future_status::timeout);
  parent->Cancel();
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  run.get();
  EXPECT_FALSE(ran);
  EXPECT_EQ(waitError([&] { p.Wait(); }), kCanceled);
}

TEST(PipelinerThreads, FirstFailureWinsAndRunningJobsAreCancelled) {
  auto parent = parentCtx();
  Pipeliner p(parent, 2);
  Gate fail_now;
  std::atomic<bool> second_cancelled{false};
  p.Run([&](const Ctx&) {
    fail_now.Wait();
    throw std::runtime_error("first");
  });
  p.Run([&](const Ctx& ctx) {
    // Cancelled only by the wait, after the first failure is recorded; its
    // own failure is then dropped.
    waitForCancel(ctx);
    second_cancelled = ctx->IsCanceled();
    throw std::runtime_error("second");
  });
  // A Run waiting for width after the failure starts nothing.
  std::atomic<bool> third_ran{false};
  auto third =
      std::async(std::launch::async, [&] { p.Run([&](const Ctx&) { third_ran = true; }); });
  fail_now.Open();
  ASSERT_EQ(third.wait_for(kGuard), std::future_status::ready);
  third.get();
  EXPECT_EQ(waitError([&] { p.Wait(); }), "first");
  EXPECT_TRUE(second_cancelled);
  EXPECT_FALSE(third_ran);
  EXPECT_FALSE(parent->IsCanceled());

  // The failed wait emptied the Pipeliner: a new batch runs and succeeds.
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) p.Run([&](const Ctx&) { ++ran; });
  EXPECT_EQ(waitError([&] { p.Wait(); }), "");
  EXPECT_EQ(ran, 3);
}

TEST(PipelinerThreads, EmptyJobFunctionCountsAsAFailure) {
  Pipeliner p(parentCtx(), 1);
  p.Run(ContextFunction());
  EXPECT_EQ(waitError([&] { p.Wait(); }), std::bad_function_call().what());
}

TEST(PipelinerThreads, EachJobGetsItsOwnCloneOfTheParent) {
  auto parent = parentCtx();
  parent->SetBoolValue("flag", true);
  Pipeliner p(parent, 2);
  std::mutex m;
  std::vector<Ctx> seen;
  for (int i = 0; i < 2; ++i) {
    p.Run([&](const Ctx& ctx) {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(ctx);
    });
  }
  p.Wait();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], seen[1]);
  for (const Ctx& ctx : seen) {
    EXPECT_NE(ctx, parent);
    EXPECT_EQ(ctx->LogTrace(), parent->LogTrace());
    EXPECT_EQ(ctx->GetBoolValue("flag"), std::optional<bool>(true));
    EXPECT_TRUE(ctx->IsWorkerThread());
  }
  seen[0]->Cancel();
  EXPECT_FALSE(parent->IsCanceled());
  EXPECT_FALSE(seen[1]->IsCanceled());
}

// The time-out cancels the caller's own context on purpose: a caller that
// must not be cancelled hands the Pipeliner a child context.
TEST(PipelinerThreads, WaitForTimeoutCancelsTheParent) {
  auto parent = parentCtx();
  Pipeliner p(parent, 1);
  std::atomic<bool> job_cancelled{false};
  p.Run([&](const Ctx& ctx) {
    waitForCancel(ctx);
    job_cancelled = ctx->IsCanceled();
  });
  EXPECT_EQ(waitError([&] { p.WaitFor(milliseconds(0)); }), kCanceled);
  EXPECT_TRUE(parent->IsCanceled());
  EXPECT_TRUE(job_cancelled);
  // For good.
  bool ran = false;
  p.Run([&](const Ctx&) { ran = true; });
  EXPECT_EQ(waitError([&] { p.Wait(); }), kCanceled);
  EXPECT_FALSE(ran);
}

// A huge time-out saturates instead of wrapping into the past, which would
// cancel the parent at once.
TEST(PipelinerThreads, HugeTimeoutWaitsForTheJobs) {
  auto parent = parentCtx();
  Pipeliner p(parent, 1);
  Gate release;
  std::atomic<bool> done{false};
  p.Run([&](const Ctx&) {
    release.Wait();
    done = true;
  });
  std::thread opener([&] { release.Open(); });
  EXPECT_EQ(waitError([&] { p.WaitFor(milliseconds::max()); }), "");
  opener.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(parent->IsCanceled());
}

TEST(PipelinerThreads, RunWhileAWaitJoinsTheJobsIsRefused) {
  auto parent = parentCtx();
  Pipeliner p(parent, 2);
  Gate fail_now;
  Gate finish;
  std::promise<void> second_cancelled;
  p.Run([&](const Ctx&) {
    fail_now.Wait();
    throw std::runtime_error("failed");
  });
  p.Run([&](const Ctx& ctx) {
    waitForCancel(ctx);
    second_cancelled.set_value();
    finish.Wait();
  });
  auto wait = std::async(std::launch::async, [&] { return waitError([&] { p.Wait(); }); });
  fail_now.Open();
  // The wait cancels the jobs only after it has begun joining them.
  second_cancelled.get_future().wait();
  try {
    p.Run([](const Ctx&) {});
    ADD_FAILURE() << "Run accepted during the wait";
  } catch (const Pipeliner::WaitingException& e) {
    EXPECT_STREQ(e.what(), "Pipeliner job Run while in Wait");
  }
  finish.Open();
  ASSERT_EQ(wait.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(wait.get(), "failed");
}

TEST(PipelinerThreads, DestructionFinishesTheBatch) {
  struct Case {
    const char* name;
    bool waited;
    bool parent_cancelled;
  };
  const Case cases[] = {{"jobs ended", true, false}, {"job still running", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = parentCtx();
    std::atomic<bool> job_ended{false};
    {
      Pipeliner p(parent, 1);
      p.Run([&](const Ctx& ctx) {
        if (!c.waited) waitForCancel(ctx);
        job_ended = true;
      });
      if (c.waited) p.Wait();
    }
    EXPECT_TRUE(job_ended);
    EXPECT_EQ(parent->IsCanceled(), c.parent_cancelled);
  }
}

// The parent's canceller notifies the Pipeliner's condition variable without
// the Pipeliner's mutex; a cancellation landing just before a wait blocks
// must still end it, or Wait waits for jobs that only stop when cancelled.
TEST(PipelinerThreads, ParentCancelRacingAWaitAlwaysEndsIt) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto parent = parentCtx();
    Pipeliner p(parent, 1);
    p.Run([](const Ctx& ctx) { waitForCancel(ctx); });
    std::thread canceller([parent] { parent->Cancel(); });
    EXPECT_EQ(waitError([&] { p.Wait(); }), kCanceled);
    canceller.join();
  }
}

}  // namespace
}  // namespace halcyx
