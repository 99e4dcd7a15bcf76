/*
 * Checks the view of a user that has a device key but no sigchain. The fixture builds one const
 * view from a fresh device key, and the tests read it back, toggle its visibility choices on a
 * separate copy of their own, offer it right and wrong keys, and ask for what it lacks. Refusals
 * go through ErrorOf, which turns the exception into text to compare.
 */
#include "identity/user_for_idp_verification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

namespace signing = tarnik::signing;

class UserForIdpVerificationTest : public ::testing::Test {
 protected:
  UserForIdpVerificationTest()
      : device_key_(signing::generate_keypair().public_key),
        user_(MakeAttestation(), UserID("u1"), device_key_, FQDN("IdP.Example.test"),
              FQDN("example.test"), "a@example.test", 7) {}

  // The JWT is plain text, not a real token: building the view and reading it back does not parse
  // it.
  static halcyxd::v1::SignedIDPAttestation MakeAttestation() {
    halcyxd::v1::SignedIDPAttestation attestation;
    attestation.mutable_attestation()->set_jwt("token text");
    return attestation;
  }

  // ErrorOf gives the what() text of the ClientException `f` throws, and
  // checks its reason.
  template <typename F>
  static std::string ErrorOf(F&& f) {
    // Any other exception type passes through and fails the test.
    try {
      f();
    } catch (const ClientException& e) {
      EXPECT_EQ(e.reason(), 116);
      return e.what();
    }
    return "no error";
  }

  // Must stay declared before user_, whose constructor reads it: members are initialised in
  // declaration order.
  const signing::PublicKey device_key_;
  const UserForIdpVerificationWithoutSigchains user_;
};

TEST_F(UserForIdpVerificationTest, AnswersWhatItWasMadeWith) {
  EXPECT_FALSE(user_.HasSigchains());
  EXPECT_EQ(user_.GetUserID(), UserID("u1"));
  // Given as "IdP.Example.test"; the domain reads back in lower case.
  EXPECT_EQ(user_.GetIdpDomain().ToString(), "idp.example.test");
  EXPECT_EQ(user_.GetADN().ToString(), "example.test");
  EXPECT_EQ(user_.GetEmail(), "a@example.test");
  EXPECT_EQ(user_.GetCloudID(), 7u);
  EXPECT_EQ(user_.GetDevicePublicKey(), device_key_);
  EXPECT_EQ(user_.GetUnverifiedIDPAttestation().attestation().jwt(), "token text");
}

TEST_F(UserForIdpVerificationTest, VisibilityChoicesStartFalseUntilSet) {
  UserForIdpVerificationWithoutSigchains user(MakeAttestation(), UserID("u"), device_key_,
                                              FQDN("idp.test"), FQDN("adn.test"), "", 0);
  EXPECT_FALSE(user.GetShowEmail());
  EXPECT_FALSE(user.GetShowName());
  user.SetShowName(true);
  EXPECT_FALSE(user.GetShowEmail());
  EXPECT_TRUE(user.GetShowName());
  user.SetShowEmail(true);
  user.SetShowName(false);
  EXPECT_TRUE(user.GetShowEmail());
  EXPECT_FALSE(user.GetShowName());
}

TEST_F(UserForIdpVerificationTest, AcceptsOnlyItsOwnDeviceKey) {
  EXPECT_NO_THROW(user_.VerifyAttestationPubKey(device_key_));
  // A key that differs in any one of its 34 bytes, the tag included.
  for (size_t i = 0; i < signing::PublicKey::kSize; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> bytes = device_key_.bytes().to_vector();
    // XOR with 1 always changes the byte, so the key never equals the device's own.
    bytes[i] ^= 0x01;
    const signing::PublicKey other = signing::PublicKey::from_bytes(bytes);
    EXPECT_EQ(ErrorOf([&] { user_.VerifyAttestationPubKey(other); }),
              "1: VerifyAttestationPubKey: attestation signature verification failed: invalid "
              "pub key");
  }
}

TEST_F(UserForIdpVerificationTest, HasNoDeviceIDAndNoSigchain) {
  // The second pass shows that a refusal repeats unchanged.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ErrorOf([&] { user_.GetHXDeviceID(); }), "1: GetHXDeviceID: User has no HXDeviceID");
    EXPECT_EQ(ErrorOf([&] { user_.VerifySigchainTail(halcyxd::v1::LinkHash()); }),
              "1: VerifySigchainTail: User has no sigchain, cannot verify sigchain tail");
  }
}

}  // namespace
}  // namespace halcyx
