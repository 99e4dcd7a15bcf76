// The leader's writer of a joined meeting's runner, called directly: the
// chain links and heartbeats it stores in the test host, read back with the
// shared decoder, and what a lost, late or refused write leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/proto_bytes.h"
#include "meeting/meeting_value_setter.h"
#include "protocol/lpl/chain_link.h"
#include "protocol/lpl/heartbeat.h"
#include "protocol/meeting_seed/key_pack.h"
#include "support/core/list_values.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace {

using lpl::BroadcastCoalesceMode;
using lpl::RunnerTestAccess;
using test::MeetingBench;
using test::Member;
using test::TestHost;

std::shared_ptr<Context> worker() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

tarnik::Hash32 PackHash(uint32_t n) {
  tarnik::Hash32 hash{};
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(n >> (8 * (i % 4)));
  hash[31] = 0xa5;
  return hash;
}

const std::string& DeviceKeyHex() {
  static const std::string hex = [] {
    const auto key = tarnik::signing::generate_keypair().public_key;
    return hexEncode(std::string(key.bytes().begin(), key.bytes().end()));
  }();
  return hex;
}

// Member n of a list: it carries its key-pack hash and device key, so that
// writing it needs no pack from the store.
ParticipantInfoUser Record(uint32_t n) {
  MeetingParticipant p;
  p.u = MeetingUserID(std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  p.uqid = 100 + n;
  p.hwid = "hw-" + std::to_string(n);
  p.profile.un = "member " + std::to_string(n);
  return ParticipantInfoUser(UserID("uid-" + std::to_string(n)), p, hashToProtoBytes(PackHash(n)),
                             DeviceKeyHex(), false, HXDeviceID(), ParticipantInfoUserIdentity());
}

std::string PackKey(uint32_t n) { return pkpHashToMeetingValueKey(PackHash(n)); }

// Hashes lists the key-pack hashes of a chain's keyed members, oldest link
// first.
std::vector<std::string> Hashes(const std::vector<client::LPLChainLink>& newest_first) {
  std::vector<std::string> out;
  for (auto link = newest_first.rbegin(); link != newest_first.rend(); ++link) {
    for (const auto& m : link->state().keyed()) out.push_back(m.pkp_hash());
  }
  return out;
}

std::vector<std::string> HashesOf(uint32_t from, uint32_t to) {
  std::vector<std::string> out;
  for (uint32_t n = from; n < to; ++n) out.push_back(hashToProtoBytes(PackHash(n)));
  return out;
}

class RunnerBroadcastThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override { alice_ = &bench_.Add("alice"); }
  void TearDown() override {
    bench_.Host().Server().SetWriteFilter(nullptr);
    alice_->p->SetNoticeHook(nullptr);
    for (auto& meeting : meetings_) {
      bench_.Main(*alice_,
                  [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meeting->Leave(ctx); });
    }
  }

  // Lead joins meeting `mid` and makes its runner the leader, signing with
  // the user's device key; the runner, null when the join failed.
  lpl::Runner* Lead(const std::string& mid) {
    desc_ = TestHost::Meeting(mid);
    auto meeting = bench_.Join(*alice_, desc_);
    if (!meeting) return nullptr;
    meetings_.push_back(meeting);
    setter_ = dynamic_cast<AckingMeetingValueSetter*>(&MeetingTestAccess::Setter(*meeting));
    lpl::Runner* runner = MeetingTestAccess::Runner(*meeting);
    const DeviceKey key = alice_->gctx->GetDeviceKey();
    leader_ = ParticipantInfoUser(alice_->p->Identity().uid, alice_->p->Record(),
                                  hashToProtoBytes(PackHash(0xffff)), key.PublicSigningKeyHex(),
                                  false, HXDeviceID(), ParticipantInfoUserIdentity());
    RunnerTestAccess::MakeLeader(
        *runner, lpl::LeaderInfo(leader_, key.PublicEncryptionKey(), key.PublicSigningKey()));
    return runner;
  }

  void Admit(lpl::Runner& runner, uint32_t from, uint32_t to) {
    for (uint32_t n = from; n < to; ++n) runner.AddKeyedParticipant(worker(), Record(n));
  }

  test::MeetingServer& Server() { return bench_.Host().Server(); }

  std::optional<client::LPLHeartbeat> Heartbeat() {
    return test::StoredHeartbeat(Server(), desc_.mid);
  }

  // Chain is the chain the stored heartbeat names, newest first; a link
  // missing from the store fails the test.
  std::vector<client::LPLChainLink> Chain() {
    const auto hb = Heartbeat();
    if (!hb) {
      ADD_FAILURE() << "no heartbeat stored";
      return {};
    }
    std::string missing;
    auto chain = test::StoredChain(Server(), desc_.mid, hb->data().tail().hash(), &missing);
    EXPECT_EQ(missing, "") << "the heartbeat names a link the store lacks";
    return chain;
  }

  // FailFast makes the setter's time-outs short (a lost write fails within
  // a fraction of a second), Patient restores them.
  void FailFast() { setter_->SetTimeoutUnitForTesting(std::chrono::milliseconds(20)); }
  void Patient() { setter_->SetTimeoutUnitForTesting(std::chrono::seconds(1)); }

  MeetingBench bench_;
  Member* alice_ = nullptr;
  MeetingDesc desc_;
  AckingMeetingValueSetter* setter_ = nullptr;
  ParticipantInfoUser leader_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
};

