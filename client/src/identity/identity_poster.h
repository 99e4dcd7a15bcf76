// How the user wants to be identified in one meeting: the visibility
// settings, the identity sharing token published for them, and the
// identity-provider attestation behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/worker_pool.h"
#include "identity/identity_callbacks.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

// IdentityPoster belongs to one meeting, which initialises it once the key
// server has bound the user's key to the meeting. `mutex_` guards every
// member below it; no call out is made while it is held.
//
// Only its state is built so far: the settings are recorded but neither
// applied nor published, and no attestation is posted.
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
  ~IdentityPoster() override;
  IdentityPoster(const IdentityPoster&) = delete;
  IdentityPoster& operator=(const IdentityPoster&) = delete;

  // Initialize stores the meeting's identity sharing key and the cached
  // attestation types. Throws ClientException code 1 (reason 75)
  // "Initialize: already initialized" on a second call and "Initialize:
  // cannot initialize with empty identity_sharing_key" for an empty key;
  // nothing changes then.
  void Initialize(const std::shared_ptr<Context>& ctx, const halcyxd::v1::IdentitySharingKey& key,
                  const CachedIDPAttestationTypes& cached_types);
  // IsInitialized is whether a non-empty identity sharing key is stored.
  bool IsInitialized() const;
  // SetIdentityAttestationSettings records the settings to apply next.
  void SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx, bool share_attestation,
                                      bool show_email, bool show_name);
  // SetDefaultSigchainSettings has no effect.
  void SetDefaultSigchainSettings(const std::shared_ptr<Context>& ctx);
  // CurrentUserIdentityChanged does nothing yet: the attestation post whose
  // outcome it reports is not built.
  void CurrentUserIdentityChanged(const std::shared_ptr<Context>& ctx,
                                  const halcyxd::v1::IdentityVisibility& visibility,
                                  const ParticipantInfoUserIdentity& identity,
                                  const std::optional<ErrorDesc>& error) override;

 private:
  mutable std::mutex mutex_;
  WorkerThread& worker_;
  const MeetingDesc meeting_;
  const MeetingParticipant me_;
  tarnik::SecretBuffer identity_sharing_key_;  // guarded by mutex_
  CachedIDPAttestationTypes cached_types_;     // guarded by mutex_
  VisibilitySettings current_;                 // guarded by mutex_
  int32_t generation_ = 0;                     // guarded by mutex_
  std::optional<VisibilitySettings> next_;     // guarded by mutex_
};

}  // namespace halcyx
