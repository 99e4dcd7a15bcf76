#include "identity/meeting_identities_manager.h"

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <unordered_set>
#include <utility>

#include "core/board_tasks.h"
#include "core/user_services.h"
#include "foundation/async_value.h"
#include "foundation/clock.h"
#include "foundation/pipeliner.h"
#include "foundation/proto_bytes.h"
#include "foundation/url.h"
#include "foundation/worker_pool.h"
#include "identity/user_for_idp_verification.h"
#include "keys/public_key_hex.h"
#include "protocol/halcyxd/v1/halcyxd_idp.pb.h"
#include "protocol/halcyxd/v1/idp.pb.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace identity {

namespace {

constexpr int32_t kNoAttestationReason = 115;
constexpr char kJobsCancelKey[] = "MeetingIdentitiesManager jobs";

// NoContactHistory is the history of every report: the manager keeps none.
ParticipantContactHistory NoContactHistory() {
  ParticipantContactHistory history;
  history.history_status = ContactHistoryStatus::NO_IDENTITY;
  return history;
}

// Keys is the set of map keys of `lists`' records.
std::unordered_set<MeetingParticipant::MapKey> Keys(
    std::initializer_list<const std::vector<ParticipantInfoUser>*> lists) {
  std::unordered_set<MeetingParticipant::MapKey> keys;
  for (const auto* list : lists) {
    for (const auto& user : *list) keys.insert(user.ToMapKey());
  }
  return keys;
}

void EraseNamed(std::vector<ParticipantInfoUser>& list,
                const std::unordered_set<MeetingParticipant::MapKey>& a,
                const std::unordered_set<MeetingParticipant::MapKey>* b = nullptr) {
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const ParticipantInfoUser& user) {
                              const auto key = user.ToMapKey();
                              return a.count(key) != 0 || (b != nullptr && b->count(key) != 0);
                            }),
             list.end());
}

bool Empty(const ParticipantInfo& info) {
  return info.keyed.empty() && info.left.empty() && info.kicked.empty();
}

}  // namespace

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

MeetingIdentitiesManager::~MeetingIdentitiesManager() {
  try {
    Shutdown(nullptr);
  } catch (...) {
    // Nothing is left to stop: Shutdown fails only before it joins.
  }
}

void MeetingIdentitiesManager::ProcessParticipantInfo(const std::shared_ptr<Context>& /*ctx*/,
                                                      const ParticipantInfo& info) {
  // What a queued list would still do for a participant this list names
  // again is superseded: a newer look-up reads the same board, a departure
  // undoes the look-ups before it. What is left per participant is at most
  // a departure followed by a look-up, so the queue stays as long as the
  // meeting is wide however long the worker is busy.
  const auto named = Keys({&info.keyed});
  const auto gone = Keys({&info.left, &info.kicked});
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_infos_.begin(); it != pending_infos_.end();) {
      EraseNamed(it->keyed, named, &gone);
      EraseNamed(it->left, gone);
      EraseNamed(it->kicked, gone);
      it = Empty(*it) ? pending_infos_.erase(it) : it + 1;
    }
    if (!Empty(info)) pending_infos_.push_back(info);
  }
  gctx_->GetClock()->cond_notify_one(&cv_);
}

void MeetingIdentitiesManager::Shutdown(const std::shared_ptr<Context>& /*ctx*/) {
  std::call_once(shutdown_once_, [this] {
    // Cancelling first ends the running jobs and waits on the network.
    ctx_->Cancel();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    gctx_->GetClock()->cond_notify_one(&cv_);
    if (!worker_.joinable()) return;
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();  // a report that let the manager go: it ends on its own
    } else {
      worker_.join();
    }
  });
}

std::deque<ParticipantInfo> MeetingIdentitiesManager::PendingInfos() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_infos_;
}

void MeetingIdentitiesManager::HoldListsForTesting(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_lists_ = hold;
  }
  gctx_->GetClock()->cond_notify_one(&cv_);
}

