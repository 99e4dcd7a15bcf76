// The leader's two signed refusals on a joined meeting: the lock rejection
// that admission posts to a newcomer of a locked meeting, and the meeting
// rejection; what each post carries on the board, byte for byte, and whom it
// reaches. Also the records the meeting makes of a participant.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "keys/key_pair.h"
#include "protocol/client/client-types.pb.h"
#include "support/core/key_packs.h"
#include "support/lpl/runner_access.h"
#include "support/tarnik/independent_crypto.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using test::MeetingServer;

constexpr char kLockRejectionLabel[] = "Halcyx-1-ClientOnly-Sig-MeetingLockRejection";
constexpr char kMeetingRejectionLabel[] = "Halcyx-1-ClientOnly-Sig-MeetingRejection";
// Both materials encode alike: key 1 an empty map, key 2 true.
constexpr char kMaterialDizu[] = "\xa2\x01\xa0\x02\xf5";

std::shared_ptr<Context> worker() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

MeetingParticipant Participant(const std::string& name, uint64_t uqid) {
  return test::HostIdentity::FromName(name, uqid).Participant();
}

ParticipantInfoUser Record(const MeetingParticipant& p, const std::string& uid,
                           const std::string& key) {
  return ParticipantInfoUser(UserID(uid), p, "", key, false, HXDeviceID(),
                             ParticipantInfoUserIdentity());
}

int32_t Reason(const InternalError& e) {
  return std::dynamic_pointer_cast<InternalErrorExceptionInfo>(e.info())->reason;
}

tarnik::Hash32 MaterialHash() {
  const std::vector<uint8_t> digest = test::Sha256Of(std::string(kMaterialDizu, 5));
  tarnik::Hash32 hash{};
  std::copy(digest.begin(), digest.end(), hash.begin());
  return hash;
}