TEST_F(RunnerBroadcastThreadsTest, LinksCarryTheListInPiecesChainedToTheHeartbeat) {
  struct Case {
    const char* name;
    uint32_t members;
    uint32_t v_before;
    std::vector<int> sizes;  // keyed members per link, oldest first
  };
  const Case cases[] = {
      {"no member", 0, 0, {}},
      {"one member", 1, 0, {1}},
      {"150 members", 150, 0, {101, 49}},
      {"250 members at a coalescing point", 250, 19, {101, 101, 48}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lpl::Runner* runner = Lead("links-" + std::to_string(i++));
    ASSERT_NE(runner, nullptr);
    RunnerTestAccess::Edit(*runner, [&](lpl::State& current, lpl::State&) {
      current.v = c.v_before;
      current.total_left = 7;
    });
    Admit(*runner, 0, c.members);
    RunnerTestAccess::Broadcast(*runner, worker());

    const auto hb = Heartbeat();
    ASSERT_TRUE(hb.has_value());
    const uint32_t v = c.v_before + (c.sizes.empty() ? 0 : 1);
    EXPECT_EQ(hb->data().v(), v);
    EXPECT_EQ(hb->data().t(), 1u);
    EXPECT_EQ(hb->leader_pkp_hash(), leader_.get_pkp_hash());
    const auto chain = Chain();
    ASSERT_EQ(chain.size(), c.sizes.size());
    std::vector<std::string> keys;  // writing order
    for (size_t k = 0; k < chain.size(); ++k) {
      const client::LPLChainLink& link = chain[chain.size() - 1 - k];
      const std::string name = k + 1 == chain.size() ? hb->data().tail().hash()
                                                     : chain[chain.size() - 2 - k].prev().hash();
      // Named by the hash of its state alone; the key keeps 20 characters.
      EXPECT_NO_THROW(lpl::VerifyChainLink(link, name));
      EXPECT_EQ(name.size(), 64u);
      keys.push_back("lpl_" + name.substr(0, 20));
      EXPECT_EQ(link.state().keyed_size(), c.sizes[k]);
      EXPECT_EQ(link.state().v(), v);
      EXPECT_EQ(link.state().leader_pkp_hash(), leader_.get_pkp_hash());
      EXPECT_EQ(link.state().annex_1().total_left(), 7u);
      EXPECT_TRUE(link.has_prev());
    }
    if (!chain.empty()) {
      EXPECT_EQ(chain.back().prev().hash(), "");
    }
    EXPECT_EQ(Hashes(chain), HashesOf(0, c.members));
    EXPECT_EQ(RunnerTestAccess::LinkKeys(*runner), keys);
    EXPECT_EQ(test::LinkKeys(Server(), desc_.mid).size(), keys.size());

    const lpl::State state = RunnerTestAccess::Current(*runner);
    EXPECT_EQ(state.v, v);
    EXPECT_EQ(state.t, 1);
    EXPECT_EQ(state.keyed.size(), c.members);
    EXPECT_EQ(state.total_left, 7u);
    EXPECT_EQ(RunnerTestAccess::Tail(*runner), hb->data().tail().hash());
    EXPECT_EQ(RunnerTestAccess::PendingSize(*runner), 0u);
  }
}

TEST_F(RunnerBroadcastThreadsTest, AppendsUntilTheTwentiethVersionThenRestartsAndDeletes) {
  lpl::Runner* runner = Lead("coalesce");
  ASSERT_NE(runner, nullptr);
  // A participant who left long ago, with its key pack still stored.
  RunnerTestAccess::Edit(*runner, [&](lpl::State& current, lpl::State&) {
    current.v = 17;
    current.removeParticipant(Record(900), nullptr);
  });
  for (uint32_t n : {900u, 2u, 0u}) Server().Set(desc_, PackKey(n), {0x01, 0x0a});

  Admit(*runner, 0, 3);
  RunnerTestAccess::Broadcast(*runner, worker());  // v 18
  const auto first = Chain();
  ASSERT_EQ(first.size(), 1u);
  Admit(*runner, 3, 4);
  RunnerTestAccess::Broadcast(*runner, worker());  // v 19: appended
  auto chain = Chain();
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(Heartbeat()->data().v(), 19u);
  EXPECT_EQ(chain[0].state().keyed_size(), 1);
  EXPECT_EQ(chain[0].prev().hash(), lpl::LinkHashText(first[0].state()));
  const std::vector<std::string> old_keys = RunnerTestAccess::LinkKeys(*runner);
  ASSERT_EQ(old_keys.size(), 2u);

  // Member 2 leaves; the twentieth version restarts the chain with the
  // whole list.
  RunnerTestAccess::Edit(*runner, [&](lpl::State&, lpl::State& pending) {
    pending.removeParticipant(Record(2), nullptr);
  });
  RunnerTestAccess::Broadcast(*runner, worker());  // v 20
  chain = Chain();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(Heartbeat()->data().v(), 20u);
  EXPECT_EQ(chain[0].prev().hash(), "");
  EXPECT_EQ(Hashes(chain),
            (std::vector<std::string>{HashesOf(0, 2)[0], HashesOf(0, 2)[1], HashesOf(3, 4)[0]}));
  std::set<std::string> left;
  for (const auto& m : chain[0].state().left()) left.insert(m.uid());
  EXPECT_EQ(left, (std::set<std::string>{"uid-900", "uid-2"}));
  EXPECT_EQ(chain[0].state().annex_1().total_left(), 2u);

  // After the heartbeat: the old links and the departed members' packs go;
  // the new chain and a keyed member's pack stay.
  const std::string new_key = "lpl_" + Heartbeat()->data().tail().hash().substr(0, 20);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] {
    return Server().Stored(desc_.mid, old_keys[0]).empty() &&
           Server().Stored(desc_.mid, old_keys[1]).empty() &&
           Server().Stored(desc_.mid, PackKey(900)).empty() &&
           Server().Stored(desc_.mid, PackKey(2)).empty();
  }));
  EXPECT_EQ(test::LinkKeys(Server(), desc_.mid), std::vector<std::string>{new_key});
  EXPECT_FALSE(Server().Stored(desc_.mid, PackKey(0)).empty());
  EXPECT_EQ(RunnerTestAccess::LinkKeys(*runner), std::vector<std::string>{new_key});
}

