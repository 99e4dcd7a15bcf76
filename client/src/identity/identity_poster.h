// How the user wants to be identified in one meeting: the visibility
// settings, the identity sharing token published for them, and the
// identity-provider attestation behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/worker_pool.h"
#include "identity/identity_callbacks.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "tarnik/cpp/secret_buffer.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// IdentityPoster belongs to one meeting, which initialises it once the key
// server has bound the user's key to the meeting.
//
// Settings requested (`next_`) become the applied ones (`current_`) only
// when their token is published. Settings without sharing publish at once;
// settings with sharing first have the user's attestation obtained and
// posted on a post thread of the meeting's pool, one at a time. Every change
// of the settings advances `generation_`; a run whose generation is no
// longer current is cancelled, its outcome is not reported, and the newest
// settings get a run of their own once it has ended. So however often the
// user changes the settings during a post, one further run and at most one
// token follow, for the last settings.
//
// Reports to the host: a failed post of the current settings, and the
// verification outcome of the own identity under the applied settings
// (CurrentUserIdentityChanged). Nothing else that fails here reaches the
// host: the poster's jobs catch their own failures and log them. No log
// line carries the identity sharing key, the token or an attestation.
//
// Locks: `mutex_` guards every member below it. While it is held the poster
// only queues (pool jobs, task-manager tasks, the log lines of worker
// contexts); it never calls the host or the identity-provider manager. Its
// post thread's context is cancelled after the lock is released, since the
// cancel callbacks run on the caller's thread and may withdraw a web request
// through the host. The meeting identities manager's mutex comes before it.
//
// The meeting's pool must be stopped before the poster is destroyed: its
// jobs and its post thread use the poster.
class IdentityPoster : public Contextified,
                       public LabelingLogger,
                       public identity::ISelfIdentityCallback {
 public:
  // VisibilitySettings is what the user chose to share, all false at first.
  struct VisibilitySettings {
    bool share_attestation = false;
    bool show_email = false;
    bool show_name = false;
  };

  // `worker` (not owned) is the meeting's pool, which outlives the poster.
  IdentityPoster(GlobalContext* gctx, WorkerThread& worker, const MeetingDesc& meeting,
                 const MeetingParticipant& me);
  // Cancels a post thread still in flight; see the class comment for what
  // must have happened before.
  ~IdentityPoster() override;
  IdentityPoster(const IdentityPoster&) = delete;
  IdentityPoster& operator=(const IdentityPoster&) = delete;

  // Initialize stores the meeting's identity sharing key and the cached
  // attestation types; settings requested before it are then applied.
  // Throws ClientException code 1 (reason 75) "Initialize: already
  // initialized" on a second call and "Initialize: cannot initialize with
  // empty identity_sharing_key" for an empty key; nothing changes then.
  void Initialize(const std::shared_ptr<Context>& ctx, const halcyxd::v1::IdentitySharingKey& key,
                  const CachedIDPAttestationTypes& cached_types);
  // IsInitialized is whether a non-empty identity sharing key is stored.
  bool IsInitialized() const;
  // SetIdentityAttestationSettings requests the three settings. Once the
  // poster is initialised they are applied on the meeting's pool; a post
  // thread of earlier settings is cancelled.
  void SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx, bool share_attestation,
                                      bool show_email, bool show_name);
  // SetDefaultSigchainSettings has no effect.
  void SetDefaultSigchainSettings(const std::shared_ptr<Context>& ctx);

  // SignIdentityVisibility is HMAC-SHA256 under `identity_sharing_key` of
  // the 32-byte canonical hash of `visibility`: the MAC of the token.
  static tarnik::Hash32 SignIdentityVisibility(tarnik::ByteSpan identity_sharing_key,
                                               const halcyxd::v1::IdentityVisibility& visibility);

  // CurrentUserIdentityChanged reports the verification of the own identity
  // to the host, but only for a `visibility` that shares the attestation
  // with the e-mail and name choices of the applied settings, which must
  // share it too: an error as that error, status VERIFIED as success, any
  // other status not at all. Never throws.
  void CurrentUserIdentityChanged(const std::shared_ptr<Context>& ctx,
                                  const halcyxd::v1::IdentityVisibility& visibility,
                                  const ParticipantInfoUserIdentity& identity,
                                  const std::optional<ErrorDesc>& error) override;

 private:
  using Report = ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>;

  // setVisibilitySettingsLocked edits `next_` (a copy of `current_` when
  // none is requested) with `edit`, advances the generation, queues the
  // apply job when the poster is initialised and nothing was requested
  // before, and returns the context of a post thread in flight, for the
  // caller to cancel with cancelOutsideLock once it released `mutex_`.
  std::shared_ptr<Context> setVisibilitySettingsLocked(
      const std::shared_ptr<Context>& ctx, const std::function<void(VisibilitySettings&)>& edit);
  // cancelOutsideLock cancels `in_flight` (may be null); never under `mutex_`.
  static void cancelOutsideLock(const std::shared_ptr<Context>& in_flight);
  // pushApplyLocked queues applySettingsTask on the pool.
  void pushApplyLocked(const std::shared_ptr<Context>& ctx);
  // runJob runs a pool job's `body`; what it throws is logged under
  // `operation` and goes no further.
  void runJob(const std::shared_ptr<Context>& ctx, const char* operation,
              const std::function<void()>& body);

  // applySettingsTask (pool job) publishes settings without sharing, or
  // starts the post thread for settings with sharing. Throws ClientException
  // 1 (reason 75) when nothing is requested or a post thread is in flight.
  void applySettingsTask(const std::shared_ptr<Context>& ctx);
  // postIdentityAttestationThread is the post thread's body: it runs the
  // inner operation, reports a failure of the current generation, and
  // queues finishApplySettingsTask.
  void postIdentityAttestationThread(const std::shared_ptr<Context>& ctx, int32_t generation);
  // postIdentityAttestationThreadInner has the attestation obtained and
  // posted for the requested settings, unless `generation` is outdated.
  // Throws the context's cancellation, the manager's failure, and
  // ClientException 30001 for a false answer.
  void postIdentityAttestationThreadInner(const std::shared_ptr<Context>& ctx, int32_t generation);
  // finishApplySettingsTask (pool job) queues a new run when the settings
  // changed meanwhile, else publishes (`publish`) or drops the request.
  void finishApplySettingsTask(const std::shared_ptr<Context>& ctx, int32_t generation,
                               bool publish);
  // publishSharingTokenLocked makes the requested settings the applied ones
  // and queues their token for the host's PostIST. Throws ClientException 1
  // (reason 75) when nothing is requested; a failure after that leaves the
  // settings applied.
  void publishSharingTokenLocked(const std::shared_ptr<Context>& ctx);
  // report hands `result` to the host for the meeting: at once on the
  // host's main thread, queued elsewhere; a refusal of the task manager
  // (the meeting shutting down) is logged. Must be called without `mutex_`.
  void report(const std::shared_ptr<Context>& ctx, const Report& result);

  mutable std::mutex mutex_;
  WorkerThread& worker_;
  const MeetingDesc meeting_;
  const MeetingParticipant me_;
  tarnik::SecretBuffer identity_sharing_key_;   // guarded by mutex_
  CachedIDPAttestationTypes cached_types_;      // guarded by mutex_
  VisibilitySettings current_;                  // guarded by mutex_
  int32_t generation_ = 0;                      // guarded by mutex_
  std::optional<VisibilitySettings> next_;      // guarded by mutex_
  std::optional<std::thread::id> post_thread_;  // guarded by mutex_
  // The running post thread's context, taken in by the thread under the
  // lock before it looks at the generation; guarded by mutex_.
  std::weak_ptr<Context> post_thread_ctx_;
};

}  // namespace halcyx
