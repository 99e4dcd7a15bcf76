// Participants of one meeting in the test host, each with its own engine:
// the leader's list engine keys the others and publishes the list, and the
// followers' engines walk what it published until every engine holds the
// same keyed participants; also after the leader moves to a follower.
#include <gtest/gtest.h>

#include <set>

#include "engine/meeting_bench.h"
#include "support/core/list_values.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace test {
namespace {

class ListAgreementThreadsTest : public KeyedListTest {};

TEST_F(ListAgreementThreadsTest, AFollowerWalksTheLeadersChainToTheSameList) {
  ASSERT_TRUE(JoinAll({"alice", "bob"}));
  Lead(0);
  ASSERT_TRUE(Posted(0, 2));
  ASSERT_TRUE(Bootstrapped(0));
  // The leader's bootstrap keys the leader itself.
  EXPECT_EQ(KeyedOf(Runner(0)), Expected(1));

  ASSERT_TRUE(KeyOnLeader(0, 1));
  const std::set<Keyed> both = Expected(2);
  ASSERT_TRUE(Agree(2, both));
  EXPECT_TRUE(Bootstrapped(1));
  // What the follower holds is what the leader published.
  const auto hb = StoredHeartbeat(bench_.Host().Server(), desc_.mid);
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(lpl::RunnerTestAccess::Tail(Runner(1)), hb->data().tail().hash());
}

// The leader moves to the follower: its bootstrap takes the list over from
// the last heartbeat, it keys a newcomer, and the old leader and the
// newcomer walk its chain to the same list.
TEST_F(ListAgreementThreadsTest, APromotedFollowerContinuesTheChain) {
  ASSERT_TRUE(JoinAll({"alice", "bob"}));
  Lead(0);
  ASSERT_TRUE(Posted(0, 2));
  ASSERT_TRUE(Bootstrapped(0));
  ASSERT_TRUE(KeyOnLeader(0, 1));
  ASSERT_TRUE(Agree(2, Expected(2)));
  const auto before = StoredHeartbeat(bench_.Host().Server(), desc_.mid);
  ASSERT_TRUE(before.has_value());

  ASSERT_TRUE(JoinAll({"carol"}));
  Lead(1);
  ASSERT_TRUE(Posted(2, 3));
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return lpl::RunnerTestAccess::AmLeader(Runner(1)); }));
  ASSERT_TRUE(KeyOnLeader(1, 2));
  const std::set<Keyed> all = Expected(3);
  ASSERT_TRUE(Agree(3, all));
  EXPECT_TRUE(Bootstrapped(2));
  EXPECT_FALSE(lpl::RunnerTestAccess::AmLeader(Runner(0)));

  // The new leader signs on from where the old one stopped.
  const auto after = StoredHeartbeat(bench_.Host().Server(), desc_.mid);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->leader_pkp_hash(), PackHash(1));
  EXPECT_GT(after->data().v(), before->data().v());
  EXPECT_GT(after->data().t(), before->data().t());
}

}  // namespace
}  // namespace test
}  // namespace halcyx
