// Participants of one meeting in the test host, each with its own engine:
// the leader's list engine keys the others and publishes the list, and the
// followers' engines walk what it published until every engine holds the
// same keyed participants; also after the leader moves to a follower, to a
// follower that lags behind the store, and with stored heartbeats whose
// signer a bootstrap may or may not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "engine/meeting_bench.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "lpl/participant_key_packs.h"
#include "meeting/meeting_value_setter.h"
#include "protocol/lpl/heartbeat.h"
#include "support/core/list_values.h"
#include "support/lpl/runner_access.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace test {
namespace {

class ListAgreementThreadsTest : public KeyedListTest {
 protected:
  void TearDown() override {
    // A read edit may name a runner that leaving ends.
    for (Member* m : members_) m->p->App().SetValueReadEdit(nullptr);
    KeyedListTest::TearDown();
  }

  // StartKeyed joins `names`, records the stored heartbeats, makes the first
  // the leader and keys the next `keyed` of them on its list; it succeeds
  // once those all agree.
  ::testing::AssertionResult StartKeyed(const std::vector<std::string>& names, size_t keyed) {
    if (!JoinAll(names)) return ::testing::AssertionFailure() << "a join failed";
    WatchHeartbeats(0);
    Lead(0);
    if (!Posted(0, names.size())) return ::testing::AssertionFailure() << "a pack was not posted";
    if (!Bootstrapped(0)) return ::testing::AssertionFailure() << "the leader did not bootstrap";
    for (size_t i = 1; i <= keyed; ++i) {
      if (!KeyOnLeader(0, i)) return ::testing::AssertionFailure() << "not keyed: " << i;
    }
    return Agree(keyed + 1, Expected(keyed + 1));
  }

  // WatchHeartbeats records every heartbeat the meeting stores from now on,
  // in storing order, through the echoes member `i`'s host receives.
  void WatchHeartbeats(size_t i) {
    members_[i]->p->Notices().SetHook([this](const Notice& n) {
      client::LPLHeartbeat hb;
      if (n.kind == NoticeKind::kMeetingValueChanged &&
          n.key == constants::kMeetingValueKeyHeartbeat && n.value.size() > 1 &&
          hb.ParseFromArray(n.value.data() + 1, static_cast<int>(n.value.size() - 1))) {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        stored_heartbeats_.push_back(hb);
      }
      return NoticeVerdict::kDeliver;
    });
  }
  std::vector<client::LPLHeartbeat> StoredHeartbeats() {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    return stored_heartbeats_;
  }

  static bool SignedBy(const std::vector<uint8_t>& value, const std::string& pack) {
    client::LPLHeartbeat hb;
    return value.size() > 1 &&
           hb.ParseFromArray(value.data() + 1, static_cast<int>(value.size() - 1)) &&
           hb.leader_pkp_hash() == pack;
  }

  // DeafTo keeps from member `i` every heartbeat signed under `pack`.
  void DeafTo(size_t i, const std::string& pack) {
    members_[i]->p->Notices().SetHook([pack](const Notice& n) {
      const bool signed_by_pack = n.kind == NoticeKind::kMeetingValueChanged &&
                                  n.key == constants::kMeetingValueKeyHeartbeat &&
                                  SignedBy(n.value, pack);
      return signed_by_pack ? NoticeVerdict::kDrop : NoticeVerdict::kDeliver;
    });
  }

  // BlindTo keeps from member `i` also its host's copy of "hb" while that
  // is signed under `pack`, until `i` is named leader: a follower that
  // misses heartbeats looks for them in the store.
  void BlindTo(size_t i, const std::string& pack) {
    DeafTo(i, pack);
    // Host reads of "hb" are never made under the runner's lock.
    lpl::Runner* runner = &Runner(i);
    members_[i]->p->App().SetValueReadEdit(
        [pack, runner](const std::vector<std::string>& keys,
                       std::vector<std::vector<uint8_t>>& values) {
          for (size_t k = 0; k < keys.size() && k < values.size(); ++k) {
            if (keys[k] == constants::kMeetingValueKeyHeartbeat && SignedBy(values[k], pack) &&
                !lpl::RunnerTestAccess::AmLeader(*runner)) {
              values[k].clear();
            }
          }
        });
  }