void MeetingIdentitiesManager::workerLoop() {
  IClock* const clock = gctx_->GetClock();
  for (;;) {
    ctx_->ResetLogTrace();
    std::unique_lock<std::mutex> lock(mutex_);
    clock->cond_wait_for(&cv_, lock, MillisToNanos(static_cast<int64_t>(tick_period_ms_)), [this] {
      return stopping_ || (!hold_lists_ && !pending_infos_.empty()) || !pending_users_.empty();
    });
    if (stopping_) return;
    try {
      tickLocked(ctx_, lock);
    } catch (const std::exception&) {
      // The tick's state changes stand; the next pass goes on from there.
      // Only the code is logged: a text may carry what a server answered.
      HX_LOG(ctx_, "identity tick failed with code " +
                       std::to_string(ExceptionToErrorDesc("tick", std::current_exception()).code));
    } catch (...) {
      return;
    }
  }
}

void MeetingIdentitiesManager::tickLocked(const std::shared_ptr<Context>& ctx,
                                          std::unique_lock<std::mutex>& lock) {
  std::deque<ParticipantInfo> lists;
  if (!hold_lists_) lists.swap(pending_infos_);
  const bool handled = !lists.empty();
  if (handled) {
    // The board reads wait for the host's main thread: never with the
    // mutex held, which ProcessParticipantInfo's callers need.
    lock.unlock();
    for (ParticipantInfo& info : lists) {
      if (ctx->IsCanceled()) break;
      filter_hidden_keyed_participants(ctx, info);
      queueToLoaders(ctx, info);
    }
    lock.lock();
    if (stopping_) return;
  }
  if (!handled && pending_users_.empty()) return;
  processQueuesLocked(ctx, lock);
}

void MeetingIdentitiesManager::processQueuesLocked(const std::shared_ptr<Context>& ctx,
                                                   std::unique_lock<std::mutex>& lock) {
  if (pending_users_.empty()) return;
  // The local user first, so that its own result does not queue behind the
  // others'.
  std::vector<std::unique_ptr<IdUser>> batch;
  const auto mine = pending_users_.find(me_.ToMapKey());
  if (mine != pending_users_.end()) {
    batch.push_back(std::move(mine->second));
    pending_users_.erase(mine);
  }
  const size_t most = static_cast<size_t>(2 * pipeline_width_);
  for (auto it = pending_users_.begin(); it != pending_users_.end() && batch.size() < most;) {
    batch.push_back(std::move(it->second));
    it = pending_users_.erase(it);
  }

  lock.unlock();
  std::vector<std::unique_ptr<IdUser>> dropped = runJobs(ctx, std::move(batch));
  lock.lock();

  // Participants whose jobs were cut short are tried again from the start
  // at the next tick, unless a newer look-up is waiting already.
  for (auto& user : dropped) {
    const MapKey key = user->user.ToMapKey();
    seen_visibility_.erase(key);
    pending_users_.emplace(key, std::move(user));
  }
}

