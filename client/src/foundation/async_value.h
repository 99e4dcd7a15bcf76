// Awaitable values: a one-shot result that one thread settles (with a value
// or an exception) and other threads wait for, with an optional deadline,
// while honouring the cancellation of the waiter's context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/errors.h"

namespace halcyx {

// Empty is the value type of an awaitable value used as a readiness signal.
struct Empty {};

// CancelWakeup makes the cancellation of a context reach a waiter that has
// just found the context not cancelled and is about to block on its
// condition variable.
//
// The canceller notifies registered condition variables under its own mutex
// without taking the waiter's mutex, so a notification that lands between
// the waiter's last look at the cancelled flag and its block would be lost.
// CancelWakeup adds a cancel callback that takes the waiter's mutex before it
// notifies: the canceller runs callbacks after it has set the flag and
// released its own mutex, so the waiter's mutex is still taken before the
// canceller's, never the other way round.
//
// Make it before taking the waiter's mutex and let it go (or Disarm it) with
// that mutex released: the callback waits for the waiter's mutex while it
// holds a gate that Disarm takes. After Disarm returns the callback no longer
// touches `mutex` or `cv`, so they may be destroyed.
class CancelWakeup {
 public:
  CancelWakeup(const std::shared_ptr<Context>& ctx, std::mutex* mutex, std::condition_variable* cv);
  CancelWakeup(const CancelWakeup&) = delete;
  CancelWakeup& operator=(const CancelWakeup&) = delete;
  ~CancelWakeup();

  // Disarm ends the wake-up and unregisters its callback; later calls do
  // nothing.
  void Disarm();

 private:
  struct State;

  std::shared_ptr<Context::Canceler> canceler_;
  std::shared_ptr<State> state_;
  std::string key_;
};

// WaitOrCancel waits `delay_ns` on `clock` (nothing when it is not above 0)
// and throws ContextCanceledException as soon as `ctx` is cancelled, also
// when it already is. The waits between attempts of a retried request.
void WaitOrCancel(const std::shared_ptr<Context>& ctx, IClock* clock, int64_t delay_ns);

namespace async_value_detail {
// deadlineOf returns clock's now + `timeout_ns` (saturating), or no deadline
// without a timeout.
std::optional<int64_t> deadlineOf(IClock* clock, const std::optional<int64_t>& timeout_ns);
}  // namespace async_value_detail

// AsyncValueReader is the waiting side of an awaitable value.
template <typename T>
class AsyncValueReader {
 public:
  virtual ~AsyncValueReader() = default;

  // IsResolved tells whether a value or an error is stored; contexts play no
  // part.
  virtual bool IsResolved() = 0;
  // IsFulfilled is false when `ctx` is cancelled, else whether a value is
  // stored.
  virtual bool IsFulfilled(const std::shared_ptr<Context>& ctx) = 0;
  // IsRejected is true when `ctx` is cancelled, else whether an error is
  // stored.
  virtual bool IsRejected(const std::shared_ptr<Context>& ctx) = 0;
  // waitForResolveAndGetWithTimeout waits with the deadline now + `timeout_ns`
  // (saturating) on the value's clock, or without a deadline when no timeout
  // is given; see AsyncValue::waitForResolveAndGetWithDeadline.
  virtual const T& waitForResolveAndGetWithTimeout(
      const std::shared_ptr<Context>& ctx,
      const std::optional<int64_t>& timeout_ns = std::nullopt) = 0;
  virtual const T& waitForResolveAndGetWithTimeout(const std::shared_ptr<Context>& ctx,
                                                   const int64_t& timeout_ns) = 0;
};

// AsyncValueWriter is the settling side of an awaitable value.
template <typename T>
class AsyncValueWriter {
 public:
  virtual ~AsyncValueWriter() = default;

  // Resolve stores a copy of `value` and wakes every waiter. Throws
  // InternalError code 1, reason 28, "AsyncValue is already resolved" when a
  // value or an error is stored; the first outcome stays.
  virtual void Resolve(const T& value) = 0;
  // Reject stores `error` and wakes every waiter; fails as Resolve does.
  virtual void Reject(std::exception_ptr error) = 0;
};

// AsyncValue is a one-shot result: pending until Resolve or Reject, then
// settled for good. Held through std::shared_ptr; producers keep it as a
// writer, consumers as readers. Any number of threads may wait; one settles.
//
// Lock order: the value's mutex before the canceller mutex of a waiter's
// context (the predicates read the cancelled flag while the value's mutex is
// held). The canceller never takes the value's mutex while it holds its own.
template <typename T>
class AsyncValue : public AsyncValueReader<T>, public AsyncValueWriter<T> {
 public:
  // `clock` (not owned) gives the time for deadlines and wakes waiters.
  // With `refuse_on_main_thread`, a wait from a main-thread context fails.
  // `on_deadline`, when given, runs on the waiting thread each time a wait
  // ends at its deadline, with the value's mutex released, just before that
  // wait throws AsyncValueTimeoutError: it tells the producer that a waiter
  // gave up. What it throws is dropped.
  explicit AsyncValue(IClock* clock, bool refuse_on_main_thread = false,
                      std::function<void()> on_deadline = nullptr)
      : clock_(clock),
        refuse_on_main_thread_(refuse_on_main_thread),
        on_deadline_(std::move(on_deadline)) {}
  AsyncValue(const AsyncValue&) = delete;
  AsyncValue& operator=(const AsyncValue&) = delete;

