/*
 * Exercises Context from creation to cancellation: the factories and stored fields, the canceller
 * with its callbacks and condition variable waiters, cloning, and the guards that accept only one
 * thread kind. Cancelling sets a flag that stays set, then runs and unregisters the callbacks
 * present at that moment, so several tests cancel twice to see what was left over. The canceller
 * is shared by whoever obtained it from the context but not by clones. The last group uses real
 * threads and is arranged so that its results do not depend on scheduling.
 */
#include "foundation/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/errors.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;

// Accepts the alphabet with '-' and '_' and rejects '+', '/' and the padding sign '='. An empty
// string passes, so callers have to check the length separately.
bool isUrlSafeBase64(const std::string& s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// --- construction -------------------------------------------------------------

TEST(Context, FactoriesSetThreadKindAndSourceApplication) {
  struct Case {
    const char* name;
    std::shared_ptr<Context> ctx;
    Context::ThreadKind kind;
    SrcApp app;
  };
  // Each row uses a different source application, so a factory that ignored its argument would
  // fail on at least two rows. For the "any" row both thread predicates must be false.
  const Case cases[] = {
      {"main", Context::NewMainThreadContext(SrcApp::kMeeting), Context::ThreadKind::kMain,
       SrcApp::kMeeting},
      {"worker", Context::NewWorkerThreadContext(SrcApp::kDefault), Context::ThreadKind::kWorker,
       SrcApp::kDefault},
      {"any", Context::NewAnyThreadContext(SrcApp::kVoicemail), Context::ThreadKind::kAny,
       SrcApp::kVoicemail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ctx->GetThreadKind(), c.kind);
    EXPECT_EQ(c.ctx->IsMainThread(), c.kind == Context::ThreadKind::kMain);
    EXPECT_EQ(c.ctx->IsWorkerThread(), c.kind == Context::ThreadKind::kWorker);
    EXPECT_EQ(c.ctx->GetSrcApp(), c.app);
    EXPECT_FALSE(c.ctx->IsCanceled());
    EXPECT_NO_THROW(c.ctx->ThrowOnCanceled());
    EXPECT_FALSE(c.ctx->GetBoolValue("anything").has_value());
  }
}

TEST(Context, DefaultConstructionIsAnyThreadOfSourceZero) {
  Context ctx;
  EXPECT_EQ(ctx.GetThreadKind(), Context::ThreadKind::kAny);
  EXPECT_EQ(ctx.GetSrcApp(), SrcApp::kDefault);
  EXPECT_FALSE(ctx.IsCanceled());
  EXPECT_EQ(ctx.LogTrace().size(), 6u);
}

// Four bytes are 32 bits, and at 6 bits a character that takes five full characters plus one for
// the last 2 bits, hence 6. Padded base64 would add "==" and fail both checks.
TEST(Context, LogTraceIsSixUrlSafeCharactersAndFreshPerContext) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
    const std::string trace = ctx->LogTrace();
    ASSERT_EQ(trace.size(), 6u) << trace;
    ASSERT_TRUE(isUrlSafeBase64(trace)) << trace;
    seen.insert(trace);
  }
  // Four random bytes each: a repeat among 200 would point at a stuck
  // generator, not at chance.
  EXPECT_GT(seen.size(), 190u);
}

TEST(Context, LogTraceCanBeResetAndPrefixed) {
  auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
  const std::string first = ctx->LogTrace();
  ctx->ResetLogTrace();
  const std::string second = ctx->LogTrace();
  EXPECT_EQ(second.size(), 6u);
  // Two independent 32-bit values could match by chance, but only about once in four billion runs.
  EXPECT_NE(second, first);

  // The prefix goes in front of the current trace without drawing a new one, so the result has 8
  // characters here. An empty prefix changes nothing.
  ctx->WithLogTracePrefix("ab");
  EXPECT_EQ(ctx->LogTrace(), "ab" + second);
  ctx->WithLogTracePrefix("");
  EXPECT_EQ(ctx->LogTrace(), "ab" + second);
}

TEST(Context, SourceApplicationAndFlagsAreStored) {
  auto ctx = Context::NewWorkerThreadContext(SrcApp::kDefault);
  ctx->SetSrcApp(SrcApp::kPhone);
  EXPECT_EQ(ctx->GetSrcApp(), SrcApp::kPhone);
  // A value outside the known range is stored as given; choosing a host
  // interface by it is what fails.
  ctx->SetSrcApp(static_cast<SrcApp>(9));
  EXPECT_EQ(static_cast<int32_t>(ctx->GetSrcApp()), 9);

  EXPECT_FALSE(ctx->GetBoolValue("k").has_value());
  ctx->SetBoolValue("k", false);
  // A stored false is distinct from a missing key: the optional holds a value, and that value is
  // false. Testing only the optional itself would read this flag as set.
  ASSERT_TRUE(ctx->GetBoolValue("k").has_value());
  EXPECT_FALSE(*ctx->GetBoolValue("k"));
  ctx->SetBoolValue("k", true);
  EXPECT_TRUE(*ctx->GetBoolValue("k"));
}