TEST_F(RunnerBroadcastThreadsTest, HeartbeatsChainSignAndForceAnEmptyLink) {
  lpl::Runner* runner = Lead("heartbeats");
  ASSERT_NE(runner, nullptr);
  RunnerTestAccess::Broadcast(*runner, worker());
  const auto first = Heartbeat();
  ASSERT_TRUE(first.has_value());
  // Only "hb": no link, no version, an empty tail.
  EXPECT_EQ(first->data().t(), 1u);
  EXPECT_EQ(first->data().v(), 0u);
  EXPECT_EQ(first->data().tail().hash(), "");
  EXPECT_TRUE(test::LinkKeys(Server(), desc_.mid).empty());
  EXPECT_TRUE(first->data().annex_1().is_first_heartbeat());
  EXPECT_TRUE(first->data().annex_1().prev_heartbeat_hash().empty());
  EXPECT_EQ(RunnerTestAccess::LastVerified(*runner), lpl::HeartbeatHash(*first));

  RunnerTestAccess::ForceLink(*runner);
  RunnerTestAccess::Broadcast(*runner, worker());
  const auto second = Heartbeat();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data().t(), 2u);
  EXPECT_FALSE(second->data().annex_1().is_first_heartbeat());
  const tarnik::Hash32 first_hash = lpl::HeartbeatHash(*first);
  EXPECT_EQ(second->data().annex_1().prev_heartbeat_hash(),
            std::string(first_hash.begin(), first_hash.end()));
  EXPECT_GE(second->data().annex_1().monotonic_timestamp(),
            first->data().annex_1().monotonic_timestamp());
  EXPECT_NO_THROW(lpl::CheckHeartbeatAnnex(second->data()));
  // The forced link carries no member but the version, the leader and the
  // annex.
  const auto chain = Chain();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(
      chain[0].state().keyed_size() + chain[0].state().left_size() + chain[0].state().kicked_size(),
      0);
  EXPECT_EQ(chain[0].state().v(), 1u);
  EXPECT_EQ(chain[0].state().leader_pkp_hash(), leader_.get_pkp_hash());
  EXPECT_TRUE(chain[0].state().has_annex_1());
  EXPECT_EQ(second->data().v(), 1u);

  // The signature verifies over this meeting's binding of this leader, and
  // under no other.
  const DeviceKey key = alice_->gctx->GetDeviceKey();
  const lpl::LeaderRecord signer{leader_.get_uid(), leader_.get_participant(),
                                 key.PublicSigningKey(), key.PublicEncryptionKey()};
  EXPECT_NO_THROW(
      lpl::VerifyHeartbeat(*second, lpl::MakeBinding(desc_, signer), key.PublicSigningKey()));
  EXPECT_ANY_THROW(lpl::VerifyHeartbeat(
      *second, lpl::MakeBinding(TestHost::Meeting("other"), signer), key.PublicSigningKey()));
  // The binding the runner builds for a verifier is the same.
  EXPECT_EQ(runner
                ->PopulateLPLBinding(
                    lpl::LeaderInfo(leader_, key.PublicEncryptionKey(), key.PublicSigningKey()))
                .SerializeAsString(),
            lpl::MakeBinding(desc_, signer).SerializeAsString());
}

