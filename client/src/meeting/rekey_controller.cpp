#include "meeting/rekey_controller.h"

#include <chrono>

#include "foundation/worker_pool.h"

namespace halcyx {

namespace {
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr auto kRetryPause = std::chrono::milliseconds(300);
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

int64_t RekeyController::now() const { return gctx_->GetClock()->UTCnow(); }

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
  const int64_t due = last_rekey_ns_ + rekey_timeout_s_ * kNsPerSecond;
  if (due > now()) return false;
  deadline_ns_ = std::make_unique<int64_t>(due);
  gctx_->GetClock()->cond_notify_all(&cv_);
  return true;
}

void RekeyController::ScheduleRekeyForLeave() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t due = last_rekey_ns_ + rekey_timeout_s_ * kNsPerSecond;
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
        clock->cond_wait_until(&cv_, lock, *deadline_ns_, [&] {
          return shutdown_ || (deadline_ns_ && *deadline_ns_ <= clock->UTCnow());
        });
      } else {
        cv_.wait(lock, [&] { return shutdown_ || deadline_ns_ != nullptr; });
      }
      if (shutdown_) return;
      if (!deadline_ns_ || *deadline_ns_ > clock->UTCnow()) continue;
      last_rekey_ns_ = clock->UTCnow();
      deadline_ns_.reset();
    }
    try {
      rekeyer_->Rekey(ctx);
    } catch (...) {
      std::this_thread::sleep_for(kRetryPause);
      ForceRekey(ctx);
    }
  }
}

}  // namespace halcyx
