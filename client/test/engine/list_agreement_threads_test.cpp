// Participants of one meeting in the test host, each with its own engine:
// the leader's list engine keys the others and publishes the list, and the
// followers' engines walk what it published until every engine holds the
// same keyed participants; also after the leader moves to a follower.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/proto_bytes.h"
#include "lpl/participant_key_packs.h"
#include "support/core/list_values.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace test {
namespace {

std::shared_ptr<Context> workerContext() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// Keyed is a participant as the list keys it: who and under which pack.
using Keyed = std::pair<MeetingParticipant::MapKey, std::string>;

std::set<Keyed> KeyedOf(const lpl::Runner& runner) {
  std::set<Keyed> out;
  for (const auto& record : runner.GetKeyedParticipants()) {
    out.insert({record.get_participant().ToMapKey(), record.get_pkp_hash()});
  }
  return out;
}

class ListAgreementThreadsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (size_t i = 0; i < meetings_.size(); ++i) {
      if (!meetings_[i]) continue;
      bench_.Main(*members_[i],
                  [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meetings_[i]->Leave(ctx); });
    }
  }

  // JoinAll joins `names` to the meeting; false when a join fails.
  bool JoinAll(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      members_.push_back(&bench_.Add(name));
      meetings_.push_back(bench_.Join(*members_.back(), desc_));
      if (!meetings_.back()) return false;
    }
    return true;
  }

  // Lead makes member `i` the meeting's leader in the host.
  void Lead(size_t i) { bench_.Host().Server().SetLeader(desc_.mid, members_[i]->p->Record()); }

  // Posted waits for the own key-pack posts of members [from, to).
  bool Posted(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!bench_.Posted(*meetings_[i])) return false;
    }
    return true;
  }

  lpl::Runner& Runner(size_t i) { return *MeetingTestAccess::Runner(*meetings_[i]); }

  // Bootstrapped waits until member `i`'s list has bootstrapped; false when
  // it does not come or was abandoned.
  bool Bootstrapped(size_t i) {
    auto& status = Runner(i).GetBootstrapStatus();
    if (!bench_.Host().PumpUntil([&] { return status.IsResolved(); })) return false;
    return !status.IsRejected(workerContext());
  }

  // KeyOnLeader keys member `who` on leader `leader`'s list with the record
  // the leader's meeting makes of it from its key pack. The record may need
  // the pack fetched through the host, so it is made off the main thread
  // while the host runs; false when that does not end.
  bool KeyOnLeader(size_t leader, size_t who) {
    std::atomic<bool> done{false};
    std::string error;
    std::thread keyer([&] {
      try {
        const ParticipantInfoUser record = MeetingTestAccess::ToParticipantInfoUser(
            *meetings_[leader], workerContext(), members_[who]->p->Record());
        if (record.get_pkp_hash().empty()) throw std::runtime_error("no key pack");
        Runner(leader).AddKeyedParticipant(workerContext(), record);
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
    const bool ended = bench_.Host().PumpUntil([&] { return done.load(); });
    keyer.join();
    EXPECT_EQ(error, "") << members_[who]->p->Name() << " was not keyed";
    return ended && error.empty();
  }

  // PackHash is the hash of the pack member `i` posted, as the list holds
  // it.
  std::string PackHash(size_t i) {
    const auto post = MeetingTestAccess::OwnPost(*meetings_[i]);
    const auto pack = post->waitForResolveAndGetWithTimeout(workerContext()).pack;
    return hashToProtoBytes(ParticipantKeyPacks::MakeHash(pack));
  }

  // Expected is members [0, n) keyed under the packs they posted.
  std::set<Keyed> Expected(size_t n) {
    std::set<Keyed> out;
    for (size_t i = 0; i < n; ++i) out.insert({members_[i]->p->Record().ToMapKey(), PackHash(i)});
    return out;
  }

  // Agree waits until every runner of members [0, n) holds `want`; on
  // failure it names the first that does not.
  ::testing::AssertionResult Agree(size_t n, const std::set<Keyed>& want) {
    const bool done = bench_.Host().PumpUntil([&] {
      for (size_t i = 0; i < n; ++i) {
        if (KeyedOf(Runner(i)) != want) return false;
      }
      return true;
    });
    if (done) return ::testing::AssertionSuccess();
    for (size_t i = 0; i < n; ++i) {
      const auto got = KeyedOf(Runner(i));
      if (got != want) {
        return ::testing::AssertionFailure()
               << members_[i]->p->Name() << " holds " << got.size() << " keyed of " << want.size();
      }
    }
    return ::testing::AssertionFailure() << "the lists agreed only after the wait";
  }

  MeetingBench bench_;
  const MeetingDesc desc_ = TestHost::Meeting("m1");
  std::vector<Member*> members_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
};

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
