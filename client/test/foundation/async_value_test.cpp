#include "foundation/async_value.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/context.h"
#include "foundation/errors.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using std::chrono::seconds;

constexpr int64_t kSecond = 1'000'000'000;
// A guard against a hung test; passing never depends on it.
constexpr auto kGuard = seconds(20);

std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(SrcApp::kDefault); }

// Outcome of one wait, reduced to what the tests compare.
struct Outcome {
  std::string value;    // set when the wait returned
  int code = 0;         // InternalError code, 0 when none
  int reason = 0;       // InternalError reason
  std::string message;  // InternalError message or std::exception what()
  bool returned = false;
};

Outcome outcomeOf(const std::function<const std::string&()>& wait) {
  Outcome o;
  try {
    o.value = wait();
    o.returned = true;
  } catch (const InternalError& e) {
    o.code = e.code();
    o.reason = e.reason();
    o.message = e.message();
  } catch (const std::exception& e) {
    o.message = e.what();
  }
  return o;
}

enum class State { kPending, kResolved, kRejected };

std::shared_ptr<AsyncValue<std::string>> makeValue(IClock* clock, State state, bool refuse) {
  auto v = std::make_shared<AsyncValue<std::string>>(clock, refuse);
  if (state == State::kResolved) v->Resolve("answer");
  if (state == State::kRejected) v->Reject(std::make_exception_ptr(std::runtime_error("boom")));
  return v;
}

// --- settled values and the checks before any blocking ----------------------

TEST(AsyncValue, WaitOnSettledValueGivesOutcomeWithoutBlocking) {
  struct Case {
    const char* name;
    State state;
    bool cancelled;
    bool refuse;
    std::shared_ptr<Context> ctx;
    bool returned;
    int code;
    int reason;
    const char* message;
  };
  const Case cases[] = {
      {"resolved", State::kResolved, false, false, workerCtx(), true, 0, 0, ""},
      {"resolved, cancelled context", State::kResolved, true, false, workerCtx(), false, 3, 16,
       "context canceled"},
      {"rejected", State::kRejected, false, false, workerCtx(), false, 0, 0, "boom"},
      {"rejected wins over cancellation", State::kRejected, true, false, workerCtx(), false, 0, 0,
       "boom"},
      {"pending, cancelled context", State::kPending, true, false, workerCtx(), false, 3, 16,
       "context canceled"},
      {"refusing value, main thread", State::kResolved, false, true,
       Context::NewMainThreadContext(SrcApp::kMeeting), false, 1, 133,
       "Cannot block waiting for AsyncValue resolution on the main thread"},
      {"refusing value, main thread, pending", State::kPending, false, true,
       Context::NewMainThreadContext(SrcApp::kMeeting), false, 1, 133,
       "Cannot block waiting for AsyncValue resolution on the main thread"},
      {"refusing value, any-thread context", State::kResolved, false, true,
       Context::NewAnyThreadContext(SrcApp::kDefault), true, 0, 0, ""},
      {"accepting value, main thread", State::kResolved, false, false,
       Context::NewMainThreadContext(SrcApp::kMeeting), true, 0, 0, ""},
  };
  test::ManualClock clock;
  for (const auto& c : cases) {
    for (const bool with_timeout : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_timeout ? ", with timeout" : ", no timeout"));
      auto v = makeValue(&clock, c.state, c.refuse);
      if (c.cancelled) c.ctx->Cancel();
      const Outcome o = outcomeOf([&]() -> const std::string& {
        return with_timeout ? v->waitForResolveAndGetWithTimeout(c.ctx, 10 * kSecond)
                            : v->waitForResolveAndGetWithTimeout(c.ctx);
      });
      EXPECT_EQ(o.returned, c.returned);
      if (c.returned) {
        EXPECT_EQ(o.value, "answer");
      } else {
        EXPECT_EQ(o.message, c.message);
      }
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.reason, c.reason);
    }
  }
}

