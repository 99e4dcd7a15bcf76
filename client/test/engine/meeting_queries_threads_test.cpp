// The host's queries of a meeting: the leader's security code as every
// participant shows it, the leader records the participant list follows,
// the participant lists, and the legacy generations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/meeting_bench.h"

namespace halcyx {
namespace {

using test::KeyedListTest;
using test::TestHost;
using test::WorkerContext;

using CodeResult = ErrorOrResult<std::string, ErrorDesc>;

class MeetingQueriesThreadsTest : public KeyedListTest {
 protected:
  // Code is member `i`'s answer to the host's security-code query, asked on
  // the main thread.
  CodeResult Code(size_t i) {
    CodeResult result = ErrorDesc{};
    bench_.Main(*members_[i], [&](Halcyx& engine, const std::shared_ptr<Context>&) {
      result = engine.GetMeetingLeaderSecurityCode(desc_);
    });
    return result;
  }

  // AllShow waits until every member's answer is `code`; on failure it
  // names the first that differs.
  ::testing::AssertionResult AllShow(const std::string& code) {
    const auto shows = [&](size_t i) {
      const CodeResult got = Code(i);
      return got.HasResult() && got.GetResult() == code;
    };
    const bool done = bench_.Host().PumpUntil([&] {
      for (size_t i = 0; i < members_.size(); ++i) {
        if (!shows(i)) return false;
      }
      return true;
    });
    if (done) return ::testing::AssertionSuccess();
    for (size_t i = 0; i < members_.size(); ++i) {
      if (!shows(i)) return ::testing::AssertionFailure() << members_[i]->p->Name() << " differs";
    }
    return ::testing::AssertionFailure() << "they agreed only after the wait";
  }

  std::string OwnCode(size_t i) {
    return members_[i]->gctx->GetDeviceKey().PublicSigningKeySecurityCode();
  }

  // NameLeaderAt names `leader` on member `i`'s meeting alone, as its host
  // would.
  void NameLeaderAt(size_t i, const MeetingParticipant& leader) {
    bench_.Main(*members_[i], [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      meetings_[i]->SetLeader(ctx, leader);
    });
  }

