// The user's identity-provider service: the provider's tokens, one provider
// client per provider domain, the user's own attestation and the checks of
// other users' attestations. The provider clients and the DNS delegations
// of account domains are made once per domain and kept in two caches.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <json/json.h>

#include "core/global_context.h"
#include "core/user_services.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/url.h"
#include "host/curly.h"
#include "protocol/halcyxd/v1/idp.pb.h"
#include "identity/idp_cache.h"
#include "protocol/types/cached_idp_attestation_types.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

// IdpManager is one signed-in user's identity-provider manager, owned by the
// user's context. The tokens are guarded by `mutex_`, held only to copy or
// assign one; the proxy address never changes after construction. The two
// caches lock as IdpCache says: making a provider's client (its discovery
// over the network) or an account domain's delegations holds up only the
// look-ups of that same domain, and at most for the settings' fill
// deadline (a minute), all attempts of the fill together.
//
// What the caches keep: a made client, a provider that answered with a
// definite error (a 404, say) or a document or key set that does not load,
// and an account domain's delegations; an answer that names no delegation
// only for the settings' no-delegation time (five minutes). What they never
// keep: a cancellation, a missed answer deadline, a transport failure, or
// an HTTP answer of status 5xx, 429 or 407 (a provider or proxy briefly in
// trouble), after which the next look-up asks again.
//
// DNS answers come from the host as they are, without DNSSEC: whoever can
// answer the host's TXT look-ups for an account domain can name its
// provider.
class IdpManager : public IIdpManager, public Contextified, public LabelingLogger {
 public:
  // IdpDelegations are one account domain's delegations: pairs of a cloud
  // number and a delegated domain's lower-case text.
  using IdpDelegations = std::set<std::pair<uint32_t, std::string>>;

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
  // ObtainAndPostAttestationDeviceKeyOnly obtains the user's attestation
  // from the provider for the device key, signs it with that key, checks it
  // as a peer would (VerifyIAT), posts it for `self` under `isk` and
  // remembers in the secret store what it posted; with that record and a
  // key-server copy of the same visibility (`cached_types`) it only asks the
  // key server to reuse its copy. True, or the failure thrown. Worker
  // threads only: a main-thread context throws ClientException 1 before
  // anything is done. A cancelled context ends it with its cancellation,
  // also between snapshot attempts.
  bool ObtainAndPostAttestationDeviceKeyOnly(const std::shared_ptr<Context>& ctx,
                                             const MeetingParticipant& self, const std::string& isk,
                                             bool show_email, bool show_name,
                                             const CachedIDPAttestationTypes& cached_types,
                                             std::optional<PostDetails>* post_details) override;
  // VerifyIAT checks `user`'s attestation, in this order: the device's
  // signature, the delegation of the user's account domain to the provider,
  // the provider's signature over the token, the snapshot against the
  // user's device key (or chain tail), and the claims. Returns what the
  // claims say; throws at the first failed check. Safe on several threads.
  IdentityAttestationData VerifyIAT(const std::shared_ptr<Context>& ctx,
                                    const UserForIdpVerification& user) override;
  // MakeIDPClient makes a provider client for `idp_domain`, loads its
  // discovery document and key set from "https://<domain>", both within one
  // fill deadline of the settings, and gives it the snapshot path of the
  // user's set-up options. Reached through the client cache; failures
  // propagate.
  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>& ctx,
                                            const FQDN& idp_domain) override;
  // GetProxyAddress returns the address given at construction.
  std::string GetProxyAddress() const override;
  // isValidDelegation tells whether the delegations of `adn` (through the
  // delegation cache) hold the pair (`cloud_id`, `idp_domain`). A failed
  // look-up throws instead: the cached one as ClientException with its code
  // and message (reason 0), one not kept with its own error.
  bool isValidDelegation(const std::shared_ptr<Context>& ctx, uint32_t cloud_id, const FQDN& adn,
                         const FQDN& idp_domain) override;

  // GetIdpTypeFromDomain is "Okta" for a domain of three labels under the
  // hosted vendor's two-label domain `hosted_domain`, else the domain's text.
  static std::string GetIdpTypeFromDomain(const FQDN& idp_domain, const std::string& hosted_domain);

 private:
  friend class IdpManagerTestAccess;

  // getIdpDelegationsForADN looks the TXT records of `adn` up (no cache),
  // at most dns_attempts_ times while the transport fails and within the
  // settings' fill deadline, and gathers the
  // delegations of the records that parse; the others are skipped. After
  // the last transport failure its CurlError (or the missed deadline's
  // AsyncValueTimeoutError) is thrown; a cancelled context throws its
  // cancellation.
  IdpDelegations getIdpDelegationsForADN(const std::shared_ptr<Context>& ctx,
                                         const FQDN& adn) const;
  // getIdpDelegationWithCache is getIdpDelegationsForADN through the
  // delegation cache ("create_func(IDP delegation)").
  IdpDelegations getIdpDelegationWithCache(const std::shared_ptr<Context>& ctx, const FQDN& adn);
  // getIdpClientWithCache is the domain's client through the client cache
  // ("create_func(IdpClient)"); a kept failure throws ClientException with
  // its code and message, reason 0.
  std::shared_ptr<IIdpClient> getIdpClientWithCache(const std::shared_ptr<Context>& ctx,
                                                    const FQDN& idp_domain);
  // checkValidDelegation throws ClientException 30005, reason 0,
  // "checkValidDelegation: couldn't validate IDP delegation DNS record" when
  // isValidDelegation answers false.
  void checkValidDelegation(const std::shared_ptr<Context>& ctx, uint32_t cloud_id, const FQDN& adn,
                            const FQDN& idp_domain);

  // --- VerifyIAT's steps.
  // VerifyAttestationSignature checks the device's signature over the
  // record rebuilt with the user's ADN; the key must be the user's.
  static void VerifyAttestationSignature(const UserForIdpVerification& user);
  // checkUserAndGetVerifiedAttestation checks the delegation and returns the
  // token's payload as the provider's keys verify it.
  Json::Value checkUserAndGetVerifiedAttestation(const std::shared_ptr<Context>& ctx,
                                                 const UserForIdpVerification& user);
  // checkAndGetSnapshot parses the payload's snapshot, which must name a key
  // or a chain tail.
  static halcyxd::v1::IdentitySnapshot checkAndGetSnapshot(const Json::Value& claims);
  // checkAndGetIdentityAttestationData checks issuer, e-mail, name and
  // expiry of the payload.
  IdentityAttestationData checkAndGetIdentityAttestationData(const UserForIdpVerification& user,
                                                             const Json::Value& claims) const;

  // --- the own road's steps.
  // getIdentitySnapshot is the snapshot the provider put in the token that
  // `user`'s envelope carries, as the provider's keys verify it.
  static halcyxd::v1::IdentitySnapshot getIdentitySnapshot(const std::shared_ptr<Context>& ctx,
                                                           const IIdpClient& client,
                                                           const UserForIdpVerification& user);
  // checkIDToken compares the e-mail of the provider's ID token, when it
  // verifies and names one, with the login e-mail.
  void checkIDToken(const std::shared_ptr<Context>& ctx, const IIdpClient& client,
                    const std::string& login_email) const;
  // storeIdpDetailsInLocalStorage writes the record of what was posted and
  // waits for the write at most the manager's host read time-out; the
  // write's outcome is not examined. checkIdpDetailsInLocalStorage tells
  // whether the record names exactly `options`.
  void storeIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                     const InitUserPersistentAuthOptions& options);
  bool checkIdpDetailsInLocalStorage(const std::shared_ptr<Context>& ctx,
                                     const InitUserPersistentAuthOptions& options) const;

  using ClientValue = ErrorOrResult<std::shared_ptr<IIdpClient>>;
  using DelegationValue = ErrorOrResult<IdpDelegations>;

  ICurly& curly_;
  mutable std::mutex mutex_;
  // The tokens are wiped when replaced and when the manager goes.
  tarnik::SecretBuffer idp_access_token_;  // guarded by mutex_
  tarnik::SecretBuffer idp_id_token_;      // guarded by mutex_
  const int32_t snapshot_attempts_;
  const int64_t snapshot_retry_delay_ms_;
  const int32_t dns_attempts_;
  const std::string proxy_address_;
  // Declared in this order, so the delegation cache goes first.
  idp_internal::IdpCache<std::string, ClientValue> idp_client_cache_;
  idp_internal::IdpCache<std::string, DelegationValue> idp_delegation_cache_;
};

}  // namespace halcyx