TEST(AsyncValue, RejectionRethrowsTheStoredExceptionItself) {
  struct Marked : std::runtime_error {
    Marked() : std::runtime_error("marked") {}
  };
  test::ManualClock clock;
  AsyncValue<int> v(&clock);
  v.Reject(std::make_exception_ptr(Marked()));
  const Marked* first = nullptr;
  const Marked* second = nullptr;
  try {
    v.waitForResolveAndGetWithTimeout(workerCtx());
  } catch (const Marked& e) {
    first = &e;
  }
  try {
    v.waitForResolveAndGetWithTimeout(workerCtx());
  } catch (const Marked& e) {
    second = &e;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
}

TEST(AsyncValue, QueriesFollowStateAndContext) {
  struct Case {
    const char* name;
    State state;
    bool cancelled;
    bool resolved;
    bool fulfilled;
    bool rejected;
  };
  const Case cases[] = {
      {"pending", State::kPending, false, false, false, false},
      {"pending, cancelled", State::kPending, true, false, false, true},
      {"resolved", State::kResolved, false, true, true, false},
      {"resolved, cancelled", State::kResolved, true, true, false, true},
      {"rejected", State::kRejected, false, true, false, true},
      {"rejected, cancelled", State::kRejected, true, true, false, true},
  };
  test::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = makeValue(&clock, c.state, false);
    auto ctx = workerCtx();
    if (c.cancelled) ctx->Cancel();
    EXPECT_EQ(v->IsResolved(), c.resolved);
    EXPECT_EQ(v->IsFulfilled(ctx), c.fulfilled);
    EXPECT_EQ(v->IsRejected(ctx), c.rejected);
  }
}

TEST(AsyncValue, SecondSettlingIsRefusedAndFirstOutcomeStays) {
  struct Case {
    const char* name;
    State first;
    bool second_is_resolve;
  };
  const Case cases[] = {
      {"resolve, resolve", State::kResolved, true},
      {"resolve, reject", State::kResolved, false},
      {"reject, resolve", State::kRejected, true},
      {"reject, reject", State::kRejected, false},
  };
  test::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = makeValue(&clock, c.first, false);
    try {
      if (c.second_is_resolve) {
        v->Resolve("other");
      } else {
        v->Reject(std::make_exception_ptr(std::logic_error("other")));
      }
      ADD_FAILURE() << "second settling accepted";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 28);
      EXPECT_EQ(e.message(), "AsyncValue is already resolved");
    }
    const Outcome o = outcomeOf(
        [&]() -> const std::string& { return v->waitForResolveAndGetWithTimeout(workerCtx()); });
    if (c.first == State::kResolved) {
      EXPECT_EQ(o.value, "answer");
    } else {
      EXPECT_EQ(o.message, "boom");
    }
  }
}

TEST(AsyncValue, ReaderAndWriterSidesShareOneValue) {
  test::ManualClock clock;
  auto v = std::make_shared<AsyncValue<std::vector<std::string>>>(&clock, true);
  std::shared_ptr<AsyncValueWriter<std::vector<std::string>>> writer = v;
  std::shared_ptr<AsyncValueReader<std::vector<std::string>>> reader = v;
  EXPECT_FALSE(reader->IsResolved());
  writer->Resolve({"a", "b"});
  EXPECT_TRUE(reader->IsResolved());
  EXPECT_EQ(reader->waitForResolveAndGetWithTimeout(workerCtx()),
            (std::vector<std::string>{"a", "b"}));
}

// --- deadlines ----------------------------------------------------------------

TEST(AsyncValue, PassedDeadlineOnPendingValueTimesOut) {
  test::ManualClock clock;
  AsyncValue<Empty> v(&clock);
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Context>&)> wait;
  };
  const Case cases[] = {
      {"deadline now", [&](auto& ctx) { v.waitForResolveAndGetWithDeadline(ctx, clock.UTCnow()); }},
      {"deadline in the past",
       [&](auto& ctx) { v.waitForResolveAndGetWithDeadline(ctx, clock.UTCnow() - kSecond); }},
      {"zero timeout", [&](auto& ctx) { v.waitForResolveAndGetWithTimeout(ctx, int64_t{0}); }},
      {"negative timeout", [&](auto& ctx) { v.waitForResolveAndGetWithTimeout(ctx, -kSecond); }},
      {"most negative timeout",
       [&](auto& ctx) {
         v.waitForResolveAndGetWithTimeout(ctx, std::numeric_limits<int64_t>::min());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = workerCtx();
    try {
      c.wait(ctx);
      ADD_FAILURE() << "wait returned";
    } catch (const AsyncValueTimeoutError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 132);
      EXPECT_EQ(e.message(), "AsyncValue did not resolve before timeout");
    }
  }
}