  // LeaderInfo is member `i`'s leader pair, made off the main thread since
  // it may fetch packs through the host.
  std::pair<lpl::LeaderInfo, lpl::LeaderInfo> LeaderInfo(size_t i) {
    std::pair<lpl::LeaderInfo, lpl::LeaderInfo> pair;
    EXPECT_EQ(OffMain([&] { pair = MeetingTestAccess::LeaderInfo(*meetings_[i], WorkerContext()); }),
              "");
    return pair;
  }
};

TEST(MeetingQueriesBeforeJoinThreadsTest, QueriesBeforeJoinFail) {
  test::MeetingBench bench;
  test::Member& alice = bench.Add("alice");
  auto meeting = std::make_shared<Meeting>(alice.gctx, nullptr, alice.p->Record(),
                                           TestHost::Meeting("m9"));
  const auto main = Context::NewMainThreadContext(Context::SourceApplication::kMeeting);
  struct Case {
    const char* name;
    std::function<void()> call;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"participant info", [&] { meeting->GetParticipantInfo(main); }, 2, "not joined"},
      {"keyed participants", [&] { meeting->GetKeyedParticipants(); }, 2, "not joined"},
      {"security code", [&] { meeting->GetLeaderSecurityCode(main); }, 3002, "leader is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "answered before Join";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Every participant shows the same code, the leader's own; the leader needs
// no pack for it; a change of leader changes every answer.
TEST_F(MeetingQueriesThreadsTest, EveryParticipantShowsTheLeadersCode) {
  ASSERT_TRUE(JoinAll({"alice", "bob", "carol"}));
  const CodeResult none = Code(1);
  ASSERT_FALSE(none.HasResult());
  EXPECT_EQ(none.GetError().code, 3002);
  EXPECT_EQ(none.GetError().message,
            "internal error during GetMeetingLeaderSecurityCode: leader is null");

  Lead(0);
  ASSERT_TRUE(Posted(0, 3));
  ASSERT_EQ(OwnCode(0).size(), 40u);
  EXPECT_TRUE(AllShow(OwnCode(0)));
  // The leader answers from its own device key, not from a pack.
  MeetingTestAccess::KeyPacks(*meetings_[0]).ForgetParticipant(members_[0]->p->Record());
  EXPECT_EQ(Code(0).GetResult(), OwnCode(0));

  Lead(1);
  EXPECT_NE(OwnCode(1), OwnCode(0));
  EXPECT_TRUE(AllShow(OwnCode(1)));
}

// On the main thread the query answers only from packs already held: a
// leader whose pack this client has not fetched is an error at once, where
// a fetch would wait on the host that runs on this very thread.
TEST_F(MeetingQueriesThreadsTest, MainThreadAnswerNeverWaitsForAPack) {
  ASSERT_TRUE(JoinAll({"alice", "bob"}));
  Lead(0);
  ASSERT_TRUE(Posted(0, 2));
  ASSERT_TRUE(AllShow(OwnCode(0)));
  MeetingTestAccess::KeyPacks(*meetings_[1]).ForgetParticipant(members_[0]->p->Record());
  const CodeResult main = Code(1);
  ASSERT_FALSE(main.HasResult());
  EXPECT_EQ(main.GetError().code, 2);
  EXPECT_EQ(main.GetError().message,
            "internal error during GetMeetingLeaderSecurityCode: CachedForMeetingParticipant: "
            "ParticipantKeyPackMapping not found");
  // Off the main thread the pack is fetched again.
  std::string code;
  EXPECT_EQ(OffMain([&] { code = meetings_[1]->GetLeaderSecurityCode(WorkerContext()); }), "");
  EXPECT_EQ(code, OwnCode(0));
  EXPECT_EQ(Code(1).GetResult(), OwnCode(0));
}

// The previous leader is the one that signed the published "hb": empty
// until there is one.
TEST_F(MeetingQueriesThreadsTest, PreviousLeaderIsEmptyUntilAHeartbeatIsPublished) {
  std::atomic<bool> drop_heartbeats{true};
  bench_.Host().Server().SetWriteFilter(
      [&](const std::string&, const std::string& key) { return !(drop_heartbeats && key == "hb"); });
  ASSERT_TRUE(JoinAll({"alice", "bob"}));
  Lead(0);
  ASSERT_TRUE(Posted(0, 2));
  const MeetingParticipant alice = members_[0]->p->Record();

  const auto own = LeaderInfo(0);
  EXPECT_EQ(own.first.record.get_participant(), alice);
  ASSERT_TRUE(own.first.encryption_key.has_value());
  EXPECT_EQ(*own.first.encryption_key, MeetingTestAccess::KeyPair(*meetings_[0]).PublicKey());
  EXPECT_TRUE(own.second.record.IsEmpty());
  const auto other = LeaderInfo(1);
  EXPECT_EQ(other.first.record.get_participant(), alice);
  ASSERT_TRUE(other.first.signing_key.has_value());
  EXPECT_EQ(*other.first.signing_key, members_[0]->gctx->GetDeviceKey().PublicSigningKey());
  EXPECT_TRUE(other.second.record.IsEmpty());

  drop_heartbeats = false;
  bench_.Host().Server().SetWriteFilter(nullptr);
  ASSERT_TRUE(bench_.Host().PumpUntil(
      [&] { return !bench_.Host().Server().Stored(desc_.mid, "hb").empty(); }));
  const auto after = LeaderInfo(1);
  EXPECT_EQ(after.first.record.get_participant(), alice);
  EXPECT_EQ(after.second.record.get_participant().ToMapKey(), alice.ToMapKey());
}

// The host names another leader while the pack of the one it named before
// is being fetched: the pair describes the leader named last.
TEST_F(MeetingQueriesThreadsTest, LeaderNamedDuringThePackFetchWins) {
  ASSERT_TRUE(JoinAll({"alice", "bob", "carol"}));
  Lead(0);
  ASSERT_TRUE(Posted(0, 3));
  ASSERT_TRUE(AllShow(OwnCode(0)));
  const MeetingParticipant alice = members_[0]->p->Record();
  const MeetingParticipant bob = members_[1]->p->Record();
  NameLeaderAt(2, bob);
  bench_.Settle(*meetings_[2]);
  // Carol must read the board for bob's pack again; that read names alice.
  MeetingTestAccess::KeyPacks(*meetings_[2]).ForgetParticipant(bob);
  std::atomic<int> renamed{0};
  bench_.Host().Server().SetReadEdit(
      [&](const std::string&, const MeetingParticipant* author, std::vector<BulletinBoardItem>&) {
        if (author == nullptr || *author != bob || renamed.exchange(1) != 0) return;
        meetings_[2]->SetLeader(
            Context::NewMainThreadContext(Context::SourceApplication::kMeeting), alice);
      });
  const auto pair = LeaderInfo(2);
  bench_.Host().Server().SetReadEdit(nullptr);
  EXPECT_EQ(renamed.load(), 1);
  EXPECT_EQ(pair.first.record.get_participant().ToMapKey(), alice.ToMapKey());
  ASSERT_TRUE(pair.first.signing_key.has_value());
  EXPECT_EQ(*pair.first.signing_key, members_[0]->gctx->GetDeviceKey().PublicSigningKey());
}

// The legacy generations come from the seed store and the media crypto;
// with the ratchet they have no meaning and answer fixed values, whatever
// the store holds.
TEST_F(MeetingQueriesThreadsTest, LegacyGenerationsFollowTheRatchetFlag) {
  struct Case {
    const char* name;
    bool ratchet;
  };
  const Case cases[] = {{"legacy", false}, {"ratchet", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MeetingDesc desc = TestHost::Meeting(c.ratchet ? "ratchet" : "legacy");
    members_.push_back(&bench_.Add(std::string("user-") + c.name));
    meetings_.push_back(bench_.JoinDealt(*members_.back(), desc, c.ratchet));
    ASSERT_NE(meetings_.back(), nullptr);
    Meeting& meeting = *meetings_.back();
    SecretKeySeeds& seeds = MeetingTestAccess::LegacySeeds(meeting);
    for (uint32_t generation : {5u, 3u}) {
      seeds.Set(WorkerContext(), generation,
                SecretKeySeed(std::vector<uint8_t>(32, static_cast<uint8_t>(generation)), generation),
                /*immediate=*/true);
    }
    uint32_t encryption = 1;
    uint32_t decryption = 1;
    bench_.Main(*members_.back(), [&](Halcyx& engine, const std::shared_ptr<Context>&) {
      encryption = engine.GetLegacyEncryptionGeneration(desc).GetResult();
      decryption = engine.GetLegacyDecryptionGeneration(desc).GetResult();
    });
    if (c.ratchet) {
      EXPECT_EQ(encryption, std::numeric_limits<uint32_t>::max());
      EXPECT_EQ(decryption, 0u);
    } else {
      EXPECT_EQ(encryption, MeetingTestAccess::MediaCrypto(meeting).GetEncryptGeneration());
      EXPECT_EQ(decryption, 3u);
    }
  }
}

}  // namespace
}  // namespace halcyx