  // LoseHeartbeatWrites makes the host lose every "hb" write, or none.
  void LoseHeartbeatWrites(bool lose) {
    if (!lose) {
      bench_.Host().Server().SetWriteFilter(nullptr);
      return;
    }
    bench_.Host().Server().SetWriteFilter([](const std::string&, const std::string& key) {
      return key != constants::kMeetingValueKeyHeartbeat;
    });
  }

  // FailFast shortens member `i`'s write time-outs: an unacknowledged
  // heartbeat write fails after half a second rather than five.
  void FailFast(size_t i) {
    dynamic_cast<AckingMeetingValueSetter&>(MeetingTestAccess::Setter(*meetings_[i]))
        .SetTimeoutUnitForTesting(std::chrono::milliseconds(100));
  }

  // HeartbeatWrite is one "hb" write a member's host was asked for, as hex
  // of the versioned bytes.
  struct HeartbeatWrite {
    std::string value;
    std::string expected;  // "" for an unconditional write
  };
  std::vector<HeartbeatWrite> HeartbeatWrites(size_t i) {
    const std::string prefix = "SetMeetingValue(" + desc_.mid + ",hb,";
    std::vector<HeartbeatWrite> out;
    for (const auto& line : bench_.Host().Journal().Calls(members_[i]->p->Name())) {
      if (line.rfind(prefix, 0) != 0) continue;
      const std::string args = line.substr(prefix.size(), line.size() - prefix.size() - 1);
      const size_t comma = args.find(',');
      out.push_back(comma == std::string::npos
                        ? HeartbeatWrite{args, ""}
                        : HeartbeatWrite{args.substr(0, comma), args.substr(comma + 1)});
    }
    return out;
  }
  static std::string StoredHex(const client::LPLHeartbeat& hb) {
    return hexEncode(Versioned(BytesOf(hb.SerializeAsString())));
  }

  // ExpectContinues checks that the first stored heartbeat of member
  // `next` follows the heartbeat stored just before it, one of member
  // `previous`: its annex names that heartbeat's hash and is no first
  // heartbeat's, and v and t go on by one.
  void ExpectContinues(size_t previous, size_t next) {
    const std::vector<client::LPLHeartbeat> stored = StoredHeartbeats();
    const std::string pack = PackHash(next);
    const auto first = std::find_if(stored.begin(), stored.end(),
                                    [&](const auto& hb) { return hb.leader_pkp_hash() == pack; });
    ASSERT_NE(first, stored.end()) << members_[next]->p->Name() << " stored no heartbeat";
    ASSERT_NE(first, stored.begin()) << "nothing was stored before it";
    const client::LPLHeartbeat& before = *std::prev(first);
    EXPECT_EQ(before.leader_pkp_hash(), PackHash(previous));
    const auto& annex = first->data().annex_1();
    EXPECT_FALSE(annex.is_first_heartbeat());
    EXPECT_EQ(annex.prev_heartbeat_hash(), hashToProtoBytes(lpl::HeartbeatHash(before)));
    EXPECT_EQ(first->data().t(), before.data().t() + 1);
    EXPECT_EQ(first->data().v(), before.data().v() + 1);
  }

