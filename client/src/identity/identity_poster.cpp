#include "identity/identity_poster.h"

#include <exception>
#include <utility>
#include <vector>

#include "core/board_tasks.h"
#include "core/manager.h"
#include "core/notification_tasks.h"
#include "core/user_services.h"
#include "foundation/proto_bytes.h"
#include "foundation/scope_exit.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/dizu/dizu.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "protocol/types/identity_visibility.h"

namespace halcyx {

namespace {

constexpr int32_t kPosterReason = 75;
constexpr int32_t kAccountNotInIdp = 30001;

std::string flagsText(const IdentityPoster::VisibilitySettings& s) {
  return std::string("share_attestation=") + (s.share_attestation ? "1" : "0") +
         " show_email=" + (s.show_email ? "1" : "0") + " show_name=" + (s.show_name ? "1" : "0");
}

}  // namespace

IdentityPoster::IdentityPoster(GlobalContext* gctx, WorkerThread& worker,
                               const MeetingDesc& meeting, const MeetingParticipant& me)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "IdentityPoster"),
      worker_(worker),
      meeting_(meeting),
      me_(me) {}

IdentityPoster::~IdentityPoster() {
  std::shared_ptr<Context> in_flight;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight = post_thread_ctx_.lock();
  }
  cancelOutsideLock(in_flight);
}

void IdentityPoster::cancelOutsideLock(const std::shared_ptr<Context>& in_flight) {
  // The context's cancel callbacks run on this thread and may call the host
  // (a web request of the post being withdrawn), so never under `mutex_`.
  if (in_flight && !in_flight->IsCanceled()) in_flight->Cancel();
}

// --- public operations -------------------------------------------------------------

void IdentityPoster::Initialize(const std::shared_ptr<Context>& ctx,
                                const halcyxd::v1::IdentitySharingKey& key,
                                const CachedIDPAttestationTypes& cached_types) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!identity_sharing_key_.empty()) {
    throw ClientException(1, "Initialize: already initialized", kPosterReason);
  }
  if (key.value().empty()) {
    throw ClientException(1, "Initialize: cannot initialize with empty identity_sharing_key",
                          kPosterReason);
  }
  identity_sharing_key_ = tarnik::SecretBuffer::from_text(key.value());
  cached_types_ = cached_types;
  // Settings the user chose before the key arrived waited for it.
  if (next_) pushApplyLocked(ctx);
}

bool IdentityPoster::IsInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !identity_sharing_key_.empty();
}

void IdentityPoster::SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx,
                                                    bool share_attestation, bool show_email,
                                                    bool show_name) {
  std::shared_ptr<Context> in_flight;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    in_flight = setVisibilitySettingsLocked(ctx, [&](VisibilitySettings& s) {
      s.share_attestation = share_attestation;
      s.show_email = show_email;
      s.show_name = show_name;
    });
  }
  cancelOutsideLock(in_flight);
}

void IdentityPoster::SetDefaultSigchainSettings(const std::shared_ptr<Context>& /*ctx*/) {}

tarnik::Hash32 IdentityPoster::SignIdentityVisibility(
    tarnik::ByteSpan identity_sharing_key, const halcyxd::v1::IdentityVisibility& visibility) {
  const tarnik::Hash32 visibility_hash = dizu::DizuHash(visibility);
  return tarnik::sha256::hmac_sha256(identity_sharing_key, visibility_hash);
}

