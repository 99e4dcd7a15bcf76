// Key-pack values that another participant writes over, in the test host:
// a follower that has still to fetch such a pack keys the rest of the list
// and holds that member apart, the leader writes the value back, and the
// member is keyed at the follower's next heartbeat. Meanwhile the
// follower's reads of packs leave its list free for the host's main thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/proto_bytes.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

class KeyPackValueThreadsTest : public KeyedListTest {
 protected:
  enum : size_t { kAlice, kBob, kCarol };

  // PackKey is the meeting-value key of member `i`'s pack.
  std::string PackKey(size_t i) { return pkpHashToMeetingValueKey(protoBytesToHash(PackHash(i))); }

  // StartWithBobsPackOverwritten keys bob on alice's list, then has another
  // participant write over bob's pack value (or delete it) while alice does
  // not hear of it yet; carol then joins and is keyed by alice.
  ::testing::AssertionResult StartWithBobsPackOverwritten(bool deleted = false) {
    if (!JoinAll({"alice", "bob"})) return ::testing::AssertionFailure() << "a join failed";
    Lead(kAlice);
    if (!Posted(0, 2) || !Bootstrapped(kAlice) || !KeyOnLeader(kAlice, kBob)) {
      return ::testing::AssertionFailure() << "bob was not keyed";
    }
    if (!Agree(2, Expected(2))) return ::testing::AssertionFailure() << "no agreement on two";
    bob_key_ = PackKey(kBob);
    bob_value_ = bench_.Host().Server().Stored(desc_.mid, bob_key_);
    HoldBobsValueFromAlice();
    if (deleted) {
      bench_.Host().Server().Delete(desc_, bob_key_);
    } else {
      bench_.Host().Server().Set(desc_, bob_key_, kJunk);
    }
    if (!JoinAll({"carol"}) || !Posted(2, 3) || !KeyOnLeader(kAlice, kCarol)) {
      return ::testing::AssertionFailure() << "carol was not keyed";
    }
    return ::testing::AssertionSuccess();
  }

  // HoldBobsValueFromAlice keeps the changes and deletions of bob's pack
  // value from alice until LetAliceHear.
  void HoldBobsValueFromAlice() {
    const std::string key = bob_key_;
    members_[kAlice]->p->SetNoticeHook([key](const Notice& n) {
      const bool value = n.kind == NoticeKind::kMeetingValueChanged ||
                         n.kind == NoticeKind::kMeetingValueDeleted;
      return value && n.key == key ? NoticeVerdict::kHold : NoticeVerdict::kDeliver;
    });
  }

  // CarolHoldsBob waits until carol keys all but bob, whom she holds apart,
  // while alice and bob key all three.
  ::testing::AssertionResult CarolHoldsBob() {
    const std::set<Keyed> all = Expected(3);
    std::set<Keyed> without_bob = all;
    without_bob.erase({members_[kBob]->p->Record().ToMapKey(), PackHash(kBob)});
    lpl::Runner& carol = Runner(kCarol);
    if (!bench_.Host().PumpUntil([&] {
          return KeyedOf(carol) == without_bob && KeyedOf(Runner(kAlice)) == all &&
                 KeyedOf(Runner(kBob)) == all;
        })) {
      return ::testing::AssertionFailure() << "carol holds " << KeyedOf(carol).size() << " keyed";
    }
    if (lpl::RunnerTestAccess::HeldMembers(carol) != 1u) {
      return ::testing::AssertionFailure() << "carol holds no member apart";
    }
    return ::testing::AssertionSuccess();
  }

  // LetAliceHear delivers the held change to alice.
  void LetAliceHear() {
    members_[kAlice]->p->SetNoticeHook(nullptr);
    members_[kAlice]->p->ReleaseHeld();
  }

  // NextHeartbeatSoon has alice rekey, which makes her publish a heartbeat
  // at once rather than at the end of her idle period; it names no new link.
  void NextHeartbeatSoon() {
    EXPECT_EQ(OffMain([&] { meetings_[kAlice]->Rekey(WorkerContext()); }), "");
  }

  const std::vector<uint8_t> kJunk{0x01, 0xde, 0xad, 0xbe, 0xef};
  std::string bob_key_;
  std::vector<uint8_t> bob_value_;
};

TEST_F(KeyPackValueThreadsTest, AFollowerHoldsAnOverwrittenPackApartUntilTheLeaderWritesItBack) {
  ASSERT_TRUE(StartWithBobsPackOverwritten());
  const std::set<Keyed> all = Expected(3);
  std::set<Keyed> without_bob = all;
  without_bob.erase({members_[kBob]->p->Record().ToMapKey(), PackHash(kBob)});

  // Carol applies the list without bob; alice and bob, who hold his pack,
  // key all three.
  lpl::Runner& carol = Runner(kCarol);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    return KeyedOf(carol) == without_bob && KeyedOf(Runner(kAlice)) == all &&
           KeyedOf(Runner(kBob)) == all;
  })) << "carol holds "
      << KeyedOf(carol).size() << " keyed";
  EXPECT_EQ(lpl::RunnerTestAccess::HeldMembers(carol), 1u);
  EXPECT_NE(bench_.Host().Server().Stored(desc_.mid, bob_key_), bob_value_);

  // Alice sees the change and writes bob's pack back; carol keys him at a
  // later heartbeat, with no new link.
  LetAliceHear();
  EXPECT_TRUE(bench_.Host().PumpUntil([&] {
    return bench_.Host().Server().Stored(desc_.mid, bob_key_) == bob_value_;
  })) << "the leader did not write the pack back";
  NextHeartbeatSoon();
  EXPECT_TRUE(Agree(3, all));
  EXPECT_EQ(lpl::RunnerTestAccess::HeldMembers(carol), 0u);
}

