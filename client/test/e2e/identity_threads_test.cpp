// Four participants, each with its own engine and its own account at the
// identity provider, in one meeting of the test host: once keyed, each
// makes the host's sharing call, and every host shows the others as its
// participant-list callbacks tell it: verified with the name and e-mail
// the sharer allowed, or no identity. An attestation the key server hands
// out altered shows as failed, and sharing turned off and on again is seen
// by the others. No access token, e-mail address or key reaches a log line
// or an error text.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "support/core/fake_dns.h"
#include "support/core/fake_identity_provider.h"

namespace halcyx {
namespace test {
namespace {

constexpr char kIsk[] = "identity-sharing-key-canary-e2e-41f7c2";
// Generous for a sanitised build, bounded for a hung one: a change crosses
// the provider, the key server, the board and a participant-list event
// that goes out at most once a second.
constexpr std::chrono::milliseconds kDeadline{60000};

using Status = ParticipantVerificationStatus;

// Want is how a host should show a participant: the status and, when
// verified, the name and e-mail the participant allowed.
struct Want {
  Status status = Status::NO_IDENTITY;
  bool name = false;
  bool email = false;
};

constexpr Want kNoIdentity{Status::NO_IDENTITY, false, false};
constexpr Want kFailed{Status::FAILED_VERIFICATION, false, false};
constexpr Want Verified(bool email, bool name) { return Want{Status::VERIFIED, name, email}; }

class IdentityThreadsTest : public KeyedListTest {
 protected:
  enum : size_t { kA, kB, kC, kD };

  void SetUp() override {
    provider_ = std::make_unique<FakeIdentityProvider>(
        g_systemClock, HalcyxTestAccess::ProxyAddress(bench_.Keys().Address()));
    provider_->Install(&bench_.Host().Routes());
    dns_ = std::make_unique<FakeDns>(&bench_.Host().Routes());
    bench_.Keys().SetIdentitySharingKey(kIsk);
    bench_.Host().Canary().Register("identity sharing key", std::string(kIsk));
    bench_.Host().OnAdd([this](Participant& p) {
      IdpAccount account;
      account.provider_token = "provider-token-canary-" + p.Name() + "-5b9e03";
      account.email = p.Name() + ".canary@example.test";
      account.name = "Name of " + p.Name();
      p.GiveIdpAccount(account, provider_.get(), dns_.get(), &bench_.Keys());
    });
  }

  void TearDown() override {
    KeyedListTest::TearDown();
    // The provider and the DNS answers go before the bench: no engine may
    // reach them by then.
    for (Member* m : members_) m->p->Stop();
  }

  // SeenBy is how member `observer`'s host shows each participant, from the
  // participant lists it was handed, oldest first.
  std::map<MeetingParticipant::MapKey, ParticipantInfoUserIdentity> SeenBy(size_t observer) {
    std::map<MeetingParticipant::MapKey, ParticipantInfoUserIdentity> out;
    for (const ParticipantInfo& info : members_[observer]->p->App().ParticipantInfos(desc_.mid)) {
      for (const auto& record : info.keyed) out[record.ToMapKey()] = record.get_identity();
      for (const auto& record : info.left) out.erase(record.ToMapKey());
      for (const auto& record : info.kicked) out.erase(record.ToMapKey());
    }
    return out;
  }

  // Mismatch describes how `seen` differs from `want` for member `who`, ""
  // when it does not. It names fields, never their values: those carry
  // e-mail addresses.
  std::string Mismatch(const ParticipantInfoUserIdentity& seen, size_t who, const Want& want) {
    const IdpAccount account = *members_[who]->p->Account();
    const VerifiedIdentityAttestationData& data = seen.get_identity_attestation_data();
    std::ostringstream out;
    if (seen.get_verification_status() != want.status) {
      out << " status " << static_cast<int>(seen.get_verification_status()) << " not "
          << static_cast<int>(want.status) << ";";
    }
    const bool verified = want.status == Status::VERIFIED;
    if (seen.get_has_idp_attestation() != verified) out << " has_idp_attestation;";
    if (data.name != (verified && want.name ? account.name : "")) out << " name;";
    if (data.email != (verified && want.email ? account.email : "")) out << " e-mail;";
    if (data.adn != (verified ? account.adn : "")) out << " adn;";
    if (data.iss != (verified ? provider_->BaseURL() : "")) out << " iss;";
    if (data.idp_type != (verified ? provider_->Domain() : "")) out << " idp_type;";
    if (!seen.get_email().empty()) out << " a top-level e-mail;";
    return out.str();
  }

