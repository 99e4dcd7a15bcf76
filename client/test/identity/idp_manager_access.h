// IdpManagerTestAccess reaches the manager's private steps, for the tests
// of the identity area only.
#pragma once

#include <cstdint>
#include <memory>

#include <json/json.h>

#include "identity/idp_manager.h"

namespace halcyx {

class IdpManagerTestAccess {
 public:
  static IdpManager::IdpDelegations Delegations(IdpManager& m, const std::shared_ptr<Context>& ctx,
                                                const FQDN& adn) {
    return m.getIdpDelegationWithCache(ctx, adn);
  }
  static std::shared_ptr<IIdpClient> Client(IdpManager& m, const std::shared_ptr<Context>& ctx,
                                            const FQDN& domain) {
    return m.getIdpClientWithCache(ctx, domain);
  }
  static void CheckDelegation(IdpManager& m, const std::shared_ptr<Context>& ctx, uint32_t cloud,
                              const FQDN& adn, const FQDN& domain) {
    m.checkValidDelegation(ctx, cloud, adn, domain);
  }
  // Claims runs the claim checks alone, on a payload no provider key has
  // to vouch for.
  static IdentityAttestationData Claims(const IdpManager& m, const UserForIdpVerification& user,
                                        const Json::Value& claims) {
    return m.checkAndGetIdentityAttestationData(user, claims);
  }
};

}  // namespace halcyx
