#include "identity/idp_manager.h"

#include <utility>

#include "foundation/errors.h"

namespace halcyx {

namespace {

constexpr int32_t kNotImplementedReason = 130;

[[noreturn]] void notImplemented(const std::string& operation) {
  throw ClientException(1, operation + ": " + operation + " not implemented",
                        kNotImplementedReason);
}

}  // namespace

IdpManager::IdpManager(GlobalContext* gctx, ICurly& curly, std::string proxy_address)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLog(), "IdpManager"),
      curly_(curly),
      snapshot_attempts_(5),
      snapshot_retry_delay_ms_(100),
      dns_attempts_(5),
      proxy_address_(std::move(proxy_address)) {}

IdpManager::~IdpManager() = default;

void IdpManager::SetIdpAccessToken(const std::string& token) {
  tarnik::SecretBuffer next = tarnik::SecretBuffer::from_text(token);
  std::lock_guard<std::mutex> lock(mutex_);
  idp_access_token_ = std::move(next);
}

void IdpManager::SetIdpIDToken(const std::string& token) {
  tarnik::SecretBuffer next = tarnik::SecretBuffer::from_text(token);
  std::lock_guard<std::mutex> lock(mutex_);
  idp_id_token_ = std::move(next);
}

bool IdpManager::HasIdpAccessToken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !idp_access_token_.empty();
}

bool IdpManager::ObtainAndPostAttestationDeviceKeyOnly(
    const std::shared_ptr<Context>& /*ctx*/, const MeetingParticipant& /*self*/,
    const std::string& /*isk*/, bool /*show_email*/, bool /*show_name*/,
    const CachedIDPAttestationTypes& /*cached_types*/,
    std::optional<PostDetails>* /*post_details*/) {
  notImplemented("ObtainAndPostAttestationDeviceKeyOnly");
}

IdentityAttestationData IdpManager::VerifyIAT(const std::shared_ptr<Context>& /*ctx*/,
                                              const UserForIdpVerification& /*user*/) {
  notImplemented("VerifyIAT");
}

std::unique_ptr<IIdpClient> IdpManager::MakeIDPClient(const std::shared_ptr<Context>& /*ctx*/,
                                                      const FQDN& /*idp_domain*/) {
  notImplemented("MakeIDPClient");
}

std::string IdpManager::GetProxyAddress() const { return proxy_address_; }

bool IdpManager::isValidDelegation(const std::shared_ptr<Context>& /*ctx*/, uint32_t /*cloud_id*/,
                                   const FQDN& /*adn*/, const FQDN& /*idp_domain*/) {
  notImplemented("isValidDelegation");
}

}  // namespace halcyx