  bool IsResolved() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_ != nullptr || error_ != nullptr;
  }

  bool IsFulfilled(const std::shared_ptr<Context>& ctx) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ctx->IsCanceled()) return false;
    return value_ != nullptr;
  }

  bool IsRejected(const std::shared_ptr<Context>& ctx) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ctx->IsCanceled()) return true;
    return error_ != nullptr;
  }

  const T& waitForResolveAndGetWithTimeout(
      const std::shared_ptr<Context>& ctx,
      const std::optional<int64_t>& timeout_ns = std::nullopt) override {
    return waitForResolveAndGetWithDeadline(ctx,
                                            async_value_detail::deadlineOf(clock_, timeout_ns));
  }

  const T& waitForResolveAndGetWithTimeout(const std::shared_ptr<Context>& ctx,
                                           const int64_t& timeout_ns) override {
    return waitForResolveAndGetWithTimeout(ctx, std::optional<int64_t>(timeout_ns));
  }

  // waitForResolveAndGetWithDeadline waits until the value is settled, the
  // context is cancelled or the wall-time `deadline_ns` of the value's clock
  // has passed (no deadline: no limit), and then:
  // - throws InternalError code 1, reason 133, "Cannot block waiting for
  //   AsyncValue resolution on the main thread" first of all, settled or
  //   not, when the value refuses main-thread waits and `ctx` is one;
  // - throws AsyncValueTimeoutError at the deadline, after the deadline hook;
  // - rethrows the stored exception of a rejected value;
  // - throws ContextCanceledException when `ctx` is cancelled, even when a
  //   value is stored;
  // - else returns the stored value.
  const T& waitForResolveAndGetWithDeadline(const std::shared_ptr<Context>& ctx,
                                            const std::optional<int64_t>& deadline_ns) const {
    if (refuse_on_main_thread_ && ctx->IsMainThread()) {
      throw InternalError(1, "Cannot block waiting for AsyncValue resolution on the main thread",
                          kMainThreadWaitReason);
    }
    // Declared before the lock, so it is disarmed after the lock is gone,
    // also when the wait ends with an exception.
    CancelWakeup wakeup(ctx, &mutex_, &cv_);
    std::unique_lock<std::mutex> lock(mutex_);
    const size_t slot = ctx->AddCancelCVWaiter(&cv_);
    bool settled_or_cancelled = true;
    try {
      const auto pred = [this, &ctx] {
        return error_ != nullptr || value_ != nullptr || ctx->IsCanceled();
      };
      if (!deadline_ns) {
        while (!pred()) cv_.wait(lock);
      } else {
        settled_or_cancelled = clock_->cond_wait_until(&cv_, lock, *deadline_ns, pred);
      }
    } catch (...) {
      ctx->RemoveCancelCVWaiter(slot);
      throw;
    }
    ctx->RemoveCancelCVWaiter(slot);
    if (!settled_or_cancelled) {
      lock.unlock();
      notifyDeadline();
      throw AsyncValueTimeoutError();
    }
    if (error_) std::rethrow_exception(error_);
    if (ctx->IsCanceled()) throw ContextCanceledException();
    return *value_;
  }

  void Resolve(const T& value) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwIfSettledLocked();
      value_ = std::make_unique<T>(value);
    }
    clock_->cond_notify_all(&cv_);
  }

  void Reject(std::exception_ptr error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      throwIfSettledLocked();
      error_ = std::move(error);
    }
    clock_->cond_notify_all(&cv_);
  }

 private:
  static constexpr int kSettledTwiceReason = 28;
  static constexpr int kMainThreadWaitReason = 133;

  void notifyDeadline() const {
    if (!on_deadline_) return;
    try {
      on_deadline_();
    } catch (...) {
      // The waiter's outcome is the time-out whatever the producer does.
    }
  }

  void throwIfSettledLocked() const {
    if (value_ != nullptr || error_ != nullptr) {
      throw InternalError(1, "AsyncValue is already resolved", kSettledTwiceReason);
    }
  }

  IClock* const clock_;
  mutable std::mutex mutex_;
  std::unique_ptr<T> value_;            // guarded by mutex_; never replaced once set
  std::exception_ptr error_;            // guarded by mutex_; never replaced once set
  mutable std::condition_variable cv_;  // waiters block here, with mutex_
  const bool refuse_on_main_thread_;
  const std::function<void()> on_deadline_;
};

}  // namespace halcyx