  // ExpectForeignHeartbeatValueAtALeaderChangeKeepsTheList keys bob on
  // alice's list, has another participant write `value(last)` over alice's
  // last stored heartbeat while alice's host stalls, and names bob leader:
  // he must lead on with the list he held, and key a newcomer. With
  // `links_gone`, bob's host answers alice's links as gone once he has
  // written a heartbeat, as if that participant also deleted them after
  // bob's first take-over read them.
  void ExpectForeignHeartbeatValueAtALeaderChangeKeepsTheList(
      const std::function<std::vector<uint8_t>(const client::LPLHeartbeat&)>& value,
      bool links_gone = false) {
    ASSERT_TRUE(StartKeyed({"alice", "bob"}, 1));
    members_[0]->p->Stall();  // alice writes nothing over the value
    MeetingServer& server = bench_.Host().Server();
    const auto last = StoredHeartbeat(server, desc_.mid);
    ASSERT_TRUE(last.has_value());
    const std::vector<uint8_t> foreign = value(*last);
    server.Set(desc_, constants::kMeetingValueKeyHeartbeat, foreign);
    if (links_gone) {
      auto written = std::make_shared<std::atomic<bool>>(false);
      std::set<std::string> alices_links;
      for (const auto& stored : server.Values(desc_.mid)) {
        if (stored.first.rfind("lpl_", 0) == 0) alices_links.insert(stored.first);
      }
      ASSERT_FALSE(alices_links.empty());
      server.SetWriteFilter([written](const std::string&, const std::string& key) {
        if (key == constants::kMeetingValueKeyHeartbeat) *written = true;
        return true;
      });
      members_[1]->p->App().SetValueReadEdit(
          [written, alices_links](const std::vector<std::string>& keys,
                                  std::vector<std::vector<uint8_t>>& values) {
            for (size_t k = 0; k < keys.size() && k < values.size(); ++k) {
              if (*written && alices_links.count(keys[k]) != 0) values[k].clear();
            }
          });
    }
    FailFast(1);
    Lead(1);
    const std::string bob = PackHash(1);
    ASSERT_TRUE(Bootstrapped(1));
    ASSERT_TRUE(bench_.Host().PumpUntil([&] {
      const auto hb = StoredHeartbeat(server, desc_.mid);
      return hb && hb->leader_pkp_hash() == bob;
    }));
    EXPECT_EQ(KeyedOf(Runner(1)), Expected(2));
    members_[0]->p->Resume();

    ASSERT_TRUE(JoinAll({"carol"}));
    ASSERT_TRUE(Posted(2, 3));
    ASSERT_TRUE(KeyOnLeader(1, 2));
    ASSERT_TRUE(Agree(3, Expected(3)));
    {
      // A value naming no member's pack is in nobody's chain, nor is the
      // foreign value itself.
      const std::set<std::string> packs = {PackHash(0), PackHash(1), PackHash(2)};
      std::lock_guard<std::mutex> lock(watch_mutex_);
      stored_heartbeats_.erase(
          std::remove_if(stored_heartbeats_.begin(), stored_heartbeats_.end(),
                         [&](const auto& hb) {
                           return packs.count(hb.leader_pkp_hash()) == 0 ||
                                  Versioned(BytesOf(hb.SerializeAsString())) == foreign;
                         }),
          stored_heartbeats_.end());
    }
    ExpectContinues(0, 1);
  }

  std::mutex watch_mutex_;
  std::vector<client::LPLHeartbeat> stored_heartbeats_;  // guarded by watch_mutex_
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
  // Both hosts hear of the newcomer: the leader's of the list it published.
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(members_[i]->p->Name());
    EXPECT_TRUE(bench_.Host().PumpUntil([&] {
      for (const auto& info : members_[i]->p->App().ParticipantInfos(desc_.mid)) {
        for (const auto& record : info.keyed) {
          if (record.get_participant() == members_[1]->p->Record()) return true;
        }
      }
      return false;
    }));
  }
}

// The leader moves to the follower: its bootstrap takes the list over from
// the last heartbeat, it keys a newcomer, and the old leader and the
// newcomer walk its chain to the same list.
TEST_F(ListAgreementThreadsTest, APromotedFollowerContinuesTheChain) {
  ASSERT_TRUE(StartKeyed({"alice", "bob"}, 1));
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
  // Its first heartbeat links to the old leader's last one.
  ExpectContinues(0, 1);
}

// The host names a follower leader, and the old leader hears the new one's
// first heartbeat before it hears that it no longer leads. It keeps that
// heartbeat, applies it once it follows, and so walks the new leader's
// chain on: every later heartbeat names the one before it.
TEST_F(ListAgreementThreadsTest, AnOldLeaderThatHearsItsSuccessorFirstFollowsItsChain) {
  ASSERT_TRUE(StartKeyed({"alice", "bob"}, 1));
  NoticeQueue& alice = members_[0]->p->Notices();
  alice.SetHook([](const Notice& n) {
    return n.kind == NoticeKind::kSetLeader ? NoticeVerdict::kHold : NoticeVerdict::kDeliver;
  });
  Lead(1);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    return lpl::RunnerTestAccess::AmLeader(Runner(0)) && Runner(0).NumQueuedHeartbeats() != 0;
  })) << "alice, still leading, never heard bob's heartbeat";
  alice.SetHook(nullptr);
  ASSERT_EQ(alice.ReleaseHeld(), 1u);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return !lpl::RunnerTestAccess::AmLeader(Runner(0)); }));

  ASSERT_TRUE(JoinAll({"carol"}));
  ASSERT_TRUE(Posted(2, 3));
  ASSERT_TRUE(KeyOnLeader(1, 2));
  ASSERT_TRUE(Agree(3, Expected(3)));
  const std::vector<uint32_t> reasons = lpl::RunnerTestAccess::Current(Runner(0)).hb_fail_reasons;
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), 23u), 0) << "a link to bob's chain refused";
}

