#include "foundation/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/async_value.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using Ctx = std::shared_ptr<Context>;

// A guard against a hung test; passing never depends on it.
constexpr auto kGuard = std::chrono::seconds(20);

// waitForCancel blocks until `ctx` is cancelled, the way a long job would.
void waitForCancel(const Ctx& ctx) {
  AsyncValue<Empty> never(g_systemClock);
  try {
    never.waitForResolveAndGetWithTimeout(ctx);
  } catch (const ContextCanceledException&) {
  }
}

// futureError returns the what() of the exception a future holds, or "" when
// it holds none.
//
// An exception that a pool thread put in a future is read here only after a
// later task of the same one-thread pool has completed: the pool thread has
// then dropped its own references, and the reader frees the exception. The
// exception's reference count lives in the uninstrumented C++ runtime, so
// ThreadSanitizer would otherwise take the pool thread's release for a race
// with this read.
std::string futureError(std::future<void>& f) {
  try {
    f.get();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(not a std::exception)";
  }
  return "";
}

std::unique_ptr<WorkerThreadPool> makePool(ReportErrorCallback report, uint64_t threads = 1) {
  return std::make_unique<WorkerThreadPool>(&NoopLogger::logger, std::move(report),
                                            SrcApp::kDefault, threads);
}

// endsInTime runs `fn` on a thread of its own and tells whether it returned
// before the guard time. A call that hangs (a deadlock) is left behind, so
// that the test fails instead of hanging; the caller must then leak what the
// call uses.
bool endsInTime(const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ended = done->get_future();
  std::thread runner([fn, done] {
    fn();
    done->set_value();
  });
  if (ended.wait_for(kGuard) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

// --- without threads ------------------------------------------------------------

TEST(WorkerPool, LifecycleErrorsOfAPoolThatNeverRan) {
  auto pool = makePool(nullptr, 0);
  EXPECT_TRUE(pool->PoolContext()->IsWorkerThread());
  try {
    pool->Start("empty");
    ADD_FAILURE() << "Start accepted 0 threads";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot initialize an empty threadpool");
  }
  EXPECT_EQ(pool->Name(), "empty");

  try {
    pool->Stop();
    ADD_FAILURE() << "Stop accepted a pool that never started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Calling Stop on JoinableThreadPool that hasn't been started");
  }
  // The refused Stop still stops the pool.
  EXPECT_TRUE(pool->PoolContext()->IsCanceled());
  try {
    pool->Stop();
    ADD_FAILURE() << "second Stop accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Calling Stop on JoinableThreadPool that has been already shut down");
  }

  bool ran = false;
  auto refused = pool->PushTask(nullptr, [&](const Ctx&) { ran = true; });
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(futureError(refused), "WorkerThreadPool task interrupted by shutdown");
  EXPECT_FALSE(ran);

  try {
    pool->PushThread(nullptr, [&](const Ctx&) { ran = true; });
    ADD_FAILURE() << "PushThread accepted after Stop";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.reason(), 108);
    EXPECT_EQ(e.source_kind(), error_source::kClient);
    EXPECT_EQ(e.message(),
              "PushThread: WorkerThreadPool helper thread generation interrupted by shutdown");
  }
  EXPECT_FALSE(ran);

  testing::internal::CaptureStderr();
  pool.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(WorkerPool, DestroyingAPoolBeforeStartBreaksTheQueuedPromises) {
  auto pool = makePool(nullptr);
  auto queued = pool->PushTask(nullptr, [](const Ctx&) {});
  testing::internal::CaptureStderr();
  pool.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  try {
    queued.get();
    ADD_FAILURE() << "queued task completed";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

// The last-resort line names the thread and the error code only: the text of
// an exception may carry secrets.
TEST(WorkerPool, ThreadEntryReportsAnEscapingExceptionByItsCodeOnly) {
  struct Case {
    const char* name;
    std::function<void()> body;
    std::string line;  // "" when nothing is reported
  };
  const Case cases[] = {
      {"returns", [] {}, ""},
      {"std::exception", [] { throw std::runtime_error("seed 5eed5eed"); },
       "UNEXPECTED EXCEPTION in thread worker-7, code 1"},
      {"library error", [] { throw InternalError(3002, "key 5eed5eed", 0); },
       "UNEXPECTED EXCEPTION in thread worker-7, code 3002"},
  };
  const Ctx ctx = Context::NewWorkerThreadContext(SrcApp::kMeeting);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturingLogger sink;
    const LabelingLogger logger(&sink, "Pool");
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(RunThreadEntry("worker-7", c.body, &logger, ctx));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    if (c.line.empty()) {
      EXPECT_TRUE(sink.lines.empty());
    } else {
      ASSERT_EQ(sink.lines.size(), 1u);
      EXPECT_EQ(sink.lines[0].context, ctx);
      EXPECT_EQ(sink.lines[0].level, LogLevel::kNormal);
      EXPECT_EQ(sink.lines[0].text.rfind("Pool::RunThreadEntry:", 0), 0u) << sink.lines[0].text;
      EXPECT_NE(sink.lines[0].text.find(": " + c.line + " [HX:I,trace="), std::string::npos)
          << sink.lines[0].text;
      EXPECT_EQ(sink.lines[0].text.find("5eed"), std::string::npos) << sink.lines[0].text;
    }

    // Without a logger the line goes to standard error.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(RunThreadEntry("worker-7", c.body));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.line.empty() ? "" : "halcyx: " + c.line + "\n");
  }

  // A logger that throws ends the thread all the same.
  struct ThrowingLogger : ILogger {
    void Log(const Ctx&, const std::string&, const LogLevel&) override {
      throw std::runtime_error("logger down");
    }
  } throwing;
  const LabelingLogger logger(&throwing, "Pool");
  EXPECT_NO_THROW(RunThreadEntry(
      "worker-7", [] { throw std::runtime_error("x"); }, &logger, ctx));
}

// --- pool threads -----------------------------------------------------------------

class WorkerPoolThreads : public ::testing::Test {
 protected:
  test::ReportedErrors reported_;
};

TEST_F(WorkerPoolThreads, OneThreadRunsTasksInPushOrderIncludingThosePushedBeforeStart) {
  auto pool = makePool(reported_.Reporter());
  std::vector<int> order;  // written by the one pool thread only
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 3; ++i) {
    futures.push_back(pool->PushTask(nullptr, [&order, i](const Ctx&) { order.push_back(i); }));
  }
  pool->Start("ordered");
  for (int i = 3; i < 20; ++i) {
    futures.push_back(pool->PushTask(nullptr, [&order, i](const Ctx&) { order.push_back(i); }));
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(kGuard), std::future_status::ready);
    f.get();
  }
  pool->Stop();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(WorkerPoolThreads, TasksRunWithThePoolContextAndAFreshTrace) {
  auto pool = makePool(reported_.Reporter());
  pool->Start("context");
  const Ctx caller = Context::NewMainThreadContext(SrcApp::kMeeting);
  Ctx seen[2];
  std::string traces[2];
  for (int i = 0; i < 2; ++i) {
    pool->PushTask(caller,
                   [&, i](const Ctx& ctx) {
                     seen[i] = ctx;
                     traces[i] = ctx->LogTrace();
                   })
        .get();
  }
  pool->Stop();
  for (const Ctx& ctx : seen) {
    EXPECT_EQ(ctx, pool->PoolContext());
    EXPECT_TRUE(ctx->IsWorkerThread());
  }
  EXPECT_EQ(traces[0].size(), 6u);
  EXPECT_NE(traces[0], traces[1]);
}

