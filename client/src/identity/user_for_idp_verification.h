// The view of a user whose identity-provider attestation is to be verified:
// the attestation as received (not yet trusted), the user's device key, the
// user's visibility choices, and what the verification asks of the user.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/records.h"
#include "foundation/url.h"
#include "protocol/halcyxd/v1/idp.pb.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {

// UserForIdpVerification holds the attestation and device key of one user;
// the two visibility choices start false, whatever the attestation says,
// until the caller sets them. Not thread-safe: one verification owns it.
struct UserForIdpVerification {
 public:
  UserForIdpVerification(const halcyxd::v1::SignedIDPAttestation& attestation,
                         const tarnik::signing::PublicKey& device_public_key);
  virtual ~UserForIdpVerification();

  const halcyxd::v1::SignedIDPAttestation& GetUnverifiedIDPAttestation() const {
    return unverified_attestation_;
  }
  const tarnik::signing::PublicKey& GetDevicePublicKey() const { return device_public_key_; }
  void SetShowEmail(bool show) { show_email_ = show; }
  void SetShowName(bool show) { show_name_ = show; }
  bool GetShowEmail() const { return show_email_; }
  bool GetShowName() const { return show_name_; }

  // HasSigchains tells whether the user is known by sigchains; when false
  // the verification takes the device-key path.
  virtual bool HasSigchains() const = 0;
  virtual HXDeviceID GetHXDeviceID() const = 0;
  virtual UserID GetUserID() const = 0;
  virtual FQDN GetIdpDomain() const = 0;
  virtual FQDN GetADN() const = 0;
  virtual std::string GetEmail() const = 0;
  virtual uint32_t GetCloudID() const = 0;
  // VerifyAttestationPubKey returns when `key` is acceptable as the key that
  // signed the attestation, and throws otherwise.
  virtual void VerifyAttestationPubKey(const tarnik::signing::PublicKey& key) const = 0;
  // VerifySigchainTail tells whether `tail` is the tail of the user's
  // sigchain.
  virtual bool VerifySigchainTail(const halcyxd::v1::LinkHash& tail) const = 0;

 private:
  halcyxd::v1::SignedIDPAttestation unverified_attestation_;
  bool show_email_ = false;
  bool show_name_ = false;
  tarnik::signing::PublicKey device_public_key_;
};

// UserForIdpVerificationWithoutSigchains is a user known only by a device
// key. Everything is set at construction and never changes.
class UserForIdpVerificationWithoutSigchains : public UserForIdpVerification {
 public:
  UserForIdpVerificationWithoutSigchains(const halcyxd::v1::SignedIDPAttestation& attestation,
                                         const UserID& user,
                                         const tarnik::signing::PublicKey& device_public_key,
                                         const FQDN& idp_domain, const FQDN& adn,
                                         const std::string& email, uint32_t cloud_id);
  ~UserForIdpVerificationWithoutSigchains() override;

  // HasSigchains is false.
  bool HasSigchains() const override;
  // GetHXDeviceID always throws ClientException code 1, reason 116,
  // "GetHXDeviceID: User has no HXDeviceID".
  HXDeviceID GetHXDeviceID() const override;
  UserID GetUserID() const override;
  FQDN GetIdpDomain() const override;
  FQDN GetADN() const override;
  std::string GetEmail() const override;
  uint32_t GetCloudID() const override;
  // VerifyAttestationPubKey returns when `key` equals the device key in all
  // 34 bytes; otherwise throws ClientException code 1, reason 116,
  // "VerifyAttestationPubKey: attestation signature verification failed:
  // invalid pub key".
  void VerifyAttestationPubKey(const tarnik::signing::PublicKey& key) const override;
  // VerifySigchainTail always throws ClientException code 1, reason 116,
  // "VerifySigchainTail: User has no sigchain, cannot verify sigchain tail".
  bool VerifySigchainTail(const halcyxd::v1::LinkHash& tail) const override;

 private:
  const UserID user_;
  const FQDN idp_domain_;
  const FQDN adn_;
  const std::string email_;
  const uint32_t cloud_id_;
};

}  // namespace halcyx
