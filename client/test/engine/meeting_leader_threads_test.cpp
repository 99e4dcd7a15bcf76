// The meeting's leader queries: who leads, the two leader checks, and the
// pair of leader records its participant list follows, before any leader,
// with this client leading, and with another leader.
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "engine/meeting_bench.h"

namespace halcyx {
namespace {

using test::MeetingBench;
using test::Member;
using test::TestHost;

std::shared_ptr<Context> worker() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

TEST(MeetingLeaderThreadsTest, LeaderQueriesFollowTheNamedLeader) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  const MeetingDesc desc = TestHost::Meeting("m1");
  std::shared_ptr<Meeting> meeting = bench.Join(alice, desc);
  ASSERT_NE(meeting, nullptr);
  const MeetingParticipant me = alice.p->Record();
  const MeetingParticipant bob = test::HostIdentity::FromName("bob", 9).Participant();
  const auto setLeader = [&](const MeetingParticipant& leader) {
    bench.Main(alice, [&](Halcyx& engine, const std::shared_ptr<Context>&) {
      engine.SetLeader(desc, leader);
    });
    bench.Settle(*meeting);
  };
  const auto leaderInfo = [&] {
    std::pair<lpl::LeaderInfo, lpl::LeaderInfo> pair;
    EXPECT_TRUE(MeetingTestAccess::OnPool(
        *meeting, [&] { pair = MeetingTestAccess::LeaderInfo(*meeting, worker()); }));
    return pair;
  };

  // No leader: nothing leads, and the list is handed two empty records.
  EXPECT_FALSE(MeetingTestAccess::LeaderMaybe(*meeting).has_value());
  EXPECT_FALSE(MeetingTestAccess::CheckMeLeader(*meeting, bob));
  EXPECT_FALSE(MeetingTestAccess::CheckThemLeader(*meeting, bob));
  auto none = leaderInfo();
  EXPECT_TRUE(none.first.record.IsEmpty());
  EXPECT_TRUE(none.second.record.IsEmpty());

  setLeader(me);
  EXPECT_EQ(MeetingTestAccess::LeaderMaybe(*meeting), std::optional<MeetingParticipant>(me));
  EXPECT_TRUE(MeetingTestAccess::CheckMeLeader(*meeting, bob));
  EXPECT_FALSE(MeetingTestAccess::CheckMeLeader(*meeting, me));
  EXPECT_FALSE(MeetingTestAccess::CheckThemLeader(*meeting, bob));
  EXPECT_FALSE(MeetingTestAccess::CheckThemLeader(*meeting, me));
  // An "hb" that does not parse names no previous leader; the current one
  // is this client with its own device key.
  bench.Host().Server().Set(desc, "hb", {0x01, 0xff, 0xff});
  auto own = leaderInfo();
  EXPECT_EQ(own.first.record.get_participant(), me);
  ASSERT_TRUE(own.first.signing_key.has_value());
  EXPECT_EQ(*own.first.signing_key, alice.gctx->GetDeviceKey().PublicSigningKey());
  EXPECT_TRUE(own.first.encryption_key.has_value());
  EXPECT_TRUE(own.second.record.IsEmpty());

  setLeader(bob);
  EXPECT_TRUE(MeetingTestAccess::CheckThemLeader(*meeting, bob));
  EXPECT_FALSE(MeetingTestAccess::CheckThemLeader(*meeting, me));
  EXPECT_FALSE(MeetingTestAccess::CheckMeLeader(*meeting, me));
  // Bob's key pack is nowhere: no current leader can be told.
  auto unknown = leaderInfo();
  EXPECT_TRUE(unknown.first.record.IsEmpty());
  EXPECT_TRUE(unknown.second.record.IsEmpty());

  bench.Main(alice, [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meeting->Leave(ctx); });
}

}  // namespace
}  // namespace halcyx