std::vector<std::unique_ptr<MeetingIdentitiesManager::IdUser>> MeetingIdentitiesManager::runJobs(
    const std::shared_ptr<Context>& ctx, std::vector<std::unique_ptr<IdUser>> batch) {
  std::vector<std::unique_ptr<IdUser>> dropped;
  if (batch.empty()) return dropped;
  IClock* const clock = gctx_->GetClock();

  // The tick's jobs get a context of their own: their time-out cancels it
  // and leaves the worker's context, and so the later ticks, alone, while
  // Shutdown's cancellation of the worker's context reaches them through
  // the callback.
  const std::shared_ptr<Context> jobs_ctx = ctx->Clone();
  struct CallbackGuard {
    const std::shared_ptr<Context>& ctx;
    ~CallbackGuard() { ctx->RemoveCancelCallback(kJobsCancelKey); }
  };
  {
    std::weak_ptr<Context> weak = jobs_ctx;
    ctx->AddCancelCallback(kJobsCancelKey, [weak] {
      if (auto jobs = weak.lock()) jobs->Cancel();
    });
  }
  const CallbackGuard guard{ctx};
  if (ctx->IsCanceled()) jobs_ctx->Cancel();

  // Copies to try again with: a job owns its participant and drops it when
  // it is cancelled.
  std::vector<std::unique_ptr<IdUser>> copies;
  copies.reserve(batch.size());
  for (const auto& user : batch) copies.push_back(std::make_unique<IdUser>(*user));
  auto reported = std::make_shared<std::vector<bool>>(batch.size(), false);

  const int64_t deadline = DeadlineAfter(
      clock->MonotonicTime(), MillisToNanos(static_cast<int64_t>(job_wait_minutes_) * 60000));
  const auto remaining = [&] { return SaturatingSub(deadline, clock->MonotonicTime()); };
  {
    std::lock_guard<std::mutex> jobs_lock(jobs_mutex_);
    running_jobs_ = 0;
  }

  // JobEnd counts a job out and wakes the worker, also when the job throws.
  struct JobEnd {
    MeetingIdentitiesManager* self;
    IClock* clock;
    ~JobEnd() {
      {
        std::lock_guard<std::mutex> jobs_lock(self->jobs_mutex_);
        --self->running_jobs_;
      }
      clock->cond_notify_all(&self->jobs_cv_);
    }
  };

  bool timed_out = false;
  {
    Pipeliner pipeliner(jobs_ctx, pipeline_width_);
    // The deadline is on the user's clock, which the Pipeliner's own timed
    // wait does not follow; it only joins once the jobs are done or
    // cancelled.
    CancelWakeup wakeup(jobs_ctx, &jobs_mutex_, &jobs_cv_);
    for (size_t i = 0; i < batch.size(); ++i) {
      {
        std::unique_lock<std::mutex> jobs_lock(jobs_mutex_);
        const bool free = clock->cond_wait_for(&jobs_cv_, jobs_lock, remaining(), [&] {
          return running_jobs_ < pipeline_width_ || jobs_ctx->IsCanceled();
        });
        if (!free) {
          timed_out = true;
          break;
        }
        if (jobs_ctx->IsCanceled()) break;
        ++running_jobs_;
      }
      auto holder = std::make_shared<std::unique_ptr<IdUser>>(std::move(batch[i]));
      try {
        pipeliner.Run([this, clock, holder, reported, i](const std::shared_ptr<Context>& job_ctx) {
          const JobEnd end{this, clock};
          const bool done = processRemote(job_ctx, std::move(*holder));
          std::lock_guard<std::mutex> jobs_lock(jobs_mutex_);
          (*reported)[i] = done;
        });
      } catch (const std::exception&) {
        // No thread for it: it and the rest wait for the next tick.
        {
          std::lock_guard<std::mutex> jobs_lock(jobs_mutex_);
          --running_jobs_;
        }
        break;
      }
    }
    if (!timed_out) {
      std::unique_lock<std::mutex> jobs_lock(jobs_mutex_);
      timed_out = !clock->cond_wait_for(&jobs_cv_, jobs_lock, remaining(), [&] {
        return running_jobs_ == 0 || jobs_ctx->IsCanceled();
      });
    }
    if (timed_out) jobs_ctx->Cancel();
    wakeup.Disarm();
    try {
      pipeliner.Wait();
    } catch (const ContextCanceledException&) {
      // The time-out or Shutdown: the cancelled jobs ended unreported.
    }
  }

  std::lock_guard<std::mutex> jobs_lock(jobs_mutex_);
  for (size_t i = 0; i < copies.size(); ++i) {
    if (!(*reported)[i]) dropped.push_back(std::move(copies[i]));
  }
  return dropped;
}