// The deadline hook tells the producer that a waiter gave up: it runs once
// per wait that reaches its deadline, without the value's mutex (so it may
// settle the value), and the wait still ends in the time-out. Waits that end
// otherwise do not run it.
TEST(AsyncValue, DeadlineHookRunsOncePerTimedOutWait) {
  test::ManualClock clock;
  int calls = 0;
  std::shared_ptr<AsyncValue<std::string>> v;
  v = std::make_shared<AsyncValue<std::string>>(&clock, false, [&] {
    ++calls;
    if (calls == 2) v->Reject(std::make_exception_ptr(std::runtime_error("withdrawn")));
  });
  const auto wait = [&](const std::optional<int64_t>& timeout) {
    return outcomeOf([&]() -> const std::string& {
      return v->waitForResolveAndGetWithTimeout(workerCtx(), timeout);
    });
  };
  EXPECT_EQ(wait(int64_t{0}).reason, 132);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(wait(-kSecond).reason, 132);  // the hook rejects the value
  EXPECT_EQ(calls, 2);
  // Settled now: waits return the rejection and the hook stays quiet.
  EXPECT_EQ(wait(int64_t{0}).message, "withdrawn");
  EXPECT_EQ(wait(std::nullopt).message, "withdrawn");
  EXPECT_EQ(calls, 2);

  int other_calls = 0;
  AsyncValue<std::string> thrower(&clock, false, [&] {
    ++other_calls;
    throw std::runtime_error("dropped");
  });
  const Outcome o = outcomeOf([&]() -> const std::string& {
    return thrower.waitForResolveAndGetWithTimeout(workerCtx(), int64_t{0});
  });
  EXPECT_EQ(o.reason, 132);
  EXPECT_EQ(other_calls, 1);
}

// A wait leaves nothing registered with the context: cancelling the context
// after the value is gone must not touch the value's condition variable or
// mutex (AddressSanitizer reports it if it does).
TEST(AsyncValue, WaitLeavesNoRegistrationBehind) {
  test::ManualClock clock;
  struct Case {
    const char* name;
    State state;
    std::optional<int64_t> timeout;
  };
  const Case cases[] = {
      {"timed out", State::kPending, int64_t{0}},
      {"resolved", State::kResolved, std::nullopt},
      {"rejected", State::kRejected, kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = workerCtx();
    {
      auto v = makeValue(&clock, c.state, false);
      outcomeOf([&]() -> const std::string& {
        return v->waitForResolveAndGetWithTimeout(ctx, c.timeout);
      });
    }
    ctx->Cancel();
    // Slot numbers are never reused: this wait's slot was the first.
    EXPECT_EQ(ctx->AddCancelCVWaiter(nullptr), 1u);
  }
}

}  // namespace

// --- waits that block ----------------------------------------------------------