TEST_F(WorkerPoolThreads, SeveralThreadsRunTasksAtTheSameTime) {
  constexpr int kThreads = 3;
  auto pool = makePool(reported_.Reporter(), kThreads);
  pool->Start("parallel");
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  int met = 0;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < kThreads; ++i) {
    // Each task waits until all have started: only tasks running at once
    // meet here.
    futures.push_back(pool->PushTask(nullptr, [&](const Ctx&) {
      std::unique_lock<std::mutex> lock(m);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, kGuard, [&] { return arrived == kThreads; })) ++met;
    }));
  }
  for (auto& f : futures) f.get();
  pool->Stop();
  EXPECT_EQ(met, kThreads);
}

TEST_F(WorkerPoolThreads, FailingTaskCompletesItsFutureAndIsReported) {
  struct Case {
    const char* name;
    ContextFunction fn;
    std::string future_what;  // "" for a non-std exception
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"library error", [](const Ctx&) { throw InternalError(3002, "x", 0); }, "3002: x", 3002,
       "internal error during workerLoop: x"},
      {"std::exception", [](const Ctx&) { throw std::runtime_error("boom"); }, "boom", 1,
       "error during workerLoop: boom"},
      {"not a std::exception", [](const Ctx&) { throw 42; }, "(not a std::exception)", 1,
       "an unexpected error has occurred during workerLoop"},
      {"empty function", ContextFunction(), std::bad_function_call().what(), 1,
       std::string("error during workerLoop: ") + std::bad_function_call().what()},
  };
  auto pool = makePool(reported_.Reporter());
  pool->Start("failing");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = pool->PushTask(nullptr, c.fn);
    pool->PushTask(nullptr, [](const Ctx&) {}).get();
    EXPECT_EQ(futureError(f), c.future_what);
  }
  // The thread goes on after failures; with one thread this task also runs
  // after every report above has been queued.
  bool ran = false;
  pool->PushTask(nullptr, [&](const Ctx&) { ran = true; }).get();
  EXPECT_TRUE(ran);
  pool->Stop();

  const auto errors = reported_.Errors();
  ASSERT_EQ(errors.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(errors[i].code, cases[i].code);
    EXPECT_EQ(errors[i].message, cases[i].message);
  }
  for (const Ctx& ctx : reported_.Contexts()) EXPECT_EQ(ctx, pool->PoolContext());
}