  // Differences lists, per observer and participant, where the hosts'
  // views differ from `wants` (by member); each host is asked about the
  // others only.
  std::string Differences(const std::vector<Want>& wants) {
    std::string out;
    for (size_t observer = 0; observer < members_.size(); ++observer) {
      const auto seen = SeenBy(observer);
      for (size_t who = 0; who < members_.size(); ++who) {
        if (who == observer) continue;
        const auto it = seen.find(members_[who]->p->Record().ToMapKey());
        const std::string why =
            it == seen.end() ? " not shown" : Mismatch(it->second, who, wants[who]);
        if (!why.empty()) {
          out += members_[observer]->p->Name() + " shows " + members_[who]->p->Name() + ":" + why +
                 "\n";
        }
      }
    }
    return out;
  }

  // AllShow waits until every host shows the others as `wants` says.
  ::testing::AssertionResult AllShow(const std::vector<Want>& wants) {
    if (bench_.Host().PumpUntil([&] { return Differences(wants).empty(); }, kDeadline)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << Differences(wants) << History();
  }

  // History lists, per host, the statuses of the participant lists it was
  // handed and the reports of its own identity: public values only.
  std::string History() {
    std::string out;
    for (Member* m : members_) {
      out += m->p->Name() + ":";
      for (const ParticipantInfo& info : m->p->App().ParticipantInfos(desc_.mid)) {
        out += " [";
        for (const auto& record : info.keyed) {
          out += " " + record.get_participant().hwid + "=" +
                 std::to_string(static_cast<int>(record.get_identity().get_verification_status()));
        }
        out += " ]";
      }
      out += "\n";
      for (const auto& call : bench_.Host().Journal().Calls(m->p->Name())) {
        if (call.rfind("OnIdentityAttestationPostResult", 0) == 0) out += "  " + call + "\n";
      }
    }
    return out;
  }

  size_t OwnReports(size_t who, const std::string& outcome) {
    return bench_.Count(*members_[who], "OnIdentityAttestationPostResultForMeeting(" + desc_.mid +
                                            "," + outcome + ")");
  }

  std::unique_ptr<FakeIdentityProvider> provider_;
  std::unique_ptr<FakeDns> dns_;
};

TEST_F(IdentityThreadsTest, EveryHostShowsTheOthersAsTheirSharingAllowsThroughFailureAndChange) {
  ASSERT_TRUE(JoinAll({"alice", "bob", "carol", "dave"}));
  Lead(kA);
  ASSERT_TRUE(Posted(0, 4));
  ASSERT_TRUE(Agree(4, Expected(4)));
  // Nobody has shared yet: nobody has an identity.
  ASSERT_TRUE(AllShow({kNoIdentity, kNoIdentity, kNoIdentity, kNoIdentity}));

  // Alice shares e-mail and name, bob his name only, carol nothing, dave
  // his e-mail only.
  ASSERT_TRUE(members_[kA]->p->ShareIdentity(desc_, /*show_email=*/true, /*show_name=*/true));
  ASSERT_TRUE(members_[kB]->p->ShareIdentity(desc_, false, true));
  ASSERT_TRUE(members_[kC]->p->UnshareIdentity(desc_));
  ASSERT_TRUE(members_[kD]->p->ShareIdentity(desc_, true, false));
  EXPECT_TRUE(
      AllShow({Verified(true, true), Verified(false, true), kNoIdentity, Verified(true, false)}));
  // Each sharer's own identity verified is reported to its host once.
  for (size_t i : {kA, kB, kD}) {
    EXPECT_TRUE(bench_.Host().PumpUntil([&] { return OwnReports(i, "ok") == 1; }, kDeadline))
        << members_[i]->p->Name();
  }
  EXPECT_EQ(OwnReports(kC, "ok"), 0u);

  // The key server hands dave's attestation out with its device signature
  // altered: once he shares anew, every host shows him failed, and his own
  // host hears of the failure for the meeting.
  bench_.Keys().AlterAttestation(members_[kD]->p->Record().u.toString(), true);
  ASSERT_TRUE(members_[kD]->p->ShareIdentity(desc_, true, true));
  EXPECT_TRUE(AllShow({Verified(true, true), Verified(false, true), kNoIdentity, kFailed}));
  EXPECT_TRUE(
      bench_.Host().PumpUntil([&] { return OwnReports(kD, "error 30003") == 1; }, kDeadline));

  // Alice turns sharing off, and on again.
  ASSERT_TRUE(members_[kA]->p->UnshareIdentity(desc_));
  EXPECT_TRUE(AllShow({kNoIdentity, Verified(false, true), kNoIdentity, kFailed}));
  ASSERT_TRUE(members_[kA]->p->ShareIdentity(desc_, true, true));
  EXPECT_TRUE(AllShow({Verified(true, true), Verified(false, true), kNoIdentity, kFailed}));

  for (Member* m : members_) EXPECT_TRUE(bench_.Errors(*m).empty()) << m->p->Name();
  EXPECT_TRUE(provider_->Violations().empty());
  EXPECT_EQ(bench_.Host().Canary().Check(bench_.Host().Journal()), 0u);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