// --- cancellation -------------------------------------------------------------

TEST(Context, CancelIsSeenByEveryHolder) {
  auto ctx = Context::NewWorkerThreadContext(SrcApp::kDefault);
  std::shared_ptr<Context::Canceler> canceler = ctx->GetCanceler();
  // Repeated calls hand out the same object, which is why a canceller fetched before Cancel sees
  // the flag change afterwards.
  EXPECT_EQ(canceler, ctx->GetCanceler());
  ctx->Cancel();
  EXPECT_TRUE(ctx->IsCanceled());
  EXPECT_TRUE(canceler->isCanceled());
  try {
    ctx->ThrowOnCanceled();
    FAIL() << "no exception";
  } catch (const ContextCanceledException& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.message(), "context canceled");
    // The what() text is the code, a colon and the message; the reason is not part of it.
    EXPECT_STREQ(e.what(), "3: context canceled");
    EXPECT_EQ(e.reason(), 16);
  }
  // The canceller outlives the context that made it.
  ctx.reset();
  EXPECT_TRUE(canceler->isCanceled());
  canceler->Cancel();  // a second cancel is harmless
  EXPECT_TRUE(canceler->isCanceled());
}

TEST(Context, DuplicateCallbackKeyIsRefusedAndTheFirstStays) {
  auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
  int first = 0;
  int second = 0;
  ctx->AddCancelCallback("k", [&] { ++first; });
  try {
    // The refusal must leave the first registration untouched: the Cancel below still runs the
    // first callback once and the second one not at all.
    ctx->AddCancelCallback("k", [&] { ++second; });
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.message(), "callback key already exists");
    EXPECT_EQ(e.reason(), 52);
  }
  ctx->Cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

TEST(Context, RemovedCallbackDoesNotRunAndItsKeyIsFreeAgain) {
  auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
  int old_runs = 0;
  int new_runs = 0;
  ctx->AddCancelCallback("k", [&] { ++old_runs; });
  ctx->RemoveCancelCallback("k");
  // Removing an unknown key is silent, so cleanup code can call this without knowing whether the
  // callback was ever added or has already run.
  ctx->RemoveCancelCallback("never-added");
  ctx->AddCancelCallback("k", [&] { ++new_runs; });
  ctx->Cancel();
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(new_runs, 1);
}

TEST(Context, CallbacksRunOncePerCancelAndOnlyThoseRegisteredSince) {
  auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
  int early = 0;
  int late = 0;
  ctx->AddCancelCallback("early", [&] { ++early; });
  ctx->Cancel();
  ctx->AddCancelCallback("late", [&] { ++late; });
  // Code that registers a callback therefore has to look at IsCanceled itself as well, because on
  // an already cancelled context the callback waits for another Cancel that may not come.
  EXPECT_EQ(late, 0) << "a registration after Cancel does not run by itself";
  ctx->Cancel();
  // The first Cancel consumed this registration, so the second one reaches only "late".
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
}

TEST(Context, StandardExceptionsOfCallbacksAreIgnored) {
  struct Case {
    const char* name;
    std::function<void()> odd_one;
  };
  // Calling an empty std::function throws std::bad_function_call, which derives from
  // std::exception like the other two, so the same handling covers it.
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }},
      {"InternalError", [] { throw InternalError(2, "x", 0); }},
      {"empty callback", std::function<void()>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
    int runs = 0;
    // Cancel gives no promise about the order of callbacks. With an ordinary callback registered
    // on either side of the odd one, both counts are needed to reach 2, whichever runs first.
    ctx->AddCancelCallback("a", [&] { ++runs; });
    ctx->AddCancelCallback("odd", c.odd_one);
    ctx->AddCancelCallback("c", [&] { ++runs; });
    EXPECT_NO_THROW(ctx->Cancel());
    EXPECT_EQ(runs, 2);
  }
}