// A follower named leader before it applied the old leader's last
// heartbeat writes its first heartbeat conditional on the one it holds. The
// host refuses that write; the bootstrap starts over from the stored
// heartbeat, so the newcomer the follower never heard of stays keyed and the
// chain goes on from the stored heartbeat.
TEST_F(ListAgreementThreadsTest, ALaggingPromotedFollowerRecoversFromTheStore) {
  ASSERT_TRUE(StartKeyed({"alice", "bob"}, 1));

  // Carol comes while bob hears nothing of alice: alice's meeting keys her
  // as a newcomer once her pack is posted.
  BlindTo(1, PackHash(0));
  ASSERT_TRUE(JoinAll({"carol"}));
  ASSERT_TRUE(Posted(2, 3));
  ASSERT_TRUE(KeyOnLeader(0, 2));
  const std::set<Keyed> all = Expected(3);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return KeyedOf(Runner(2)) == all; }));
  const auto held = lpl::RunnerTestAccess::LastVerifiedHeartbeat(Runner(1));
  ASSERT_TRUE(held.has_value());
  const auto stored = StoredHeartbeat(bench_.Host().Server(), desc_.mid);
  ASSERT_TRUE(stored.has_value());
  ASSERT_NE(held->get_hash(), lpl::HeartbeatHash(*stored)) << "bob does not lag";
  EXPECT_EQ(KeyedOf(Runner(1)), Expected(2));

  FailFast(1);
  Lead(1);
  const std::string bob = PackHash(1);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    const auto hbs = StoredHeartbeats();
    return std::any_of(hbs.begin(), hbs.end(),
                       [&](const auto& hb) { return hb.leader_pkp_hash() == bob; });
  }));
  ASSERT_TRUE(Agree(3, all));
  const std::vector<HeartbeatWrite> writes = HeartbeatWrites(1);
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0].expected, StoredHex(held->get_hb()));
  for (const auto& hb : StoredHeartbeats()) {
    EXPECT_NE(StoredHex(hb), writes[0].value) << "the refused write was stored";
  }
  ExpectContinues(0, 1);
}

// Whom a bootstrap takes the stored heartbeat from. Carol joins while the
// host's leader, bob, gets none of his heartbeats stored: with no other
// leader seen and nothing verified she takes alice's, whom the host never
// named to her. Named leader herself, she takes alice's list over as the
// signer of the last heartbeat she verified.
TEST_F(ListAgreementThreadsTest, AFreshClientTakesTheStoredSignerAndLaterLeadsOnFromIt) {
  ASSERT_TRUE(StartKeyed({"alice", "bob"}, 1));

  LoseHeartbeatWrites(true);
  FailFast(1);
  Lead(1);
  ASSERT_TRUE(JoinAll({"carol"}));
  ASSERT_TRUE(Posted(2, 3));
  ASSERT_TRUE(Bootstrapped(2));
  EXPECT_EQ(KeyedOf(Runner(2)), Expected(2));
  EXPECT_EQ(lpl::RunnerTestAccess::LastVerifiedSigner(Runner(2)),
            members_[0]->p->Record().ToMapKey());

  // Bob's bootstrap has given up (five writes) and his list is empty, so
  // none of his later writes can match the stored heartbeat.
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return HeartbeatWrites(1).size() > 5; }));
  LoseHeartbeatWrites(false);
  Lead(2);
  ASSERT_TRUE(Agree(3, Expected(3)));
  ExpectContinues(0, 2);
}

