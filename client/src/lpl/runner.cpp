#include "lpl/runner.h"

#include <algorithm>

#include "core/board_tasks.h"
#include "core/manager.h"
#include "core/notification_tasks.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "foundation/worker_pool.h"
#include "lpl/meeting_label.h"
#include "protocol/dizu/dizu.h"
#include "protocol/meeting_lock/lock_rejection.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr int32_t kBootstrapAbandonedReason = 85;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int kRejectedCode = 7004;
constexpr int32_t kKeyedHashNotFoundReason = 151;

}  // namespace

Runner::Runner(const MeetingFeatureFlags* flags, GlobalContext* gctx,
               ParticipantKeyPacks* key_packs, IMeetingValueSetter* setter,
               IHeartbeatListener* listener, IMeetingFinder* finder,
               identity::ISelfIdentityCallback* self_identity, const MeetingParticipant& me,
               const MeetingDesc& meeting)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "LPL", MeetingLoggerLabel(meeting, me)),
      flags_(flags),
      key_packs_(key_packs),
      setter_(setter),
      listener_(listener),
      finder_(finder),
      me_(gctx->GetUID(), me, "", "", false, HXDeviceID(), ParticipantInfoUserIdentity()),
      meeting_(meeting),
      sender_(gctx, meeting, me, self_identity, true),
      bootstrap_status_(std::make_shared<AsyncValue<Empty>>(gctx->GetClock())) {
  worker_ = std::thread([this] {
    RunThreadEntry(
        "lpl_worker", [this] { workerLoop(); }, this);
  });
}

Runner::~Runner() {
  try {
    Shutdown(Context::NewWorkerThreadContext(Context::SourceApplication::kDefault));
  } catch (...) {
    // The thread is joined whatever the sender's shutdown does.
  }
}

void Runner::fulfillStatePromiseForTests() {}

void Runner::pushToAsyncQueueForTests(const std::shared_ptr<Context>& /*ctx*/) {}

tarnik::signing::DetachedSig Runner::signHeartbeat(
    const client::LPLHeartbeatSigMaterial& material) const {
  return gctx_->GetDeviceKey().Sign(constants::kLabel1ClientOnlySigLeaderParticipantList,
                                    dizu::DizuHash(material));
}

bool Runner::isWorkerLoopStalled() { return false; }

void Runner::workerLoop() {
  IClock* clock = gctx_->GetClock();
  std::unique_lock<std::mutex> lock(mutex_);
  const int64_t tick_ns = tick_.count() * kNsPerSecond;
  int64_t tick_deadline = clock->UTCnow() + tick_ns;
  while (true) {
    const bool woken = clock->cond_wait_until(&cv_, lock, tick_deadline, [this] {
      return shutdown_ || (!isWorkerLoopStalled() && (pending_leader_change_ || wake_));
    });
    if (shutdown_) break;
    // No cycle runs yet: a wake-up or a leader change is taken and the
    // tick goes on (left pending, it would make every wait return at once).
    wake_ = false;
    pending_leader_change_ = false;
    if (!woken) tick_deadline += tick_ns;
  }
  lock.unlock();
  try {
    if (!bootstrap_status_->IsResolved()) {
      bootstrap_status_->Reject(std::make_exception_ptr(InternalError(
          1, "bootstrap won't happen since LPL has shutdown", kBootstrapAbandonedReason)));
    }
  } catch (const InternalError&) {
    // Settled meanwhile: the first outcome stays.
  }
}

void Runner::notify() { gctx_->GetClock()->cond_notify_one(&cv_); }

void Runner::OnLPLHeartbeat(const std::shared_ptr<Context>& ctx,
                            const client::LPLHeartbeat& heartbeat) {
  RequireWorkerThread(ctx, "OnLPLHeartbeat", __LINE__);
  std::unique_lock<std::mutex> lock(mutex_);
  if (am_leader_) {
    onOwnHeartbeatEchoLocked(heartbeat);
    heartbeats_.clear();
    return;
  }
  heartbeats_.push_back(heartbeat);
  lock.unlock();
  notify();
}

void Runner::OnKeyRotation(const std::shared_ptr<Context>& ctx, const uint32_t& generation,
                           const std::chrono::milliseconds& delay) {
  RequireWorkerThread(ctx, "OnKeyRotation", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!in_use_generation_ || generation > *in_use_generation_) in_use_generation_ = generation;
  if (!am_leader_) {
    key_rotations_.push_back(
        KeyRotation{generation, gctx_->GetClock()->MonotonicTime(), delay.count()});
  }
}

void Runner::OnLeaderChange(const std::shared_ptr<Context>& ctx,
                            const std::pair<LeaderInfo, LeaderInfo>& leaders) {
  RequireWorkerThread(ctx, "OnLeaderChange", __LINE__);
  const LeaderInfo& next = leaders.first;
  bool code_changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next.record.IsEmpty() || next.record.SamePerson(leader_.record)) return;
    code_changed =
        !leader_.record.IsEmpty() && next.security_code &&
        leader_.record.get_device_public_key_hex() != next.record.get_device_public_key_hex();
    pending_leader_change_ = true;
    leader_ = next;
    past_leader_ = leaders.second;
  }
  if (code_changed) {
    gctx_->GetManager()->PushOrRunTask(ctx,
                                       std::make_unique<OnLeaderSecurityCodeChangedTask>(meeting_));
  }
  notify();
}

