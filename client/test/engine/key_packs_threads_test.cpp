// Three participants in one meeting of the test host: each posts its own
// key pack, and each finds and fully verifies the others' through its
// meeting's key-pack store, by participant and by hash.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/errors.h"
#include "lpl/participant_key_packs.h"
#include "meeting/key_pack_poster.h"
#include "protocol/meeting_seed/key_pack.h"

namespace halcyx {
namespace test {
namespace {

std::shared_ptr<Context> workerContext() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

class KeyPacksThreadsTest : public ::testing::Test {
 protected:
  KeyPacksThreadsTest() {
    for (const char* name : {"alice", "bob", "carol"}) members_.push_back(&bench_.Add(name));
    for (Member* m : members_) meetings_.push_back(bench_.Join(*m, desc_));
    // Naming a leader starts every participant's own post.
    bench_.Host().Server().SetLeader(desc_.mid, members_[0]->p->Record());
    for (const auto& meeting : meetings_) {
      if (meeting == nullptr || !bench_.Posted(*meeting)) return;
    }
    ready_ = true;
  }

  // PackHash is the hash of the pack `i` published.
  tarnik::Hash32 PackHash(size_t i) {
    const auto post = MeetingTestAccess::OwnPost(*meetings_[i]);
    return ParticipantKeyPacks::MakeHash(post->waitForResolveAndGetWithTimeout(workerContext()).pack);
  }
  ParticipantKeyPacks& Store(size_t i) { return MeetingTestAccess::KeyPacks(*meetings_[i]); }

  MeetingBench bench_;
  const MeetingDesc desc_ = TestHost::Meeting("m1");
  std::vector<Member*> members_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
  bool ready_ = false;
};

TEST_F(KeyPacksThreadsTest, EachFindsTheOthersPacksByParticipantAndByHash) {
  ASSERT_TRUE(ready_);
  for (size_t me = 0; me < members_.size(); ++me) {
    for (size_t other = 0; other < members_.size(); ++other) {
      if (other == me) continue;
      SCOPED_TRACE(members_[me]->p->Name() + " looks up " + members_[other]->p->Name());
      const MeetingParticipant them = members_[other]->p->Record();
      const ParticipantKeyPacks::PKP& by_participant =
          Store(me).GetForMeetingParticipant(workerContext(), them);
      EXPECT_EQ(by_participant.hash, PackHash(other));
      EXPECT_EQ(by_participant.uid, members_[other]->p->Identity().uid);
      EXPECT_EQ(by_participant.meeting_user_id, them.u);
      EXPECT_EQ(by_participant.uqid, them.uqid);
      EXPECT_EQ(by_participant.hwid, them.hwid);
      const ParticipantKeyPacks::PKP by_hash =
          Store(me).GetWithPKPHash(workerContext(), PackHash(other), PKPVerifyMode_Full);
      EXPECT_EQ(by_hash.hash, by_participant.hash);
      EXPECT_TRUE(by_hash.device_signing_key.PublicKey() ==
                  by_participant.device_signing_key.PublicKey());
    }
  }
}

// Once a participant's mapping is known, a second one naming another pack
// is refused, even though that pack is genuine and cached.
TEST_F(KeyPacksThreadsTest, ASecondMappingWithAnotherHashIsRefused) {
  ASSERT_TRUE(ready_);
  ParticipantKeyPacks& carols = Store(2);
  const MeetingParticipant bob = members_[1]->p->Record();
  EXPECT_EQ(carols.GetForMeetingParticipant(workerContext(), bob).hash, PackHash(1));
  carols.GetWithPKPHash(workerContext(), PackHash(0), PKPVerifyMode_Full);
  try {
    carols.IncomingPKPMapping(workerContext(), bob, meeting_seed::MakeKeyPackMapping(PackHash(0)));
    ADD_FAILURE() << "a second mapping with another hash was accepted";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 47);
    EXPECT_EQ(e.message(), "non-first IncomingPKPMapping with unmatched pkp hash");
  }
  EXPECT_EQ(carols.IncomingPKPMapping(workerContext(), bob,
                                      meeting_seed::MakeKeyPackMapping(PackHash(1)))
                .hash,
            PackHash(1));
}

// The posts verified the key server's signing keys, so a pack that fails
// its checks now reaches the participant's telemetry.
TEST_F(KeyPacksThreadsTest, AFailedCheckReachesTelemetryOnceServerKeysAreVerified) {
  ASSERT_TRUE(ready_);
  client::ParticipantKeyPackP2 tampered =
      MeetingTestAccess::OwnPost(*meetings_[1])->waitForResolveAndGetWithTimeout(workerContext()).pack;
  tampered.mutable_encryption_key_announcement()->set_sig(std::string(64, '\x01'));
  const size_t before = members_[2]->telemetry->Count("UnexpectedError");
  EXPECT_ANY_THROW(Store(2).IncomingPKPData(workerContext(), tampered, PKPVerifyMode_Full));
  const auto events = members_[2]->telemetry->Events();
  ASSERT_EQ(members_[2]->telemetry->Count("UnexpectedError"), before + 1);
  EXPECT_EQ(events.back().typ, halcyxd::v1::UE_PKPVERIFY);
  EXPECT_EQ(events.back().meeting_id, desc_.mid);
  EXPECT_EQ(events.back().associated, MeetingUserID(std::vector<uint8_t>(
                                          tampered.meeting_user_id().begin(),
                                          tampered.meeting_user_id().end())));
}

}  // namespace
}  // namespace test
}  // namespace halcyx