// A heartbeat that a keyed participant who was never leader signed and
// stored names that participant's own pack in field 3. Dave, joining fresh
// while it is stored, takes its signer: a client that the host named no
// leader to and that verified no heartbeat takes whichever signer the stored
// heartbeat names. Bob, who was named no leader but alice and verified only
// her heartbeats, takes nothing over from it when he is named leader: he
// never writes after it, and starts a list of his own.
TEST_F(ListAgreementThreadsTest, AnotherPackHoldersHeartbeatSeedsOnlyAFreshClient) {
  ASSERT_TRUE(StartKeyed({"alice", "bob", "carol"}, 2));

  // Carol, keyed, signs alice's last payload as her own. Alice's host stalls
  // from then on, so that she writes nothing over it. Bob does not hear of
  // it: what he holds stays alice's.
  DeafTo(1, PackHash(2));
  members_[0]->p->Stall();
  WatchHeartbeats(2);
  MeetingServer& server = bench_.Host().Server();
  const auto last = StoredHeartbeat(server, desc_.mid);
  ASSERT_TRUE(last.has_value());
  client::LPLHeartbeat forged = *last;
  forged.set_leader_pkp_hash(PackHash(2));
  server.Set(desc_, constants::kMeetingValueKeyHeartbeat,
             Versioned(BytesOf(forged.SerializeAsString())));
  // Signed over the binding that a reader who takes carol's pack builds.
  lpl::LeaderInfo carol;
  ASSERT_EQ(OffMain([&] {
              carol = MeetingTestAccess::LeaderInfo(*meetings_[1], WorkerContext()).second;
            }),
            "");
  ASSERT_EQ(carol.record.ToMapKey(), members_[2]->p->Record().ToMapKey());
  forged = lpl::SignHeartbeat(members_[2]->gctx->GetDeviceKey().GetSigningKeyPair().GetKeyPair(),
                              Runner(1).PopulateLPLBinding(carol), last->data(),
                              protoBytesToHash(PackHash(2)));
  server.Set(desc_, constants::kMeetingValueKeyHeartbeat,
             Versioned(BytesOf(forged.SerializeAsString())));

  ASSERT_TRUE(JoinAll({"dave"}));
  ASSERT_TRUE(Posted(3, 4));
  ASSERT_TRUE(Bootstrapped(3));
  EXPECT_EQ(KeyedOf(Runner(3)), Expected(3));
  EXPECT_EQ(lpl::RunnerTestAccess::LastVerifiedSigner(Runner(3)),
            members_[2]->p->Record().ToMapKey());

  FailFast(1);
  Lead(1);
  const std::string bob = PackHash(1);
  std::vector<client::LPLHeartbeat> stored;
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    stored = StoredHeartbeats();
    return std::any_of(stored.begin(), stored.end(),
                       [&](const auto& hb) { return hb.leader_pkp_hash() == bob; });
  }));
  const std::string forged_hash = hashToProtoBytes(lpl::HeartbeatHash(forged));
  for (const auto& hb : stored) {
    if (hb.leader_pkp_hash() != bob) continue;
    EXPECT_NE(hb.data().annex_1().prev_heartbeat_hash(), forged_hash)
        << "bob chained on carol's heartbeat";
  }
  const auto first = std::find_if(stored.begin(), stored.end(),
                                  [&](const auto& hb) { return hb.leader_pkp_hash() == bob; });
  EXPECT_TRUE(first->data().annex_1().is_first_heartbeat());
  EXPECT_EQ(KeyedOf(Runner(1)), (std::set<Keyed>{{members_[1]->p->Record().ToMapKey(), bob}}));
  members_[0]->p->Resume();
}

// Another participant writes to "hb" just before a follower is named
// leader, over the old leader's last heartbeat: bytes that are no
// heartbeat, or that heartbeat naming a pack nobody posted. The meeting can
// place neither, so it names no previous leader; the follower's first write,
// expecting the old leader's last heartbeat, is refused, and the retry takes
// over the list it held, so the chain goes on from the old leader's last
// heartbeat and a newcomer is keyed.
TEST_F(ListAgreementThreadsTest, JunkInTheStoreAtALeaderChangeKeepsTheList) {
  ExpectForeignHeartbeatValueAtALeaderChangeKeepsTheList([](const client::LPLHeartbeat&) {
    return std::vector<uint8_t>{0x01, 0x0b, 0xad};
  });
}

