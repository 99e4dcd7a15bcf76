// The base of the tests' doubles of a user's identity-provider service: a
// test overrides the operations it plays and leaves the others inert.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/user_services.h"

namespace halcyx {
namespace test {

// IdpManagerDouble keeps no tokens and names no proxy; the attestation
// roads, provider clients and delegation checks throw std::logic_error
// "<operation> is not played by this test", so that a call a test did not
// expect fails it loudly.
class IdpManagerDouble : public IIdpManager {
 public:
  void SetIdpAccessToken(const std::string&) override {}
  void SetIdpIDToken(const std::string&) override {}
  bool HasIdpAccessToken() const override { return false; }
  bool ObtainAndPostAttestationDeviceKeyOnly(const std::shared_ptr<Context>&,
                                             const MeetingParticipant&, const std::string&, bool,
                                             bool, const CachedIDPAttestationTypes&,
                                             std::optional<PostDetails>*) override {
    throw notPlayed("ObtainAndPostAttestationDeviceKeyOnly");
  }
  IdentityAttestationData VerifyIAT(const std::shared_ptr<Context>&,
                                    const UserForIdpVerification&) override {
    throw notPlayed("VerifyIAT");
  }
  std::unique_ptr<IIdpClient> MakeIDPClient(const std::shared_ptr<Context>&, const FQDN&) override {
    throw notPlayed("MakeIDPClient");
  }
  std::string GetProxyAddress() const override { return std::string(); }
  bool isValidDelegation(const std::shared_ptr<Context>&, uint32_t, const FQDN&,
                         const FQDN&) override {
    throw notPlayed("isValidDelegation");
  }

 private:
  static std::logic_error notPlayed(const char* operation) {
    return std::logic_error(std::string(operation) + " is not played by this test");
  }
};

}  // namespace test
}  // namespace halcyx
