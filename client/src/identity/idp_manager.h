// The user's identity-provider service: the provider's tokens, one provider
// client per provider domain, the user's own attestation and the checks of
// other users' attestations. So far it keeps the tokens and the proxy
// address; the attestation roads, the provider clients and the delegation
// checks, with their caches, are still to come.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/global_context.h"
#include "core/user_services.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/url.h"
#include "host/curly.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

// IdpManager is one signed-in user's identity-provider manager, owned by the
// user's context. The tokens are guarded by `mutex_`, held only to copy or
// assign one; the proxy address never changes after construction.
class IdpManager : public IIdpManager, public Contextified, public LabelingLogger {
 public:
  // IdpManager binds the manager to the user's context (whose log sink it
  // logs to; none set throws InternalError code 1, reason 70), the
  // transport (not owned) and the proxy address: tokens empty, 5 snapshot
  // attempts 100 ms apart, 5 DNS attempts.
  IdpManager(GlobalContext* gctx, ICurly& curly, std::string proxy_address);
  ~IdpManager() override;

  // SetIdpAccessToken and SetIdpIDToken replace the stored token.
  void SetIdpAccessToken(const std::string& token) override;
  void SetIdpIDToken(const std::string& token) override;
  // HasIdpAccessToken is true when the stored access token is not empty.
  bool HasIdpAccessToken() const override;
  // ObtainAndPostAttestationDeviceKeyOnly, VerifyIAT, MakeIDPClient and
  // isValidDelegation are not built yet: each throws ClientException code 1,
  // reason 130, "<operation>: <operation> not implemented".
  bool ObtainAndPostAttestationDeviceKeyOnly(const std::shared_ptr<Context>& ctx,
                                             const MeetingParticipant& self, const std::string& isk,
                                             bool show_email, bool show_name,
                                             const CachedIDPAttestationTypes& cached_types,
                                             std::optional<PostDetails>* post_details) override;
  IdentityAttestationData VerifyIAT(const std::shared_ptr<Context>& ctx,
                                    const UserForIdpVerification& user) override;
  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                            const FQDN& idp_domain) override;
  // GetProxyAddress returns the address given at construction.
  std::string GetProxyAddress() const override;
  bool isValidDelegation(const std::shared_ptr<Context>& ctx, uint32_t cloud_id, const FQDN& adn,
                         const FQDN& idp_domain) override;

 private:
  ICurly& curly_;
  mutable std::mutex mutex_;
  // The tokens are wiped when replaced and when the manager goes.
  tarnik::SecretBuffer idp_access_token_;  // guarded by mutex_
  tarnik::SecretBuffer idp_id_token_;      // guarded by mutex_
  const int32_t snapshot_attempts_;
  const int64_t snapshot_retry_delay_ms_;
  const int32_t dns_attempts_;
  const std::string proxy_address_;
};

}  // namespace halcyx