void MeetingIdentitiesManager::filter_hidden_keyed_participants(const std::shared_ptr<Context>& ctx,
                                                                ParticipantInfo& info) {
  std::vector<ParticipantInfoUser> kept;
  kept.reserve(info.keyed.size());
  for (ParticipantInfoUser& user : info.keyed) {
    if (user.get_identity().get_id_visibility().visible) {
      kept.push_back(std::move(user));
      continue;
    }
    ParticipantInfoUserIdentity identity;
    identity.set_verification_status(ParticipantVerificationStatus::NO_IDENTITY);
    identity.set_contact_history(NoContactHistory());
    try {
      ui_sender_.SendUserIdentity(ctx, user.get_participant(), identity, "");
    } catch (const std::exception&) {
      // The report is the sender's to make; nothing here depends on it.
    }
  }
  info.keyed = std::move(kept);
}

void MeetingIdentitiesManager::queueToLoaders(const std::shared_ptr<Context>& ctx,
                                              const ParticipantInfo& info) {
  for (const ParticipantInfoUser& user : info.keyed) {
    if (ctx->IsCanceled()) return;
    auto id_user = std::make_unique<IdUser>();
    id_user->user = user;
    processInitialLookups(ctx, std::move(id_user));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto* list : {&info.left, &info.kicked}) {
    for (const ParticipantInfoUser& user : *list) {
      const MapKey key = user.ToMapKey();
      pending_users_.erase(key);
      seen_visibility_.erase(key);
    }
  }
}

void MeetingIdentitiesManager::processInitialLookups(const std::shared_ptr<Context>& ctx,
                                                     std::unique_ptr<IdUser> user) {
  try {
    std::optional<client::IdentitySharingToken> token =
        getIdentitySharingToken(ctx, user->get_mp());
    if (!token) {
      user->identity.set_verification_status(ParticipantVerificationStatus::NO_IDENTITY);
      user->identity.set_contact_history(NoContactHistory());
      completeUserVerification(ctx, std::move(user), std::nullopt);
      return;
    }
    user->token = std::move(*token);
    std::string visibility = protoSerializeToString(user->token.id_visibility());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const MapKey key = user->user.ToMapKey();
      const auto seen = seen_visibility_.find(key);
      if (seen != seen_visibility_.end() && seen->second == visibility) return;
      seen_visibility_[key] = std::move(visibility);
      user->need_idp = user->token.id_visibility().share_attestation();
      user->identity.set_contact_history(NoContactHistory());
      if (user->need_idp) {
        pending_users_[key] = std::move(user);
        return;
      }
    }
    user->identity.set_verification_status(ParticipantVerificationStatus::NO_IDENTITY);
    completeUserVerification(ctx, std::move(user), std::nullopt);
  } catch (const ContextCanceledException&) {
    // Shutting down: nobody is waiting for this participant any more.
  } catch (const std::exception&) {
    if (!user) return;
    const ErrorDesc error = ExceptionToErrorDesc("processInitialLookups", std::current_exception());
    completeUserVerification(ctx, std::move(user), error);
  }
}