TEST_F(RunnerBroadcastThreadsTest, LinkNamesAndKeys) {
  lpl::Runner* runner = Lead("names");
  ASSERT_NE(runner, nullptr);
  client::LPLChainLink unused;
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(runner->createTail(unused, zero), std::string(64, '0'));
  std::array<uint8_t, 32> mixed{};
  mixed[0] = 0xa5;
  mixed[31] = 0x0f;
  const std::string name = runner->createTail(unused, mixed);
  EXPECT_EQ(name, "a5" + std::string(60, '0') + "0f");
  EXPECT_EQ(runner->linkKey(std::string(64, '0')), "lpl_" + std::string(20, '0'));
  EXPECT_EQ(runner->linkKey(name.substr(0, 20)), "lpl_a5" + std::string(18, '0'));
  try {
    runner->linkKey(name.substr(0, 19));
    ADD_FAILURE() << "no error";
  } catch (const HeartbeatException& e) {
    EXPECT_EQ(e.failure_reason(), 5);
    EXPECT_EQ(e.message(), "HeartbeatException: invalid link hash of size: 19");
  }
}

TEST_F(RunnerBroadcastThreadsTest, ALostLinkWriteChangesNothingAndIsWrittenAgain) {
  lpl::Runner* runner = Lead("lost-link");
  ASSERT_NE(runner, nullptr);
  Admit(*runner, 0, 150);
  // The second link is lost, and a newcomer is admitted while the writer
  // waits for it.
  std::atomic<int> link_writes{0};
  Server().SetWriteFilter([&](const std::string&, const std::string& key) {
    if (key.rfind("lpl_", 0) != 0 || ++link_writes != 2) return true;
    runner->AddKeyedParticipant(worker(), Record(150));
    return false;
  });
  FailFast();
  EXPECT_THROW(RunnerTestAccess::Broadcast(*runner, worker()), SetMeetingValueException);
  Patient();
  EXPECT_FALSE(Heartbeat().has_value());
  lpl::State state = RunnerTestAccess::Current(*runner);
  EXPECT_EQ(state.v, 0u);
  EXPECT_EQ(state.t, 0);
  EXPECT_TRUE(state.keyed.empty());
  EXPECT_EQ(RunnerTestAccess::Tail(*runner), "");
  // The link that was stored is remembered, to be deleted in time.
  EXPECT_EQ(RunnerTestAccess::LinkKeys(*runner), test::LinkKeys(Server(), desc_.mid));
  EXPECT_EQ(RunnerTestAccess::LinkKeys(*runner).size(), 1u);

  // The change made meanwhile is kept with the ones taken back.
  EXPECT_EQ(RunnerTestAccess::PendingSize(*runner), 151u);
  Server().SetWriteFilter(nullptr);
  RunnerTestAccess::Broadcast(*runner, worker());
  EXPECT_EQ(Hashes(Chain()), HashesOf(0, 151));
  state = RunnerTestAccess::Current(*runner);
  EXPECT_EQ(state.v, 1u);
  EXPECT_EQ(state.keyed.size(), 151u);
  EXPECT_EQ(RunnerTestAccess::LinkKeys(*runner).size(), 2u);
}