// A callback that throws something not derived from std::exception must not
// cost the callbacks after it their run: they are already unregistered, so
// skipping them would leave their work un-aborted for ever.
TEST(Context, ForeignExceptionIsRethrownAfterEveryCallbackRan) {
  auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
  int runs = 0;
  for (const char* key : {"a", "b", "c", "d"}) {
    ctx->AddCancelCallback(key, [&] { ++runs; });
  }
  // The counter goes up before the throw, so the four plain callbacks and the two throwing ones
  // add up to 6 only if each of them was entered.
  ctx->AddCancelCallback("throws-7", [&] {
    ++runs;
    throw 7;
  });
  ctx->AddCancelCallback("throws-8", [&] {
    ++runs;
    throw 8;
  });

  // Zero stands for "nothing thrown"; if Cancel swallowed the exception, the check for 7 or 8
  // below would fail.
  int thrown = 0;
  try {
    ctx->Cancel();
  } catch (int v) {
    thrown = v;
  }
  // Which one comes first depends on the map's order; either is rethrown.
  EXPECT_TRUE(thrown == 7 || thrown == 8) << thrown;
  EXPECT_EQ(runs, 6);
  EXPECT_TRUE(ctx->IsCanceled());

  // All of them were unregistered: a second Cancel runs nothing.
  EXPECT_NO_THROW(ctx->Cancel());
  EXPECT_EQ(runs, 6);
}

// Callbacks must run without the canceller holding a non-recursive lock, or these nested calls
// would deadlock. The flag is already set when they run, and a callback added from inside waits
// for the next Cancel instead of joining the current round.
TEST(Context, CallbackMayCallBackIntoTheCanceller) {
  auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
  int late_runs = 0;
  ctx->AddCancelCallback("self", [&] {
    ctx->RemoveCancelCallback("self");
    ctx->AddCancelCallback("late", [&] { ++late_runs; });
    EXPECT_TRUE(ctx->IsCanceled());
  });
  ctx->Cancel();
  EXPECT_EQ(late_runs, 0);
  ctx->Cancel();
  EXPECT_EQ(late_runs, 1);
}

TEST(Context, WaiterSlotsAreNeverReused) {
  auto ctx = Context::NewAnyThreadContext(SrcApp::kDefault);
  std::condition_variable a, b, c, d;
  EXPECT_EQ(ctx->AddCancelCVWaiter(&a), 0u);
  EXPECT_EQ(ctx->AddCancelCVWaiter(&b), 1u);
  EXPECT_EQ(ctx->AddCancelCVWaiter(&c), 2u);
  // Slot 1 is now free, yet the next waiter gets 3 and not 1. A holder that removes its slot late
  // or twice thus cannot drop somebody else's registration.
  ctx->RemoveCancelCVWaiter(1);
  EXPECT_EQ(ctx->AddCancelCVWaiter(&d), 3u);
  ctx->RemoveCancelCVWaiter(99);  // unknown slot: nothing happens
  // Three registrations remain with no thread blocked on them; notifying a condition variable
  // without waiters has no effect.
  ctx->Cancel();
}

// --- cloning ----------------------------------------------------------------

TEST(Context, CloneCopiesEverythingButTheCanceller) {
  auto source = Context::NewWorkerThreadContext(SrcApp::kMail);
  source->SetBoolValue("x", true);
  source->SetBoolValue("y", false);
  source->WithLogTracePrefix("p-");
  // Cancelled before the copy is taken, so that the clone's clear flag shows it has a canceller of
  // its own.
  source->Cancel();

  auto clone = source->Clone();
  EXPECT_FALSE(clone->IsCanceled()) << "a clone of a cancelled context starts fresh";
  EXPECT_NE(clone->GetCanceler(), source->GetCanceler());
  EXPECT_TRUE(clone->IsWorkerThread());
  EXPECT_EQ(clone->GetSrcApp(), SrcApp::kMail);
  EXPECT_EQ(clone->LogTrace(), source->LogTrace());
  EXPECT_EQ(clone->GetBoolValue("x"), std::optional<bool>(true));
  EXPECT_EQ(clone->GetBoolValue("y"), std::optional<bool>(false));

  // Later changes stay on their side.
  source->SetBoolValue("z", true);
  // The changes run in opposite directions, one on each object, so sharing of either the flag map
  // or the source application would show up.
  clone->SetSrcApp(SrcApp::kPhone);
  EXPECT_FALSE(clone->GetBoolValue("z").has_value());
  EXPECT_EQ(source->GetSrcApp(), SrcApp::kMail);
}

TEST(Context, CancellingACloneLeavesTheSource) {
  auto source = Context::NewMainThreadContext(SrcApp::kMeeting);
  int source_callbacks = 0;
  source->AddCancelCallback("k", [&] { ++source_callbacks; });
  auto clone = source->Clone();
  EXPECT_TRUE(clone->IsMainThread());
  clone->Cancel();
  EXPECT_TRUE(clone->IsCanceled());
  EXPECT_FALSE(source->IsCanceled());
  EXPECT_EQ(source_callbacks, 0) << "callbacks are not copied into the clone";
}

// --- thread guards --------------------------------------------------------------

