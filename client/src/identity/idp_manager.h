// The user's identity-provider service: the provider's tokens, one provider
// client per provider domain, the user's own attestation and the checks of
// other users' attestations. Only declared so far; the identity road builds
// it, together with its client and delegation caches.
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

namespace halcyx {

class IIdpClient;
struct IdentityAttestationData;
struct UserForIdpVerification;

// IdpManager is one signed-in user's identity-provider manager, owned by the
// user's context. The tokens are guarded by `mutex_`, held only to copy or
// assign one; the proxy address never changes after construction.
class IdpManager : public IIdpManager, public Contextified, public LabelingLogger {
 public:
  // PostDetails is what a posted own attestation names.
  struct PostDetails {
    std::string idp_domain;
    std::string adn;
  };

  // IdpManager binds the manager to the user's context, the transport (not
  // owned) and the proxy address: tokens empty, 5 snapshot attempts 100 ms
  // apart, 5 DNS attempts.
  IdpManager(GlobalContext* gctx, ICurly& curly, std::string proxy_address);
  ~IdpManager() override;

  // SetIdpAccessToken and SetIdpIDToken replace the stored token.
  void SetIdpAccessToken(const std::string& token) override;
  void SetIdpIDToken(const std::string& token) override;
  // HasIdpAccessToken is true when the stored access token is not empty.
  virtual bool HasIdpAccessToken() const;
  // ObtainAndPostAttestationDeviceKeyOnly obtains the user's own attestation
  // and posts it; true on success, every failure is an exception.
  virtual bool ObtainAndPostAttestationDeviceKeyOnly(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& self, const std::string& isk,
      bool show_email, bool show_name, const CachedIDPAttestationTypes& cached_types,
      std::optional<PostDetails>* post_details);
  // VerifyIAT verifies another user's attestation or throws.
  virtual IdentityAttestationData VerifyIAT(const std::shared_ptr<Context>& ctx,
                                            const UserForIdpVerification& user);
  // MakeIDPClient makes a ready client for `idp_domain` (OpenID discovery
  // done) or throws; reached only through the client cache.
  virtual std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                                    const FQDN& idp_domain);
  // GetProxyAddress returns the address given at construction.
  virtual std::string GetProxyAddress() const;
  // isValidDelegation is true when `adn` publishes a delegation of the pair
  // (`cloud_id`, `idp_domain`).
  virtual bool isValidDelegation(const std::shared_ptr<Context>& ctx, uint32_t cloud_id,
                                 const FQDN& adn, const FQDN& idp_domain);

 private:
  // getIdpClientWithCache returns the domain's client, made once; a failed
  // creation is thrown again as ClientException with its code and message.
  std::shared_ptr<IIdpClient> getIdpClientWithCache(const std::shared_ptr<Context>& ctx,
                                                    const FQDN& idp_domain);
  // checkValidDelegation throws ClientException 30005 unless the delegation
  // is valid.
  void checkValidDelegation(const std::shared_ptr<Context>& ctx, unsigned int cloud_id,
                            const FQDN& adn, const FQDN& idp_domain);

  ICurly& curly_;
  mutable std::mutex mutex_;
  std::string idp_access_token_;  // guarded by mutex_
  std::string idp_id_token_;      // guarded by mutex_
  const int32_t snapshot_attempts_;
  const int64_t snapshot_retry_delay_ms_;
  const int32_t dns_attempts_;
  const std::string proxy_address_;
};

}  // namespace halcyx
