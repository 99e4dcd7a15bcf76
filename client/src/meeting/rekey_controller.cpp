/*
 * Runs a meeting's rekeys on one worker thread, driven by a single deadline that requests write
 * under mutex_ and announce on cv_. The loop sleeps until that deadline, clears it and calls the
 * rekeyer with the lock released; a failure leads to a growing pause and then a forced deadline. A
 * request made before Setup stays pending until the worker starts.
 */
#include "meeting/rekey_controller.h"

#include <chrono>
#include <string>

#include "foundation/worker_pool.h"

namespace halcyx {

namespace {
constexpr int64_t kNsPerSecond = 1'000'000'000;
}  // namespace

RekeyController::RekeyController(GlobalContext* gctx, IRekeyer* rekeyer)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "RekeyController"),
      rekeyer_(rekeyer) {}

RekeyController::~RekeyController() {
  try {
    Shutdown(nullptr);
  } catch (...) {
    // The destructor only makes sure no thread outlives the object.
  }
}

int64_t RekeyController::now() const { return gctx_->GetClock()->MonotonicTime(); }

int64_t RekeyController::dueAfterLastLocked() const {
  if (!rekeyed_) return now();
  return last_rekey_ns_ + rekey_timeout_s_ * kNsPerSecond;
}

void RekeyController::Setup(const std::shared_ptr<Context>& /*ctx*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (shutdown_ || started_) return;
  worker_ = std::thread([this] {
    RunThreadEntry(
        "rekey_worker", [this] { rekeyLoop(); }, this);
  });
  started_ = true;
}

void RekeyController::Shutdown(const std::shared_ptr<Context>& /*ctx*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    shutdown_ = true;
    started_ = false;
  }
  // The mutex is released by now because the worker must take it to see shutdown_; joining while
  // holding it would deadlock.
  gctx_->GetClock()->cond_notify_all(&cv_);
  if (worker_.joinable()) worker_.join();
}

void RekeyController::ForceRekey(const std::shared_ptr<Context>& /*ctx*/) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ns_ = std::make_unique<int64_t>(now());
  }
  gctx_->GetClock()->cond_notify_all(&cv_);
}

bool RekeyController::ScheduleRekeyForJoin() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With a last rekey at 100 s and a 10 s timeout, a join at 105 s gets false, and one at 110 s
  // makes a rekey due.
  const int64_t due = dueAfterLastLocked();
  if (due > now()) return false;
  deadline_ns_ = std::make_unique<int64_t>(due);
  gctx_->GetClock()->cond_notify_all(&cv_);
  return true;
}

void RekeyController::ScheduleRekeyForLeave() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t due = dueAfterLastLocked();
  // Departures at 105 s and 107 s after a rekey at 100 s both compute 110 s, so the second returns
  // here and shares the first's rekey.
  if (deadline_ns_ && *deadline_ns_ <= due) return;
  deadline_ns_ = std::make_unique<int64_t>(due);
  gctx_->GetClock()->cond_notify_all(&cv_);
}

void RekeyController::SetRekeyTimeout(std::chrono::seconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  rekey_timeout_s_ = timeout.count();
}

void RekeyController::rekeyLoop() {
  IClock* clock = gctx_->GetClock();
  while (true) {
    const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (deadline_ns_) {
        clock->cond_wait_for(&cv_, lock, *deadline_ns_ - clock->MonotonicTime(), [&] {
          return shutdown_ || (deadline_ns_ && *deadline_ns_ <= clock->MonotonicTime());
        });
      } else {
        cv_.wait(lock, [&] { return shutdown_ || deadline_ns_ != nullptr; });
      }
      if (shutdown_) return;
      // The wait may end on a deadline that was replaced meanwhile, so it is checked again before
      // being consumed.
      if (!deadline_ns_ || *deadline_ns_ > clock->MonotonicTime()) continue;
      // The time is taken before the rekey runs, so a failed attempt also counts as the last one.
      // Clearing the deadline first lets a request that arrives during the rekey set a new one
      // instead of being lost.
      last_rekey_ns_ = clock->MonotonicTime();
      rekeyed_ = true;
      deadline_ns_.reset();
    }
    bool failed = false;
    try {
      rekeyer_->Rekey(ctx);
    } catch (...) {
      failed = true;
    }
    if (!failed) {
      failures_in_a_row_ = 0;
      retry_pause_ns_ = kFirstRetryPauseNs;
    } else if (!afterFailure(ctx)) {
      return;
    }
  }
}

bool RekeyController::afterFailure(const std::shared_ptr<Context>& ctx) {
  if (++failures_in_a_row_ == kFailuresReported) {
    ErrorDesc error;
    error.code = 1;
    error.message = "meeting rekey failed " + std::to_string(kFailuresReported) +
                    " times in a row; retrying with back-off";
    try {
      rekeyer_->OnHalcyxError(ctx, error);
    } catch (...) {
      // The report is a courtesy; the retries go on without it.
    }
  }
  const int64_t pause = retry_pause_ns_;
  // Successive pauses are 300, 600, 1200, 2400, 4800 and 9600 ms, then 10 s.
  retry_pause_ns_ = pause * 2 < kMaxRetryPauseNs ? pause * 2 : kMaxRetryPauseNs;
  IClock* clock = gctx_->GetClock();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only shutdown_ ends this wait early; a request made meanwhile sets the deadline but does not
    // shorten the pause.
    clock->cond_wait_for(&cv_, lock, pause, [&] { return shutdown_; });
    if (shutdown_) return false;
  }
  ForceRekey(ctx);
  return true;
}

}  // namespace halcyx