void IdentityPoster::CurrentUserIdentityChanged(const std::shared_ptr<Context>& ctx,
                                                const halcyxd::v1::IdentityVisibility& visibility,
                                                const ParticipantInfoUserIdentity& identity,
                                                const std::optional<ErrorDesc>& error) {
  try {
    std::optional<Report> result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An outcome for other settings than the applied ones, an older
      // choice of the user's say, is not the host's news.
      if (!types::VisibilityMatchesSettings(visibility, current_.share_attestation,
                                            current_.show_email, current_.show_name)) {
        return;
      }
      if (error) {
        result.emplace(*error);
      } else if (identity.get_verification_status() == ParticipantVerificationStatus::VERIFIED) {
        result.emplace(IdentityAttestationPostResult{});
      } else {
        return;
      }
    }
    // Reported without the lock: on the host's main thread the report runs
    // at once, and the host may call the poster again from it.
    report(ctx, *result);
    if (error) HX_LOG(ctx, "Current user identity verification failed: " + error->printf());
  } catch (...) {
    // The identities manager's threads are not the place for the poster's
    // failures.
    HX_LOG(
        ctx,
        "CurrentUserIdentityChanged failed: " +
            ExceptionToErrorDesc("CurrentUserIdentityChanged", std::current_exception()).printf());
  }
}

// --- the settings state machine ----------------------------------------------------

std::shared_ptr<Context> IdentityPoster::setVisibilitySettingsLocked(
    const std::shared_ptr<Context>& ctx, const std::function<void(VisibilitySettings&)>& edit) {
  const bool was_requested = next_.has_value();
  if (!was_requested) next_ = current_;
  edit(*next_);
  ++generation_;
  // A request already queued or posting picks the newest settings up by
  // itself: it reads `next_` when it runs, or sees the new generation when
  // it ends.
  if (!identity_sharing_key_.empty() && !was_requested) pushApplyLocked(ctx);
  // A thread that has not taken its context in yet sees the new generation
  // when it does, and ends without posting.
  return post_thread_ctx_.lock();
}

void IdentityPoster::pushApplyLocked(const std::shared_ptr<Context>& ctx) {
  worker_.PushTask(ctx, [this](const std::shared_ptr<Context>& job_ctx) {
    runJob(job_ctx, "applySettingsTask", [&] { applySettingsTask(job_ctx); });
  });
}

void IdentityPoster::runJob(const std::shared_ptr<Context>& ctx, const char* operation,
                            const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    // The pool would hand the failure to the host as an error of the
    // library; the host hears of the poster only through its reports.
    HX_LOG(ctx, std::string(operation) + " failed: " +
                    ExceptionToErrorDesc(operation, std::current_exception()).printf());
  }
}

void IdentityPoster::applySettingsTask(const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!next_) {
    throw ClientException(1, "applySettingsTask: we are in task but next_ settings is none",
                          kPosterReason);
  }
  if (!next_->share_attestation) {
    // Nothing to attest: the settings apply at once.
    publishSharingTokenLocked(ctx);
    return;
  }
  if (post_thread_) {
    throw ClientException(
        1, "applySettingsTask: BUG: post_thread_ is not none (thread still in flight?)",
        kPosterReason);
  }
  const int32_t generation = generation_;
  post_thread_ =
      worker_.PushThread(ctx, [this, generation](const std::shared_ptr<Context>& thread_ctx) {
        postIdentityAttestationThread(thread_ctx, generation);
      });
}

void IdentityPoster::postIdentityAttestationThreadInner(const std::shared_ptr<Context>& ctx,
                                                        int32_t generation) {
  bool show_email = false;
  bool show_name = false;
  std::string isk;
  const ScopeExit wipe_isk([&isk] { tarnik::wipe_string(&isk); });
  CachedIDPAttestationTypes cached_types;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    post_thread_ctx_ = ctx;
    if (generation_ != generation) return;
    if (!next_) {
      throw ClientException(2, "postIdentityAttestationThreadInner: next_ was none in thread",
                            kPosterReason);
    }
    if (!next_->share_attestation) {
      throw ClientException(2,
                            "postIdentityAttestationThreadInner: share_attestation=false in thread",
                            kPosterReason);
    }
    show_email = next_->show_email;
    show_name = next_->show_name;
    isk.assign(identity_sharing_key_.view());
    cached_types = cached_types_;
  }
  ctx->ThrowOnCanceled();
  // Without the lock: the provider, DNS and the key server may take long.
  const bool posted = gctx_->GetIdpManager()->ObtainAndPostAttestationDeviceKeyOnly(
      ctx, me_, isk, show_email, show_name, cached_types, nullptr);
  if (!posted) {
    throw ClientException(kAccountNotInIdp,
                          "postIdentityAttestationThreadInner: ObtainAndPostAttestation: "
                          "non-success result: ACCOUNT_NOT_IN_IDP",
                          0);
  }
}