TEST_F(WorkerPoolThreads, RefusedOrMissingReportIsDropped) {
  const ReportErrorCallback refusing = [](const Ctx&, const ErrorDesc&) {
    throw VexoAppManagerShutdownException("OnHalcyxErrorTask");
  };
  for (const ReportErrorCallback& report : {refusing, ReportErrorCallback()}) {
    SCOPED_TRACE(report ? "reporter refuses" : "no reporter");
    auto pool = makePool(report);
    pool->Start("unheard");
    auto f = pool->PushTask(nullptr, [](const Ctx&) { throw std::runtime_error("unheard"); });
    pool->PushTask(nullptr, [](const Ctx&) {}).get();
    EXPECT_EQ(futureError(f), "unheard");
    // The thread goes on.
    bool ran = false;
    pool->PushTask(nullptr, [&](const Ctx&) { ran = true; }).get();
    EXPECT_TRUE(ran);
    pool->Stop();
  }
}

TEST_F(WorkerPoolThreads, StopDrainsTheQueueWithTheContextCancelled) {
  auto pool = makePool(reported_.Reporter());
  pool->Start("draining");
  bool first_saw_cancel = false;
  bool second_saw_cancel = false;
  // The first task holds the thread until Stop cancels the pool context, so
  // the second is still queued when Stop comes.
  auto first = pool->PushTask(nullptr, [&](const Ctx& ctx) {
    waitForCancel(ctx);
    first_saw_cancel = ctx->IsCanceled();
  });
  auto second =
      pool->PushTask(nullptr, [&](const Ctx& ctx) { second_saw_cancel = ctx->IsCanceled(); });
  pool->Stop();
  ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  first.get();
  second.get();
  EXPECT_TRUE(first_saw_cancel);
  EXPECT_TRUE(second_saw_cancel);

  auto late = pool->PushTask(nullptr, [](const Ctx&) {});
  EXPECT_EQ(futureError(late), "WorkerThreadPool task interrupted by shutdown");
  EXPECT_THROW(pool->Stop(), std::runtime_error);
}