bool Verifies(const tarnik::signing::PublicKey& key, const char* label, const std::string& sig) {
  try {
    tarnik::signing::verify_hash(
        key, label, MaterialHash(),
        tarnik::ByteSpan(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// ExpectSignedNotice checks a stored rejection payload: the version byte,
// then exactly {1: a 64-byte signature, 2: an empty transport}, the
// signature by `key` over the material under `label` and under no other
// rejection label.
void ExpectSignedNotice(const std::vector<uint8_t>& stored, const tarnik::signing::PublicKey& key,
                        const char* label, const char* other_label) {
  ASSERT_EQ(stored.size(), 1u + 2 + 64 + 2);
  EXPECT_EQ(stored[0], 0x01);
  EXPECT_EQ(stored[1], 0x0a);
  EXPECT_EQ(stored[2], 0x40);
  EXPECT_EQ(stored[67], 0x12);
  EXPECT_EQ(stored[68], 0x00);
  const std::string sig(stored.begin() + 3, stored.begin() + 67);
  EXPECT_TRUE(Verifies(key, label, sig));
  EXPECT_FALSE(Verifies(key, other_label, sig));
}

class RejectionThreadsTest : public test::OneMemberMeetingTest {
 protected:
  // Posts are the board's posts of `category` in post order.
  std::vector<MeetingServer::Post> Posts(const std::string& category) {
    std::vector<MeetingServer::Post> out;
    for (const auto& post : bench_.Host().Server().Board("m1")) {
      if (post.item.category == category) out.push_back(post);
    }
    return out;
  }
  // WaitForPosts pumps the host until `n` posts of `category` are on the
  // board; posts are handed over in queue order, so none queued before the
  // n-th is still on its way.
  std::vector<MeetingServer::Post> WaitForPosts(const std::string& category, size_t n) {
    bench_.Host().PumpUntil([&] { return Posts(category).size() >= n; });
    return Posts(category);
  }
  tarnik::signing::PublicKey AliceKey() { return alice_->gctx->GetDeviceKey().PublicSigningKey(); }
};

TEST_F(RejectionThreadsTest, ALockedListRefusesOnlyNewcomersAndPostsEachALockRejection) {
  const ParticipantInfoUser bob = Record(Participant("bob", 3), "uid-bob", "key-bob");
  const ParticipantInfoUser carol = Record(Participant("carol", 4), "uid-carol", "key-carol");
  const ParticipantInfoUser dave = Record(Participant("dave", 5), "uid-dave", "key-dave");
  const ParticipantInfoUser kim = Record(Participant("kim", 6), "uid-kim", "key-kim");
  // The current state: bob keyed, carol left, kim kicked, and locked; the
  // pending one: dave admitted since.
  auto reset = [&] {
    lpl::RunnerTestAccess::WithMembership(*runner_, [&](lpl::Membership& m) {
      m = lpl::Membership();
      m.current()->addKeyedParticipant(bob, &m.users());
      m.current()->removeParticipant(carol, &m.users());
      m.current()->kickParticipant(kim, &m.users());
      m.current()->is_locked = true;
      m.getNext().addKeyedParticipant(dave, &m.users());
    });
  };
  struct Case {
    const char* what;
    ParticipantInfoUser p;
    const char* refusal;  // null: admitted or already keyed
    bool posted;
  };
  const char* locked = "Meeting locked policy violated, new participant rejected.";
  const Case cases[] = {
      {"keyed by map key, other device key", Record(bob.get_participant(), "uid-bob", "other"),
       nullptr, false},
      {"pending by map key", Record(dave.get_participant(), "uid-dave", "other"), nullptr, false},
      {"keyed device key, new uqid", Record(Participant("bob", 9), "uid-bob", "key-bob"), nullptr,
       false},
      {"left device key, new uqid", Record(Participant("carol", 10), "uid-carol", "key-carol"),
       nullptr, false},
      {"pending device key, new uqid", Record(Participant("dave", 11), "uid-dave", "key-dave"),
       nullptr, false},
      {"same uqid and device key, other u", Record(Participant("eve", 3), "uid-eve", "key-bob"),
       locked, true},
      {"newcomer", Record(Participant("frank", 7), "uid-frank", "key-frank"), locked, true},
      {"kicked user on a new device", Record(Participant("kim", 12), "uid-kim", "key-new"),
       "Kicked user rejected from meeting.", false},
  };
  std::vector<MeetingParticipant> refused;
  for (const auto& c : cases) {
    reset();
    size_t pending_before = 0;
    lpl::RunnerTestAccess::WithMembership(
        *runner_, [&](lpl::Membership& m) { pending_before = m.pending()->keyed.size(); });
    try {
      runner_->AddKeyedParticipant(worker(), c.p);
      EXPECT_EQ(c.refusal, nullptr) << c.what << ": admitted";
    } catch (const InternalError& e) {
      ASSERT_NE(c.refusal, nullptr) << c.what << ": " << e.what();
      EXPECT_EQ(e.code(), 7004) << c.what;
      EXPECT_EQ(Reason(e), 0) << c.what;
      EXPECT_EQ(e.message(), c.refusal) << c.what;
      lpl::RunnerTestAccess::WithMembership(*runner_, [&](lpl::Membership& m) {
        EXPECT_EQ(m.pending()->keyed.size(), pending_before) << c.what;
        EXPECT_EQ(m.users().count(c.p.ToMapKey()), 0u) << c.what;
      });
    }
    if (c.posted) refused.push_back(c.p.get_participant());
  }

  const auto posts = WaitForPosts("mlr", refused.size());
  ASSERT_EQ(posts.size(), refused.size());
  const MeetingParticipant me = meeting_->getMe();
  for (size_t i = 0; i < posts.size(); ++i) {
    EXPECT_TRUE(posts[i].is_private);
    EXPECT_EQ(posts[i].target, refused[i]);
    EXPECT_EQ(posts[i].item.sender, me);
    ExpectSignedNotice(posts[i].item.payload, AliceKey(), kLockRejectionLabel,
                       kMeetingRejectionLabel);
  }
  // Nothing else was posted for the refused or the admitted.
  bench_.Settle(*meeting_);
  EXPECT_EQ(Posts("mlr").size(), refused.size());
  EXPECT_TRUE(Posts("mr").empty());
}

TEST_F(RejectionThreadsTest, AnOpenListAdmitsANewcomerWithoutAPost) {
  runner_->AddKeyedParticipant(worker(), Record(Participant("frank", 7), "uid-frank", "k"));
  bench_.Settle(*meeting_);
  EXPECT_TRUE(Posts("mlr").empty());
}

TEST_F(RejectionThreadsTest, AMeetingRejectionReachesTheParticipantAndTelemetry) {
  const MeetingParticipant bob = Participant("bob", 3);
  MeetingTestAccess::SendMeetingRejection(*meeting_, worker(), bob);
  const auto posts = WaitForPosts("mr", 1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_TRUE(posts[0].is_private);
  EXPECT_EQ(posts[0].target, bob);
  EXPECT_EQ(posts[0].item.sender, meeting_->getMe());
  ExpectSignedNotice(posts[0].item.payload, AliceKey(), kMeetingRejectionLabel,
                     kLockRejectionLabel);

  std::vector<RecordingTelemetry::Event> rejections;
  for (const auto& e : alice_->telemetry->Events()) {
    if (e.kind == "RejectParticipant") rejections.push_back(e);
  }
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0].own, meeting_->getMe().u);
  EXPECT_EQ(rejections[0].associated, bob.u);
  EXPECT_EQ(rejections[0].meeting_id, meeting_->GetMeetingDesc().mid);
  EXPECT_TRUE(Posts("mlr").empty());
}

TEST_F(RejectionThreadsTest, RecordsOfParticipantsWithoutAKeyPack) {
  const MeetingParticipant bob = Participant("bob", 3);
  runner_->AddKeyedParticipant(worker(), Record(bob, "uid-bob", "key-bob"));
  MeetingParticipant renamed = bob;
  renamed.profile.un = "Robert";

  // Known to the list: its user and the participant as given, nothing else.
  const ParticipantInfoUser record =
      MeetingTestAccess::ToParticipantInfoUser(*meeting_, worker(), renamed);
  EXPECT_EQ(record.get_uid(), UserID("uid-bob"));
  EXPECT_EQ(record.get_participant(), renamed);
  EXPECT_EQ(record.get_participant().profile.un, "Robert");
  EXPECT_TRUE(record.get_pkp_hash().empty());
  EXPECT_TRUE(record.get_device_public_key_hex().empty());
  EXPECT_FALSE(record.ForceVisible());

  try {
    MeetingTestAccess::ToParticipantInfoUser(*meeting_, worker(), Participant("carol", 4));
    ADD_FAILURE() << "no error";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(Reason(e), 95);
    EXPECT_EQ(e.message(), "can't find uid");
  }
}

TEST_F(RejectionThreadsTest, TheRecordOfAParticipantWithACachedPackComesFromThePack) {
  const auto ctx = worker();
  // Alice's user trusts the fake's signing key, as after a server-key fetch.
  alice_->gctx->GetServerKeys()->UpdateServerKeys(ctx);
  const MeetingParticipant bob = Participant("bob", 3);
  const tarnik::signing::KeyPair device = tarnik::signing::generate_keypair();
  const client::ParticipantKeyPackP2 pack = test::MakeBoundKeyPack(
      bench_.Keys().SigningKeys().front(), UserID("uid-bob"), meeting_->GetMeetingDesc(), bob,
      device, alice_->gctx->GetClock()->UTCnow(), 24LL * 3600 * 1'000'000'000, 42);
  ParticipantKeyPacks& packs = MeetingTestAccess::KeyPacks(*meeting_);
  packs.IncomingPKPData(ctx, pack, PKPVerifyMode_Full);
  // The list knows bob under another user: the pack's user wins.
  runner_->AddKeyedParticipant(ctx, Record(bob, "uid-list", "key-list"));

  MeetingParticipant renamed = bob;
  renamed.profile.un = "Robert";
  renamed.profile.opt = 7;
  const ParticipantInfoUser record =
      MeetingTestAccess::ToParticipantInfoUser(*meeting_, ctx, renamed);
  EXPECT_EQ(record.get_uid(), UserID("uid-bob"));
  EXPECT_EQ(record.get_participant(), bob);
  EXPECT_EQ(record.get_participant().profile.un, "Robert");
  EXPECT_EQ(record.get_participant().profile.opt, 7u);
  const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(pack);
  EXPECT_EQ(record.get_pkp_hash(), std::string(hash.begin(), hash.end()));
  EXPECT_EQ(record.get_device_public_key_hex(), SigningKeyPair(device).PublicKeyHex());
  EXPECT_TRUE(record.ForceVisible());
  EXPECT_TRUE(record.get_identity().get_id_visibility().visible);
  EXPECT_EQ(record.get_identity().get_id_info().value, 42u);
}

}  // namespace
}  // namespace halcyx