void IdentityPoster::postIdentityAttestationThread(const std::shared_ptr<Context>& ctx,
                                                   int32_t generation) {
  bool succeeded = false;
  std::optional<ErrorDesc> failure;
  try {
    postIdentityAttestationThreadInner(ctx, generation);
    succeeded = true;
  } catch (const ContextCanceledException&) {
    // Cancelled for newer settings, or by the meeting's shutdown: nobody is
    // waiting for this run's outcome.
  } catch (...) {
    failure = ExceptionToErrorDesc("postIdentityAttestationThread", std::current_exception());
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    post_thread_.reset();
    post_thread_ctx_.reset();
    // Decided and queued under the lock, so that no settings change slips
    // between the check and the report: the host hears only of failures
    // of the settings it last asked for. The thread's context is a worker
    // one, so the log line and the report are only queued here.
    if (failure) {
      const bool current = generation_ == generation;
      HX_LOG(ctx, "Failed to obtain identity attestation: " + failure->printf() +
                      (current ? "" : " (not reported: newer settings replace it)"));
      if (current) {
        try {
          gctx_->GetManager()->PushTask(ctx, std::make_unique<OnIdentityAttestationPostResultTask>(
                                                 meeting_, Report(*failure)));
        } catch (const std::exception&) {
          // The meeting is shutting down: nobody to tell.
          HX_LOG(ctx, "identity attestation result not reported: " +
                          ExceptionToErrorDesc("report", std::current_exception()).printf());
        }
      }
    }
  }

  worker_.PushTask(ctx, [this, generation, succeeded](const std::shared_ptr<Context>& job_ctx) {
    runJob(job_ctx, "finishApplySettingsTask",
           [&] { finishApplySettingsTask(job_ctx, generation, succeeded); });
  });
}

void IdentityPoster::finishApplySettingsTask(const std::shared_ptr<Context>& ctx,
                                             int32_t generation, bool publish) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation_ != generation) {
    // The settings changed during the run: the newest get a run of their
    // own, whatever this one achieved.
    pushApplyLocked(ctx);
    return;
  }
  if (publish) {
    publishSharingTokenLocked(ctx);
    return;
  }
  // A failed run abandons the request; the applied settings and their
  // token stay.
  next_.reset();
}

void IdentityPoster::publishSharingTokenLocked(const std::shared_ptr<Context>& ctx) {
  if (!next_) {
    throw ClientException(1, "publishSharingTokenLocked: next_ is none", kPosterReason);
  }
  current_ = *next_;
  next_.reset();
  const halcyxd::v1::IdentityVisibility visibility = types::SharedIdentityVisibility(
      current_.share_attestation, current_.show_email, current_.show_name);
  const client::IdentitySharingToken token =
      local_records::MakeIdentitySharingToken(visibility, identity_sharing_key_.span());
  const std::string bytes = protoSerializeToString(token);
  gctx_->GetManager()->PushTask(
      ctx, std::make_unique<PostISTTask>(meeting_, me_,
                                         std::vector<uint8_t>(bytes.begin(), bytes.end())));
  HX_LOG_LEVEL(ctx, LogLevel::kDebug,
               "publishing identity sharing token: " + flagsText(current_) +
                   " generation=" + std::to_string(generation_));
}

void IdentityPoster::report(const std::shared_ptr<Context>& ctx, const Report& result) {
  try {
    gctx_->GetManager()->PushOrRunTask(
        ctx, std::make_unique<OnIdentityAttestationPostResultTask>(meeting_, result));
  } catch (const std::exception&) {
    HX_LOG(ctx, "identity attestation result not reported: " +
                    ExceptionToErrorDesc("report", std::current_exception()).printf());
  }
}

}  // namespace halcyx
