#include "foundation/async_value.h"

#include <atomic>
#include <utility>

namespace halcyx {

// State is shared between the waiter and its cancel callback, which the
// canceller may still be running after the waiter has left: the callback
// keeps the state alive and learns through `armed` whether the waiter's mutex
// and condition variable still exist.
struct CancelWakeup::State {
  std::mutex gate;    // taken before the waiter's mutex
  bool armed = true;  // guarded by gate
  std::mutex* mutex;
  std::condition_variable* cv;
};

namespace {

std::string nextCallbackKey() {
  static std::atomic<uint64_t> counter{0};
  return "halcyx.cancel-wakeup." + std::to_string(counter.fetch_add(1));
}

}  // namespace

namespace async_value_detail {

std::optional<int64_t> deadlineOf(IClock* clock, const std::optional<int64_t>& timeout_ns) {
  if (!timeout_ns) return std::nullopt;
  return DeadlineAfter(clock->UTCnow(), *timeout_ns);
}

}  // namespace async_value_detail

CancelWakeup::CancelWakeup(const std::shared_ptr<Context>& ctx, std::mutex* mutex,
                           std::condition_variable* cv)
    : canceler_(ctx->GetCanceler()), state_(std::make_shared<State>()), key_(nextCallbackKey()) {
  state_->mutex = mutex;
  state_->cv = cv;
  std::shared_ptr<State> state = state_;
  canceler_->AddCancelCallback(key_, [state] {
    std::lock_guard<std::mutex> gate(state->gate);
    if (!state->armed) return;
    // The cancelled flag is already set. Once the waiter's mutex is ours the
    // waiter has either seen the flag or is blocked on the condition
    // variable, where this notification reaches it.
    { std::lock_guard<std::mutex> waiter(*state->mutex); }
    state->cv->notify_all();
  });
}

CancelWakeup::~CancelWakeup() { Disarm(); }

void WaitOrCancel(const std::shared_ptr<Context>& ctx, IClock* clock, int64_t delay_ns) {
  if (delay_ns > 0) {
    std::mutex mutex;
    std::condition_variable cv;
    // Made before the lock and disarmed after it is released: a cancellation
    // that lands between the check and the block still wakes the wait.
    CancelWakeup wakeup(ctx, &mutex, &cv);
    std::unique_lock<std::mutex> lock(mutex);
    clock->cond_wait_for(&cv, lock, delay_ns, [&ctx] { return ctx->IsCanceled(); });
  }
  ctx->ThrowOnCanceled();
}

void CancelWakeup::Disarm() {
  if (!state_) return;
  {
    std::lock_guard<std::mutex> gate(state_->gate);
    state_->armed = false;
  }
  canceler_->RemoveCancelCallback(key_);
  state_.reset();
}

}  // namespace halcyx