void Runner::Shutdown(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  notify();
  if (worker_.joinable()) worker_.join();
  sender_.Shutdown(ctx);
}

void Runner::OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                                    const MeetingParticipant& author) {
  sender_.OnIdentitySharingToken(ctx, author);
}

void Runner::OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx) {
  sender_.OnIdentitySharingTokensReady(ctx);
}

size_t Runner::NumQueuedHeartbeats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heartbeats_.size();
}

void Runner::InitializeMe(const std::shared_ptr<Context>& /*ctx*/, const ParticipantInfoUser& me) {
  std::lock_guard<std::mutex> lock(mutex_);
  me_ = me;
}

void Runner::AddKeyedParticipant(const std::shared_ptr<Context>& ctx,
                                 const ParticipantInfoUser& record) {
  RequireWorkerThread(ctx, "AddKeyedParticipant", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (membership_.Admit(record)) {
      case Membership::Admission::kKicked:
        // Told with the mutex held, so that no admission slips in between.
        listener_->OnParticipantRejected(ctx, record.get_participant());
        throw InternalError(kRejectedCode, "Kicked user rejected from meeting.",
                            error_reason::kNone);
      case Membership::Admission::kLocked:
        sendMeetingLockRejection(ctx, record);
        throw InternalError(kRejectedCode,
                            "Meeting locked policy violated, new participant rejected.",
                            error_reason::kNone);
      case Membership::Admission::kAdmitted:
      case Membership::Admission::kAlreadyKeyed:
        break;
    }
  }
  notify();
}

void Runner::sendMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                      const ParticipantInfoUser& p) {
  const client::MeetingLockRejection rejection =
      meeting_lock::SignLockRejection(gctx_->GetDeviceKey().GetSigningKeyPair().GetKeyPair());
  const BulletinBoardItem item(me_.get_participant(),
                               constants::kBoardCategoryMeetingLockRejection,
                               protoBytesToBytes(protoSerializeToString(rejection)));
  gctx_->GetManager()->PushTask(
      ctx, std::make_unique<PostToUserTask>(meeting_, item, p.get_participant()));
}

void Runner::RemoveParticipant(const std::shared_ptr<Context>& ctx,
                               const ParticipantInfoUser& record,
                               const ParticipantLeftReason& reason) {
  removeParticipant(ctx, record, record.ToMapKey(), reason);
}

void Runner::RemoveParticipantByMapKey(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant::MapKey& key,
                                       const ParticipantLeftReason& reason) {
  removeParticipant(ctx, std::nullopt, key, reason);
}

void Runner::removeParticipant(const std::shared_ptr<Context>& ctx,
                               const std::optional<ParticipantInfoUser>& record,
                               const MeetingParticipant::MapKey& key,
                               ParticipantLeftReason reason) {
  RequireWorkerThread(ctx, "removeParticipant", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!membership_.QueueRemoval(record, key, reason)) return;
  }
  notify();
}

void Runner::drainRemovalQueueLocked(const std::shared_ptr<Context>& /*ctx*/) {
  membership_.DrainRemovalQueue(departed_);
}

bool Runner::IsQueuedForRemoval(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& participant) {
  RequireWorkerThread(ctx, "IsQueuedForRemoval", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  return membership_.IsQueuedForRemoval(participant);
}

void Runner::OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                        const ParticipantInfoUser& record) {
  RequireWorkerThread(ctx, "OnParticipantProfileUpdate", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (me_.SamePerson(record)) me_ = record;
    if (!membership_.ProfileUpdate(record)) {
      throw InternalError(2, "OnParticipantProfileUpdate: participant not found",
                          error_reason::kNone);
    }
  }
  notify();
}

void Runner::CheckDeviceKey(const std::shared_ptr<Context>& /*ctx*/, const UserID& uid,
                            const std::string& hwid, const std::string& key_hex) const {
  departed_.Check(uid, hwid, key_hex);
}

tarnik::Hash32 Runner::GetKeyedParticipantPKPHash(const std::shared_ptr<Context>& /*ctx*/,
                                                  const MeetingParticipant& participant) const {
  for (const auto& record : GetKeyedParticipants()) {
    if (record.get_participant() == participant) return protoBytesToHash(record.get_pkp_hash());
  }
  throw ClientException(1,
                        "GetKeyedParticipantPKPHash: unable to find keyed participant PKP hash: "
                        "mp: " + participant.printf(),
                        kKeyedHashNotFoundReason);
}

void Runner::HandleMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                      const ParticipantInfoUser& /*author*/,
                                      const client::MeetingLockRequest& /*request*/) {
  RequireWorkerThread(ctx, "HandleMeetingLockRequest", __LINE__);
}

std::vector<ParticipantInfoUser> Runner::GetKeyedParticipants() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return membership_.Keyed();
}

ParticipantInfo Runner::GetParticipantInfo(const std::shared_ptr<Context>& ctx) {
  return sender_.GetParticipantInfoAndClearPending(ctx);
}

std::optional<UserID> Runner::UIDForParticipant(const std::shared_ptr<Context>& /*ctx*/,
                                                const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = membership_.users().find(participant.ToMapKey());
  if (found == membership_.users().end()) return std::nullopt;
  return found->second;
}

}  // namespace lpl
}  // namespace halcyx