// Stop joins every thread of the pool; from one of them it would wait for
// itself for ever.
TEST_F(WorkerPoolThreads, StopFromTheirOwnThreadsIsRefused) {
  auto pool = makePool(reported_.Reporter());
  pool->Start("self");
  const std::string kRefusal = "Calling Stop on JoinableThreadPool from one of its own threads";

  std::string from_task;
  pool->PushTask(nullptr,
                 [&](const Ctx&) {
                   try {
                     pool->Stop();
                   } catch (const std::runtime_error& e) {
                     from_task = e.what();
                   }
                 })
      .get();
  EXPECT_EQ(from_task, kRefusal);

  std::promise<std::string> from_helper;
  pool->PushThread(nullptr, [&](const Ctx&) {
    try {
      pool->Stop();
      from_helper.set_value("accepted");
    } catch (const std::runtime_error& e) {
      from_helper.set_value(e.what());
    }
  });
  EXPECT_EQ(from_helper.get_future().get(), kRefusal);

  // The refusals changed nothing: the pool still runs tasks.
  EXPECT_FALSE(pool->PoolContext()->IsCanceled());
  bool ran = false;
  pool->PushTask(nullptr, [&](const Ctx&) { ran = true; }).get();
  EXPECT_TRUE(ran);
  EXPECT_NO_THROW(pool->Stop());
}

// --- helper threads ---------------------------------------------------------------

TEST_F(WorkerPoolThreads, HelperRunsWithItsOwnContextAndErrorsAreDropped) {
  auto pool = makePool(reported_.Reporter());
  pool->Start("helpers");
  std::promise<Ctx> seen;
  const auto id = pool->PushThread(nullptr, [&](const Ctx& ctx) {
    seen.set_value(ctx);
    throw std::runtime_error("dropped");
  });
  const Ctx helper_ctx = seen.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_TRUE(helper_ctx->IsWorkerThread());
  EXPECT_NE(helper_ctx, pool->PoolContext());
  EXPECT_EQ(helper_ctx->GetSrcApp(), SrcApp::kDefault);
  pool->Stop();
  EXPECT_TRUE(reported_.Errors().empty());
}

TEST_F(WorkerPoolThreads, HelperOperationsByIdentifier) {
  auto pool = makePool(reported_.Reporter());
  pool->Start("by-id");

  // CancelHelperThread ends a helper that waits for its context.
  std::promise<void> cancelled_ended;
  const auto cancelled = pool->PushThread(nullptr, [&](const Ctx& ctx) {
    waitForCancel(ctx);
    cancelled_ended.set_value();
  });
  pool->CancelHelperThread(cancelled);
  EXPECT_EQ(cancelled_ended.get_future().wait_for(kGuard), std::future_status::ready);

  // StopHelperThread returns only once the helper has ended.
  std::atomic<bool> stopped_ended{false};
  const auto stopped = pool->PushThread(nullptr, [&](const Ctx& ctx) {
    waitForCancel(ctx);
    stopped_ended = true;
  });
  pool->StopHelperThread(stopped);
  EXPECT_TRUE(stopped_ended);

  // Unknown, forgotten and foreign identifiers change nothing.
  for (const auto id : {std::thread::id(), stopped, std::this_thread::get_id()}) {
    EXPECT_NO_THROW(pool->CancelHelperThread(id));
    EXPECT_NO_THROW(pool->StopHelperThread(id));
  }
  EXPECT_FALSE(pool->PoolContext()->IsCanceled());
  EXPECT_NO_THROW(pool->Stop());
}

TEST_F(WorkerPoolThreads, HelperStoppingItselfIsCancelledAndJoinedWhenItEnds) {
  auto pool = makePool(reported_.Reporter());
  pool->Start("self-stop");
  std::promise<bool> cancelled;
  pool->PushThread(nullptr, [&](const Ctx& ctx) {
    pool->StopHelperThread(std::this_thread::get_id());
    cancelled.set_value(ctx->IsCanceled());
  });
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_NO_THROW(pool->Stop());
}