TEST_F(RunnerBroadcastThreadsTest, AHeartbeatStoredAfterItsWriteTimedOutIsFollowed) {
  lpl::Runner* runner = Lead("late-echo");
  ASSERT_NE(runner, nullptr);
  RunnerTestAccess::Broadcast(*runner, worker());
  const auto first = Heartbeat();
  ASSERT_TRUE(first.has_value());

  RunnerTestAccess::Edit(*runner, [](lpl::State& current, lpl::State&) {
    current.hb_fails = 3;
    current.hb_fail_reasons = {1, 1, 1};
  });
  // The store takes the second heartbeat, but its echo comes late.
  alice_->p->SetNoticeHook([](const test::Notice& n) {
    return n.kind == test::NoticeKind::kMeetingValueChanged && n.key == "hb"
               ? test::NoticeVerdict::kHold
               : test::NoticeVerdict::kDeliver;
  });
  FailFast();
  // The write is not acknowledged, but reading "hb" back finds it stored:
  // it counts as written.
  EXPECT_NO_THROW(RunnerTestAccess::Broadcast(*runner, worker()));
  Patient();
  const auto late = Heartbeat();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->data().t(), 2u);
  EXPECT_EQ(RunnerTestAccess::Current(*runner).hb_fails, 0);
  EXPECT_EQ(RunnerTestAccess::LastVerified(*runner), lpl::HeartbeatHash(*late));

  // A heartbeat this leader did not build changes nothing.
  client::LPLHeartbeat foreign = *late;
  foreign.mutable_data()->set_t(77);
  runner->OnLPLHeartbeat(worker(), foreign);
  EXPECT_EQ(RunnerTestAccess::LastVerified(*runner), lpl::HeartbeatHash(*late));

  alice_->p->SetNoticeHook(nullptr);
  alice_->p->ReleaseHeld();

  // The next heartbeat follows the late one, and its conditional write
  // matches what the store holds.
  RunnerTestAccess::Broadcast(*runner, worker());
  const auto third = Heartbeat();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->data().t(), 3u);
  const tarnik::Hash32 late_hash = lpl::HeartbeatHash(*late);
  EXPECT_EQ(third->data().annex_1().prev_heartbeat_hash(),
            std::string(late_hash.begin(), late_hash.end()));
  EXPECT_EQ(RunnerTestAccess::Current(*runner).hb_fails, 0);
  EXPECT_TRUE(RunnerTestAccess::Current(*runner).hb_fail_reasons.empty());
}

TEST_F(RunnerBroadcastThreadsTest, WritesThatAlwaysFailKeepTheFailureRecordAndTheChanges) {
  lpl::Runner* runner = Lead("always-failing");
  ASSERT_NE(runner, nullptr);
  RunnerTestAccess::Edit(*runner, [](lpl::State& current, lpl::State&) {
    current.hb_fails = 9;
    current.hb_fail_since = 1234;
  });
  Admit(*runner, 0, 5);
  Server().SetWriteFilter([](const std::string&, const std::string&) { return false; });
  FailFast();
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THROW(RunnerTestAccess::Broadcast(*runner, worker()), SetMeetingValueException);
    const lpl::State state = RunnerTestAccess::Current(*runner);
    EXPECT_EQ(state.hb_fails, 9);
    EXPECT_EQ(state.hb_fail_since, 1234);
    EXPECT_EQ(state.v, 0u);
    EXPECT_EQ(RunnerTestAccess::PendingSize(*runner), 5u);
  }
  Patient();
  EXPECT_TRUE(Server().Values(desc_.mid).empty());

  Server().SetWriteFilter(nullptr);
  RunnerTestAccess::Broadcast(*runner, worker());
  EXPECT_EQ(Hashes(Chain()), HashesOf(0, 5));
  const lpl::State state = RunnerTestAccess::Current(*runner);
  EXPECT_EQ(state.hb_fails, 0);
  EXPECT_GT(state.hb_fail_since, 1234);
  EXPECT_EQ(state.v, 1u);
  EXPECT_EQ(state.t, 1);
}