// A deleted pack value is written back as an overwritten one is, and carol
// keys bob at a later heartbeat.
TEST_F(KeyPackValueThreadsTest, ADeletedPackValueIsWrittenBack) {
  ASSERT_TRUE(StartWithBobsPackOverwritten(/*deleted=*/true));
  ASSERT_TRUE(CarolHoldsBob());
  EXPECT_TRUE(bench_.Host().Server().Stored(desc_.mid, bob_key_).empty());
  LetAliceHear();
  EXPECT_TRUE(bench_.Host().PumpUntil([&] {
    return bench_.Host().Server().Stored(desc_.mid, bob_key_) == bob_value_;
  })) << "the leader did not write the deleted pack back";
  NextHeartbeatSoon();
  EXPECT_TRUE(Agree(3, Expected(3)));
  EXPECT_EQ(lpl::RunnerTestAccess::HeldMembers(Runner(kCarol)), 0u);
}

// Another participant writes over bob's pack again as soon as alice has
// written it back, so that carol's reads find only its bytes: carol keys
// bob from the write-back she heard, which matches the hash alice's chain
// names, while junk heard under that key changes nothing.
TEST_F(KeyPackValueThreadsTest, AHeldMemberIsKeyedFromTheWriteBackHeardThoughItIsOverwritten) {
  ASSERT_TRUE(StartWithBobsPackOverwritten());
  ASSERT_TRUE(CarolHoldsBob());
  LetAliceHear();
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    return bench_.Host().Server().Stored(desc_.mid, bob_key_) == bob_value_;
  })) << "the leader did not write the pack back";
  HoldBobsValueFromAlice();
  bench_.Host().Server().Set(desc_, bob_key_, kJunk);
  NextHeartbeatSoon();
  EXPECT_TRUE(Agree(3, Expected(3)));
  EXPECT_EQ(lpl::RunnerTestAccess::HeldMembers(Runner(kCarol)), 0u);
  EXPECT_EQ(bench_.Host().Server().Stored(desc_.mid, bob_key_), kJunk);
  LetAliceHear();
}

// Every pack read of carol's list is answered by the host's main thread;
// a main-thread query of her list made while she waits for that answer
// must not wait for her list's mutex.
TEST_F(KeyPackValueThreadsTest, AMainThreadQueryDuringAFollowersPackReadReturnsAtOnce) {
  std::mutex mutex;
  size_t queries = 0;
  Clock::duration longest{};
  std::atomic<lpl::Runner*> watched{nullptr};
  std::vector<std::string> pack_keys;
  bench_.Host().Journal().OnEntry([&](const JournalEntry& entry) {
    lpl::Runner* runner = watched.load();
    if (runner == nullptr || entry.who != "carol" || entry.name != "GetMeetingValues") return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      const bool of_packs = std::any_of(pack_keys.begin(), pack_keys.end(), [&](const auto& key) {
        return entry.text.find(key) != std::string::npos;
      });
      if (!of_packs) return;
    }
    const auto started = Clock::now();
    runner->GetKeyedParticipants();
    const auto took = Clock::now() - started;
    std::lock_guard<std::mutex> lock(mutex);
    ++queries;
    longest = std::max(longest, took);
  });
  ASSERT_TRUE(JoinAll({"alice", "bob"}));
  Lead(kAlice);
  ASSERT_TRUE(Posted(0, 2) && Bootstrapped(kAlice) && KeyOnLeader(kAlice, kBob));
  {
    std::lock_guard<std::mutex> lock(mutex);
    pack_keys = {PackKey(kAlice), PackKey(kBob)};
  }
  ASSERT_TRUE(Agree(2, Expected(2)));
  const std::string key = PackKey(kBob);
  members_[kAlice]->p->SetNoticeHook([key](const Notice& n) {
    return n.kind == NoticeKind::kMeetingValueChanged && n.key == key ? NoticeVerdict::kHold
                                                                      : NoticeVerdict::kDeliver;
  });
  const std::vector<uint8_t> stored = bench_.Host().Server().Stored(desc_.mid, key);
  bench_.Host().Server().Set(desc_, key, std::vector<uint8_t>{0x01, 0xde, 0xad});
  members_.push_back(&bench_.Add("carol"));
  // Watched from before carol's meeting exists: its runner is set as soon
  // as the join returns, ahead of the list's first chain update.
  meetings_.push_back(bench_.Join(*members_.back(), desc_));
  ASSERT_NE(meetings_.back(), nullptr);
  watched = &Runner(kCarol);
  ASSERT_TRUE(Posted(2, 3) && KeyOnLeader(kAlice, kCarol));
  std::set<Keyed> without_bob = Expected(3);
  without_bob.erase({members_[kBob]->p->Record().ToMapKey(), PackHash(kBob)});
  EXPECT_TRUE(bench_.Host().PumpUntil([&] { return KeyedOf(Runner(kCarol)) == without_bob; }));
  LetAliceHear();
  EXPECT_TRUE(bench_.Host().PumpUntil(
      [&] { return bench_.Host().Server().Stored(desc_.mid, key) == stored; }));
  NextHeartbeatSoon();
  EXPECT_TRUE(Agree(3, Expected(3)));
  watched = nullptr;
  bench_.Host().Journal().OnEntry(nullptr);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_GT(queries, 0u) << "carol read no pack through the host";
  EXPECT_LT(longest, std::chrono::seconds(1)) << "a main-thread query waited for carol's list";
}

}  // namespace
}  // namespace test
}  // namespace halcyx