// A helper woken by its cancellation may stop or cancel itself, or cancel
// itself again from a cancel callback, while the pool stops it or while it
// is cancelled by identifier. Joining or cancelling under the helper mutex
// would make it wait for that mutex for ever.
TEST_F(WorkerPoolThreads, HelperEndingItselfWhileBeingStoppedNeverDeadlocks) {
  enum class Self { kStop, kCancel, kCancelFromCallback };
  enum class End { kPoolStop, kCancelById };
  struct Case {
    const char* name;
    Self self;
    End end;
  };
  const Case cases[] = {
      {"stops itself as the pool stops", Self::kStop, End::kPoolStop},
      {"cancels itself as the pool stops", Self::kCancel, End::kPoolStop},
      {"cancel callback cancels it as the pool stops", Self::kCancelFromCallback, End::kPoolStop},
      {"cancel callback cancels it as it is cancelled", Self::kCancelFromCallback,
       End::kCancelById},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = makePool(reported_.Reporter());
    WorkerThreadPool* raw = pool.get();
    pool->Start("self-end");
    std::promise<void> waiting;
    std::promise<void> ended;
    const auto id = pool->PushThread(nullptr, [&, raw](const Ctx& ctx) {
      const std::thread::id self = std::this_thread::get_id();
      if (c.self == Self::kCancelFromCallback) {
        ctx->AddCancelCallback("again", [raw, self] { raw->CancelHelperThread(self); });
      }
      waiting.set_value();
      waitForCancel(ctx);
      if (c.self == Self::kStop) raw->StopHelperThread(self);
      if (c.self == Self::kCancel) raw->CancelHelperThread(self);
      ended.set_value();
    });
    waiting.get_future().get();
    const bool in_time = endsInTime([&c, raw, id] {
      if (c.end == End::kCancelById) raw->CancelHelperThread(id);
      raw->Stop();
    });
    if (!in_time) {
      ADD_FAILURE() << "deadlock";
      pool.release();  // still in use by the hung threads
      return;
    }
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  }
}

// However the pool's life ends, a helper still running is cancelled and
// joined: a std::thread destroyed unjoined would end the process.
TEST_F(WorkerPoolThreads, HelpersAreJoinedHoweverThePoolEnds) {
  struct Case {
    const char* name;
    bool start;
    bool stop;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"started and stopped", true, true, ""},
      {"never started", false, false, ""},
      {"never started, stop refused", false, true, ""},
      {"started, never stopped", true, false,
       "WARNING: halcyx::JoinableThreadPool (name=\"pool\") was not joined\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> helper_ended{false};
    std::atomic<bool> queued_ran{false};
    testing::internal::CaptureStderr();
    {
      auto pool = makePool(reported_.Reporter());
      // Started before Start: nobody but the pool's end joins it.
      pool->PushThread(nullptr, [&](const Ctx& ctx) {
        waitForCancel(ctx);
        helper_ended = true;
      });
      if (c.start) pool->Start("pool");
      pool->PushTask(nullptr, [&](const Ctx&) { queued_ran = true; });
      if (c.stop) {
        try {
          pool->Stop();
        } catch (const std::runtime_error&) {
          EXPECT_FALSE(c.start);
        }
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_TRUE(helper_ended);
    // A started pool drains its queue however it ends.
    EXPECT_EQ(queued_ran, c.start);
  }
}

// StopHelperThread joins a helper that is about to push its join task (pool
// mutex) while another thread is inside PushThread (pool mutex, then helper
// mutex): the join must not hold the helper mutex or the three wait for each
// other.
TEST_F(WorkerPoolThreads, StoppingHelpersWhileOthersArePushedNeverDeadlocks) {
  auto pool = makePool(reported_.Reporter());
  pool->Start("churn");
  constexpr int kRounds = 200;
  std::thread pusher([&] {
    for (int i = 0; i < kRounds; ++i) pool->PushThread(nullptr, [](const Ctx&) {});
  });
  for (int round = 0; round < kRounds; ++round) {
    const auto id = pool->PushThread(nullptr, [](const Ctx&) {});
    pool->StopHelperThread(id);
  }
  pusher.join();
  EXPECT_NO_THROW(pool->Stop());
}

}  // namespace
}  // namespace halcyx
