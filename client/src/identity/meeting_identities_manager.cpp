#include "identity/meeting_identities_manager.h"

#include "foundation/worker_pool.h"

namespace halcyx {
namespace identity {

MeetingIdentitiesManager::MeetingIdentitiesManager(GlobalContext* gctx, IUserUISender& ui_sender,
                                                   ISelfIdentityCallback* self_callback,
                                                   const MeetingDesc& meeting,
                                                   const MeetingParticipant& me)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "MeetingIdentitiesManager"),
      ui_sender_(ui_sender),
      self_callback_(self_callback),
      meeting_(meeting),
      me_(me),
      ctx_(Context::NewWorkerThreadContext(Context::SourceApplication::kDefault)) {
  worker_ = std::thread([this] {
    RunThreadEntry(
        "contact_manager_worker", [this] { workerLoop(); }, this, ctx_);
  });
}

MeetingIdentitiesManager::~MeetingIdentitiesManager() = default;

void MeetingIdentitiesManager::ProcessParticipantInfo(const std::shared_ptr<Context>& /*ctx*/,
                                                      const ParticipantInfo& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_infos_.push_back(info);
  }
  gctx_->GetClock()->cond_notify_one(&cv_);
}

void MeetingIdentitiesManager::Shutdown(const std::shared_ptr<Context>& /*ctx*/) {
  std::call_once(shutdown_once_, [this] {
    ctx_->Cancel();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    gctx_->GetClock()->cond_notify_one(&cv_);
    if (worker_.joinable()) worker_.join();
  });
}

std::deque<ParticipantInfo> MeetingIdentitiesManager::PendingInfos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_infos_;
}

void MeetingIdentitiesManager::workerLoop() {
  ctx_->ResetLogTrace();
  std::unique_lock<std::mutex> lock(mutex_);
  // With no verification yet there is nothing to do on a tick, and queued
  // lists are no reason to wake: only Shutdown is. An untimed wait keeps
  // the idle thread off the user's clock, whose timed waiters tests count.
  cv_.wait(lock, [this] { return stopping_; });
}

}  // namespace identity
}  // namespace halcyx