std::optional<client::IdentitySharingToken> MeetingIdentitiesManager::getIdentitySharingToken(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant) {
  // The read waits for the host whatever the context says: a cancelled
  // worker does not start one.
  ctx->ThrowOnCanceled();
  Manager* const manager = gctx_->GetManager();
  if (manager == nullptr) {
    throw ClientException(1, "getIdentitySharingToken: no task manager", error_reason::kNone);
  }
  const std::string category = constants::kBoardCategoryIdentitySharingToken;
  BulletinBoardFilter filter;
  filter.category = &category;
  filter.sender = &participant;
  const std::vector<BulletinBoardItem> posts =
      GetFromBoardTask::RunSync(*manager, ctx, meeting_, filter);
  // The host keeps posts in post order; a participant who changed its
  // settings has posted again, and its last post is the one that counts.
  // Posts the host should not have handed over are not taken for it.
  const MapKey key = participant.ToMapKey();
  for (auto it = posts.rbegin(); it != posts.rend(); ++it) {
    if (it->category != category || it->sender.ToMapKey() != key) continue;
    try {
      return local_records::ParseIdentitySharingToken(
          std::string(it->payload.begin(), it->payload.end()));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool MeetingIdentitiesManager::processRemote(const std::shared_ptr<Context>& ctx,
                                             std::unique_ptr<IdUser> user) {
  return processRemoteNoSigchain(ctx, std::move(user));
}

bool MeetingIdentitiesManager::processRemoteNoSigchain(const std::shared_ptr<Context>& ctx,
                                                       std::unique_ptr<IdUser> user) {
  try {
    const ParticipantInfoUser& record = user->user;
    const tarnik::signing::PublicKey device_key =
        EdDSAPublicKeyFromHex(record.get_device_public_key_hex());
    const tarnik::ByteSpan key_bytes = device_key.bytes();

    halcyxd::v1::GetIDPAttestationRequest request;
    request.mutable_uid()->set_value(record.get_uid());
    request.mutable_device_key()->set_value(
        std::string(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size()));
    *request.mutable_meeting_token() = local_records::MeetingTokenFor(user->token);
    *request.mutable_id_visibility() = user->token.id_visibility();
    request.mutable_meeting_user_id()->set_value(record.get_meeting_uid().toString());

    const halcyxd::v1::GetIDPAttestationResponse response =
        gctx_->GetHXClient()->GetAttestation(ctx, request);
    const std::string& attestation_bytes = response.signed_attestation().attestation_bytes();
    if (attestation_bytes.empty()) {
      throw ClientException(1,
                            "processRemoteNoSigchain: need_idp is true but KeyServer didn't return "
                            "an attestation",
                            kNoAttestationReason);
    }
    const FQDN idp_domain =
        FQDN::ParseWithErrMsg(response.info().idp_domain(), "participant's IDP domain is invalid");
    const FQDN adn = FQDN::ParseWithErrMsg(response.info().adn(), "participant's ADN is invalid");
    const auto attestation =
        protoParseFromString<halcyxd::v1::SignedIDPAttestation>(attestation_bytes);
    const uint32_t cloud_id = record.get_identity().get_id_info().value;
    const UserForIdpVerificationWithoutSigchains view(attestation, record.get_uid(), device_key,
                                                      idp_domain, adn, response.info().email(),
                                                      cloud_id);
    const IdentityAttestationData verified = gctx_->GetIdpManager()->VerifyIAT(ctx, view);

    VerifiedIdentityAttestationData data;
    data.name = verified.name;
    data.email = verified.email;
    data.adn = adn.ToString();
    data.iss = verified.iss;
    data.idp_type = verified.idp_type;
    user->identity.set_identity_attestation_data(std::move(data));
    user->identity.set_has_idp_attestation(true);
    user->identity.set_verification_status(ParticipantVerificationStatus::VERIFIED);
    completeUserVerification(ctx, std::move(user), std::nullopt);
    return true;
  } catch (const ContextCanceledException&) {
    return false;
  } catch (const std::exception&) {
    // A failure that the cancellation caused (a request cut off, say) is
    // no verdict on the participant.
    if (ctx->IsCanceled() || !user) return false;
    const ErrorDesc error =
        ExceptionToErrorDesc("processRemoteNoSigchain", std::current_exception());
    completeUserVerification(ctx, std::move(user), error);
    return true;
  }
}

void MeetingIdentitiesManager::completeUserVerification(const std::shared_ptr<Context>& ctx,
                                                        std::unique_ptr<IdUser> user,
                                                        const std::optional<ErrorDesc>& error) {
  std::string text;
  if (error) {
    user->identity.set_verification_status(ParticipantVerificationStatus::FAILED_VERIFICATION);
    text = error->printf();
  }
  const MeetingParticipant participant = user->get_mp();
  try {
    ui_sender_.SendUserIdentity(ctx, participant, user->identity, text);
  } catch (const std::exception&) {
    // The sender's failure is its own; the own-identity callback still hears.
  }
  if (self_callback_ != nullptr && participant == me_) {
    try {
      self_callback_->CurrentUserIdentityChanged(ctx, user->token.id_visibility(), user->identity,
                                                 error);
    } catch (const std::exception&) {
      // As above: nothing of the manager's depends on the callback.
    }
  }
}

}  // namespace identity
}  // namespace halcyx