TEST(ThreadGuards, RefuseContextsOfTheWrongKind) {
  struct Case {
    const char* name;
    std::shared_ptr<Context> ctx;
    bool main_ok;
    bool worker_ok;
  };
  // A context of the "any" kind satisfies neither guard, and a null pointer is refused with the
  // same exception as a wrong kind.
  const Case cases[] = {
      {"main", Context::NewMainThreadContext(SrcApp::kMeeting), true, false},
      {"worker", Context::NewWorkerThreadContext(SrcApp::kDefault), false, true},
      {"any", Context::NewAnyThreadContext(SrcApp::kDefault), false, false},
      {"null", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.main_ok) {
      EXPECT_NO_THROW(RequireMainThread(c.ctx, "Join", 12));
    } else {
      try {
        RequireMainThread(c.ctx, "Join", 12);
        ADD_FAILURE() << "no exception";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.code(), 1);
        // The name and number passed in become the "Join(12)" part of the text. The two guards
        // also differ in reason, 64 for main and 65 for worker.
        EXPECT_EQ(e.message(), "Join(12): must be called from the main thread");
        EXPECT_EQ(e.reason(), 64);
      }
    }
    if (c.worker_ok) {
      EXPECT_NO_THROW(RequireWorkerThread(c.ctx, "Fetch", 345));
    } else {
      try {
        RequireWorkerThread(c.ctx, "Fetch", 345);
        ADD_FAILURE() << "no exception";
      } catch (const InternalError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.message(), "Fetch(345): must be called from a worker thread");
        EXPECT_EQ(e.reason(), 65);
      }
    }
  }
}

// --- threads --------------------------------------------------------------

// The canceller notifies registered condition variables without the waiter's
// mutex. Cancelling while holding that mutex makes the outcome certain: the
// waiter is either blocked (and is woken) or has not checked yet (and sees
// the flag).
TEST(ContextThreads, CancelWakesARegisteredWaiter) {
  auto ctx = Context::NewWorkerThreadContext(SrcApp::kDefault);
  std::mutex m;
  std::condition_variable cv;
  bool registered = false;
  std::condition_variable registered_cv;

  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(m);
    // Registration happens under the mutex and before the wait, so the other thread cannot see the
    // registered flag until the canceller knows this condition variable.
    const size_t slot = ctx->AddCancelCVWaiter(&cv);
    registered = true;
    registered_cv.notify_all();
    cv.wait(lock, [&] { return ctx->IsCanceled(); });
    // Done before the thread ends, so the context keeps no pointer to a condition variable that is
    // about to go out of scope.
    ctx->RemoveCancelCVWaiter(slot);
  });

  {
    std::unique_lock<std::mutex> lock(m);
    registered_cv.wait(lock, [&] { return registered; });
    ctx->Cancel();
  }
  // The join has to come after the block above. The waiter needs the mutex to return from its
  // wait, so joining while still holding it would never finish.
  waiter.join();
  EXPECT_TRUE(ctx->IsCanceled());
}

// Registrations racing a Cancel are either run by it or stay registered for
// the next one; none is lost or run twice.
TEST(ContextThreads, CallbacksRacingCancelAreNeitherLostNorRunTwice) {
  constexpr int kCallbacks = 500;
  auto ctx = Context::NewWorkerThreadContext(SrcApp::kDefault);
  std::atomic<int> runs{0};
  std::thread adder([&] {
    for (int i = 0; i < kCallbacks; ++i) {
      // Keys are distinct because a duplicate would throw, and an exception leaving a thread
      // function ends the whole process.
      ctx->AddCancelCallback("cb" + std::to_string(i), [&] { ++runs; });
    }
  });
  std::thread canceller([&] { ctx->Cancel(); });
  adder.join();
  canceller.join();
  ctx->Cancel();  // runs whatever registered after the first one
  // Both threads have been joined, so the sum is final: less than 500 means a lost callback, more
  // means one that ran twice.
  EXPECT_EQ(runs.load(), kCallbacks);
  ctx->Cancel();
  EXPECT_EQ(runs.load(), kCallbacks);
}

TEST(ContextThreads, FieldsAreSafeToUseFromManyThreads) {
  auto ctx = Context::NewWorkerThreadContext(SrcApp::kDefault);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it and ends while the threads still
    // run; a reference would make the keys unpredictable.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ctx->SetBoolValue("k" + std::to_string(t), (i % 2) == 0);
        ctx->GetBoolValue("k0");
        ctx->SetSrcApp(static_cast<SrcApp>(i % 7));
        ctx->GetSrcApp();
        if (i % 50 == 0) ctx->ResetLogTrace();
        // Resets run concurrently, so the trace's content is unknown, but a reader must never
        // catch it half written. No prefix is set, so 6 is its length.
        EXPECT_GE(ctx->LogTrace().size(), 6u);
        ctx->Clone();
        ctx->IsCanceled();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Only the thread with index 3 writes this key, and its last round is i = 199, which is odd, so
  // the final value is false on every run.
  EXPECT_EQ(ctx->GetBoolValue("k3"), std::optional<bool>(false));
}

}  // namespace
}  // namespace halcyx