namespace {

TEST(AsyncValueThreads, TimeoutIsMeasuredOnTheValuesClock) {
  test::ManualClock clock;
  AsyncValue<Empty> v(&clock);
  const int64_t start = clock.UTCnow();
  auto waiter = std::async(std::launch::async, [&] {
    return outcomeOf([&]() -> const std::string& {
      v.waitForResolveAndGetWithTimeout(workerCtx(), 5 * kSecond);
      static const std::string kReturned = "returned";
      return kReturned;
    });
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.EarliestDeadline(), start + 5 * kSecond);
  clock.Advance(5 * kSecond - 1);
  EXPECT_EQ(waiter.wait_for(seconds(0)), std::future_status::timeout);
  clock.Advance(1);
  ASSERT_EQ(waiter.wait_for(kGuard), std::future_status::ready);
  const Outcome o = waiter.get();
  EXPECT_EQ(o.reason, 132);
}

// A huge time-out means "no practical limit": now + timeout saturates instead
// of wrapping into the past and timing out at once.
TEST(AsyncValueThreads, HugeTimeoutSaturatesToTheLatestDeadline) {
  test::ManualClock clock;
  AsyncValue<std::string> v(&clock);
  auto waiter = std::async(std::launch::async, [&] {
    return outcomeOf([&]() -> const std::string& {
      return v.waitForResolveAndGetWithTimeout(workerCtx(), std::numeric_limits<int64_t>::max());
    });
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(clock.EarliestDeadline(), std::numeric_limits<int64_t>::max());
  v.Resolve("late");
  ASSERT_EQ(waiter.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get().value, "late");
}

TEST(AsyncValueThreads, ResolveWakesEveryWaiter) {
  test::ManualClock clock;
  AsyncValue<std::string> v(&clock);
  std::vector<std::future<Outcome>> waiters;
  for (int i = 0; i < 4; ++i) {
    const bool with_deadline = i % 2 == 1;
    waiters.push_back(std::async(std::launch::async, [&v, with_deadline] {
      return outcomeOf([&]() -> const std::string& {
        return with_deadline ? v.waitForResolveAndGetWithTimeout(workerCtx(), 100 * kSecond)
                             : v.waitForResolveAndGetWithTimeout(workerCtx());
      });
    }));
  }
  ASSERT_TRUE(clock.WaitForWaiters(2));  // the two with a deadline are blocked
  v.Resolve("all");
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(w.get().value, "all");
  }
}

TEST(AsyncValueThreads, CancellingOneWaiterLeavesTheOthersWaiting) {
  test::ManualClock clock;
  AsyncValue<std::string> v(&clock);
  auto cancelled_ctx = workerCtx();
  auto other_ctx = workerCtx();
  auto cancelled = std::async(std::launch::async, [&] {
    return outcomeOf(
        [&]() -> const std::string& { return v.waitForResolveAndGetWithTimeout(cancelled_ctx); });
  });
  auto other = std::async(std::launch::async, [&] {
    return outcomeOf([&]() -> const std::string& {
      return v.waitForResolveAndGetWithTimeout(other_ctx, 100 * kSecond);
    });
  });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  cancelled_ctx->Cancel();
  ASSERT_EQ(cancelled.wait_for(kGuard), std::future_status::ready);
  const Outcome c = cancelled.get();
  EXPECT_EQ(c.code, 3);
  EXPECT_EQ(c.reason, 16);
  EXPECT_EQ(other.wait_for(seconds(0)), std::future_status::timeout);
  EXPECT_FALSE(v.IsResolved());
  v.Resolve("still here");
  ASSERT_EQ(other.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(other.get().value, "still here");
}

// The canceller notifies a waiter's condition variable without the value's
// mutex; a cancellation that lands between the waiter's last look at the
// flag and its block must still end the wait. Each round starts the wait and
// the cancellation together, so many rounds hit that window; a lost wake-up
// hangs the test.
TEST(AsyncValueThreads, CancelRacingAWaiterAlwaysEndsTheWait) {
  test::ManualClock clock;
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto v = std::make_shared<AsyncValue<int>>(&clock);
    auto ctx = workerCtx();
    const bool with_deadline = round % 2 == 1;
    std::thread canceller([ctx] { ctx->Cancel(); });
    try {
      if (with_deadline) {
        v->waitForResolveAndGetWithTimeout(ctx, std::numeric_limits<int64_t>::max());
      } else {
        v->waitForResolveAndGetWithTimeout(ctx);
      }
      ADD_FAILURE() << "wait returned";
    } catch (const ContextCanceledException&) {
    }
    canceller.join();
  }
}

// StallingClock holds a waiter in the window between its last predicate check
// and its block on the condition variable, and runs `stall` there: the place
// where a cancellation's notification used to get lost.
class StallingClock : public test::ManualClock {
 public:
  std::function<void()> stall;

  bool cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                       const int64_t& /*deadline_ns*/, const std::function<bool()>& pred) override {
    bool stalled = false;
    for (;;) {
      if (pred()) return true;
      if (!stalled) {
        stalled = true;
        stall();
      }
      cv->wait(lock);
    }
  }
};

TEST(AsyncValueThreads, CancelLandingJustBeforeTheBlockStillEndsTheWait) {
  StallingClock clock;
  AsyncValue<std::string> v(&clock);
  auto ctx = workerCtx();
  std::thread canceller;
  clock.stall = [&] {
    canceller = std::thread([ctx] { ctx->Cancel(); });
    // The flag and the notification of registered condition variables are
    // one step under the canceller's mutex: once the flag shows, the plain
    // notification has been spent on a waiter that is not blocked yet.
    while (!ctx->IsCanceled()) std::this_thread::yield();
  };
  auto waiter = std::async(std::launch::async, [&] {
    return outcomeOf([&]() -> const std::string& {
      return v.waitForResolveAndGetWithTimeout(ctx, 100 * kSecond);
    });
  });
  const bool ended = waiter.wait_for(kGuard) == std::future_status::ready;
  if (!ended) v.Resolve("released by the guard");
  EXPECT_TRUE(ended) << "the cancellation did not reach the waiter";
  const Outcome o = waiter.get();
  EXPECT_EQ(o.code, 3);
  canceller.join();
}

// Settling and cancelling at the same time: the wait ends either way, with
// the cancellation winning over a value as the rules say.
TEST(AsyncValueThreads, ResolveRacingCancelEndsEveryWait) {
  test::ManualClock clock;
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto v = std::make_shared<AsyncValue<int>>(&clock);
    auto ctx = workerCtx();
    std::thread canceller([ctx] { ctx->Cancel(); });
    std::thread resolver([v] { v->Resolve(7); });
    try {
      const int value = v->waitForResolveAndGetWithTimeout(ctx);
      // Returned only when the cancellation had not landed yet.
      EXPECT_EQ(value, 7);
    } catch (const ContextCanceledException&) {
    }
    canceller.join();
    resolver.join();
    EXPECT_THROW(v->waitForResolveAndGetWithTimeout(ctx), ContextCanceledException);
  }
}

}  // namespace
}  // namespace halcyx
