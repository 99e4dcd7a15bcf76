/*
 * Answers an identity-provider verification's questions about a user from values copied in at
 * construction, for a user with a device key but no sigchains. The attestation's key is compared
 * with that stored device key, while the questions that need a device identifier or a sigchain end
 * in an exception. A caller therefore looks at HasSigchains before it asks them.
 */
#include "identity/user_for_idp_verification.h"

#include "foundation/errors.h"

namespace halcyx {

namespace {

constexpr int32_t kReasonUserView = 116;

// Being noreturn lets functions with a return type, such as GetHXDeviceID, end in this call
// without a return statement.
[[noreturn]] void Throw(const char* operation, const char* text) {
  throw ClientException(1, std::string(operation) + ": " + text, kReasonUserView);
}

}  // namespace

UserForIdpVerification::UserForIdpVerification(
    const halcyxd::v1::SignedIDPAttestation& attestation,
    const tarnik::signing::PublicKey& device_public_key)
    : unverified_attestation_(attestation), device_public_key_(device_public_key) {}

UserForIdpVerification::~UserForIdpVerification() = default;

UserForIdpVerificationWithoutSigchains::UserForIdpVerificationWithoutSigchains(
    const halcyxd::v1::SignedIDPAttestation& attestation, const UserID& user,
    const tarnik::signing::PublicKey& device_public_key, const FQDN& idp_domain, const FQDN& adn,
    const std::string& email, uint32_t cloud_id)
    : UserForIdpVerification(attestation, device_public_key),
      user_(user),
      idp_domain_(idp_domain),
      adn_(adn),
      email_(email),
      cloud_id_(cloud_id) {}

UserForIdpVerificationWithoutSigchains::~UserForIdpVerificationWithoutSigchains() = default;

bool UserForIdpVerificationWithoutSigchains::HasSigchains() const { return false; }

HXDeviceID UserForIdpVerificationWithoutSigchains::GetHXDeviceID() const {
  Throw("GetHXDeviceID", "User has no HXDeviceID");
}

UserID UserForIdpVerificationWithoutSigchains::GetUserID() const { return user_; }
FQDN UserForIdpVerificationWithoutSigchains::GetIdpDomain() const { return idp_domain_; }
FQDN UserForIdpVerificationWithoutSigchains::GetADN() const { return adn_; }
std::string UserForIdpVerificationWithoutSigchains::GetEmail() const { return email_; }
uint32_t UserForIdpVerificationWithoutSigchains::GetCloudID() const { return cloud_id_; }

void UserForIdpVerificationWithoutSigchains::VerifyAttestationPubKey(
    const tarnik::signing::PublicKey& key) const {
  // A return means just that the two keys are equal; the signature over the attestation is not
  // computed here.
  if (key == GetDevicePublicKey()) return;
  Throw("VerifyAttestationPubKey", "attestation signature verification failed: invalid pub key");
}

// Throws instead of returning false, so that having no sigchain cannot be mistaken for a tail that
// does not match.
bool UserForIdpVerificationWithoutSigchains::VerifySigchainTail(
    const halcyxd::v1::LinkHash& /*tail*/) const {
  Throw("VerifySigchainTail", "User has no sigchain, cannot verify sigchain tail");
}

}  // namespace halcyx
