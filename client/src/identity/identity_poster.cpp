#include "identity/identity_poster.h"

#include "foundation/errors.h"

namespace halcyx {

namespace {
constexpr int32_t kPosterReason = 75;
}  // namespace

IdentityPoster::IdentityPoster(GlobalContext* gctx, WorkerThread& worker,
                               const MeetingDesc& meeting, const MeetingParticipant& me)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "IdentityPoster"),
      worker_(worker),
      meeting_(meeting),
      me_(me) {}

IdentityPoster::~IdentityPoster() = default;

void IdentityPoster::Initialize(const std::shared_ptr<Context>& /*ctx*/,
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
}

bool IdentityPoster::IsInitialized() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !identity_sharing_key_.empty();
}

void IdentityPoster::SetIdentityAttestationSettings(const std::shared_ptr<Context>& /*ctx*/,
                                                    bool share_attestation, bool show_email,
                                                    bool show_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!next_) next_ = current_;
  next_->share_attestation = share_attestation;
  next_->show_email = show_email;
  next_->show_name = show_name;
  ++generation_;
}

void IdentityPoster::SetDefaultSigchainSettings(const std::shared_ptr<Context>& /*ctx*/) {}

void IdentityPoster::CurrentUserIdentityChanged(
    const std::shared_ptr<Context>& /*ctx*/, const halcyxd::v1::IdentityVisibility& /*visibility*/,
    const ParticipantInfoUserIdentity& /*identity*/, const std::optional<ErrorDesc>& /*error*/) {}

}  // namespace halcyx