// Another participant writes "hb" between two of the leader's heartbeats,
// once or again after the leader read it back. The next write, expecting
// the leader's own heartbeat, is refused; the write after it expects
// nothing and is stored, whatever the other participant wrote since. The
// chain of heartbeats goes on from the leader's own last one, so followers
// apply it.
TEST_F(RunnerBroadcastThreadsTest, AForeignHeartbeatWriteIsWrittenOver) {
  struct Case {
    const char* name;
    // What the other participant does to "hb", given the leader's first two
    // heartbeats as stored (versioned).
    std::function<void(const std::vector<uint8_t>& first)> write;
    // again writes once more after the refused write read "hb" back, as a
    // writer that never stops would.
    bool again;
  };
  const Case cases[] = {
      {"junk", [&](const std::vector<uint8_t>&) { Server().Set(desc_, "hb", {0x01, 0xde, 0xad}); },
       false},
      {"an older heartbeat written back",
       [&](const std::vector<uint8_t>& first) { Server().Set(desc_, "hb", first); }, false},
      {"bytes of another format",
       [&](const std::vector<uint8_t>&) { Server().Set(desc_, "hb", {0x07, 0x01}); }, false},
      {"deleted", [&](const std::vector<uint8_t>&) { Server().Delete(desc_, "hb"); }, false},
      {"junk, and other junk after the read-back",
       [&](const std::vector<uint8_t>&) { Server().Set(desc_, "hb", {0x01, 0xde, 0xad}); }, true},
      {"an older heartbeat, and junk after the read-back",
       [&](const std::vector<uint8_t>& first) { Server().Set(desc_, "hb", first); }, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lpl::Runner* runner = Lead("foreign-" + std::to_string(i++));
    ASSERT_NE(runner, nullptr);
    RunnerTestAccess::Broadcast(*runner, worker());
    const std::vector<uint8_t> first = Server().Stored(desc_.mid, "hb");
    RunnerTestAccess::Broadcast(*runner, worker());
    const auto second = Heartbeat();
    ASSERT_TRUE(second.has_value());
    c.write(first);
    const std::vector<uint8_t> foreign = Server().Stored(desc_.mid, "hb");

    FailFast();
    EXPECT_THROW(RunnerTestAccess::Broadcast(*runner, worker()), SetMeetingValueException);
    Patient();
    EXPECT_EQ(Server().Stored(desc_.mid, "hb"), foreign);
    EXPECT_EQ(RunnerTestAccess::LastVerified(*runner), lpl::HeartbeatHash(*second));
    if (c.again) Server().Set(desc_, "hb", {0x01, 0xbe, 0xef, 0x42});

    RunnerTestAccess::Broadcast(*runner, worker());
    const auto next = Heartbeat();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->data().t(), 4u);
    const tarnik::Hash32 second_hash = lpl::HeartbeatHash(*second);
    EXPECT_EQ(next->data().annex_1().prev_heartbeat_hash(),
              std::string(second_hash.begin(), second_hash.end()));
    EXPECT_EQ(RunnerTestAccess::LastVerified(*runner), lpl::HeartbeatHash(*next));
    // The host was asked to write it expecting nothing.
    const std::vector<std::string> calls = bench_.Host().Journal().Calls(alice_->p->Name());
    const std::string prefix = "SetMeetingValue(" + desc_.mid + ",hb,";
    std::string last;
    for (const auto& call : calls) {
      if (call.rfind(prefix, 0) == 0) last = call;
    }
    EXPECT_EQ(last, prefix + hexEncode(Server().Stored(desc_.mid, "hb")) + ")");
  }
}

}  // namespace
}  // namespace halcyx