TEST_F(ListAgreementThreadsTest, AHeartbeatNamingNoPackAtALeaderChangeKeepsTheList) {
  ExpectForeignHeartbeatValueAtALeaderChangeKeepsTheList([](const client::LPLHeartbeat& last) {
    client::LPLHeartbeat named = last;
    named.set_leader_pkp_hash(std::string(32, '\x77'));
    return Versioned(BytesOf(named.SerializeAsString()));
  });
}

// VersionedText is `text` as the host stores it, behind the version byte.
std::vector<uint8_t> VersionedText(const std::string& text) {
  const std::string stored = '\x01' + text;
  return std::vector<uint8_t>(stored.begin(), stored.end());
}

// FlippedSignature is `last` with one signature byte flipped, as stored.
std::vector<uint8_t> FlippedSignature(const client::LPLHeartbeat& last) {
  client::LPLHeartbeat copy = last;
  std::string signature = copy.signature();
  signature[signature.size() / 2] ^= 0x01;
  copy.set_signature(signature);
  return VersionedText(copy.SerializeAsString());
}

// A copy of alice's last heartbeat that no longer verifies, written over
// it as the lead moves: one signature byte flipped, or its t kept with other
// bytes. Bob's refused first write makes him read the store again; what he
// finds there is junk to him, and he leads on with the list he held.
TEST_F(ListAgreementThreadsTest, AFlippedSignatureInTheStoreAtALeaderChangeKeepsTheList) {
  ExpectForeignHeartbeatValueAtALeaderChangeKeepsTheList(FlippedSignature);
}

// Bob's refused first write makes him take over again, and the links of
// alice's chain are gone by then: the list he verified at the first attempt
// is the one he takes over.
TEST_F(ListAgreementThreadsTest, AFlippedSignatureAndTheLinksGoneAtALeaderChangeKeepTheList) {
  ExpectForeignHeartbeatValueAtALeaderChangeKeepsTheList(FlippedSignature, true);
}

TEST_F(ListAgreementThreadsTest, AnotherHeartbeatWithTheLastOnesTInTheStoreKeepsTheList) {
  ExpectForeignHeartbeatValueAtALeaderChangeKeepsTheList([](const client::LPLHeartbeat& last) {
    client::LPLHeartbeat copy = last;
    copy.mutable_data()->set_v(copy.data().v() + 1);
    return VersionedText(copy.SerializeAsString());
  });
}

// A keyed participant writes "hb" itself: junk, and later one of the
// leader's earlier heartbeats. Neither freezes the list: the leader writes
// over each, the followers apply what it writes next, and a joiner after
// each is keyed and walks to the same list, with no list given up.
TEST_F(ListAgreementThreadsTest, ForeignHeartbeatWritesNeitherFreezeTheListNorKeepJoinersOut) {
  ASSERT_TRUE(StartKeyed({"alice", "bob"}, 1));
  FailFast(0);
  MeetingServer& server = bench_.Host().Server();
  const auto earlier = StoredHeartbeat(server, desc_.mid);
  ASSERT_TRUE(earlier.has_value());

  server.Set(desc_, constants::kMeetingValueKeyHeartbeat, {0x01, 0x0b, 0xad});
  ASSERT_TRUE(JoinAll({"carol"}));
  ASSERT_TRUE(Posted(2, 3));
  ASSERT_TRUE(KeyOnLeader(0, 2));
  ASSERT_TRUE(Agree(3, Expected(3)));

  server.Set(desc_, constants::kMeetingValueKeyHeartbeat,
             Versioned(BytesOf(earlier->SerializeAsString())));
  ASSERT_TRUE(JoinAll({"dave"}));
  ASSERT_TRUE(Posted(3, 4));
  ASSERT_TRUE(KeyOnLeader(0, 3));
  ASSERT_TRUE(Agree(4, Expected(4)));
  const auto now = StoredHeartbeat(server, desc_.mid);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->leader_pkp_hash(), PackHash(0));
  EXPECT_GT(now->data().t(), earlier->data().t());
  for (size_t i = 0; i < 4; ++i) {
    const std::string& name = members_[i]->p->Name();
    for (const auto& e : members_[i]->p->App().Errors()) {
      EXPECT_NE(e.code, 7002) << name << ": " << e.printf();
    }
    EXPECT_EQ(bench_.Host().Journal().Count(name, "OnMeetingAborted"), 0u) << name;
  }
}

}  // namespace
}  // namespace test
}  // namespace halcyx
