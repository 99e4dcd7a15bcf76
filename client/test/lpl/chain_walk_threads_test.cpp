// A follower's chain update through a runner: which links the walk reads,
// in which order they are applied, every way a link or a chain is refused
// (each leaving the runner as it was), the breakout-room check, and the
// key generations an applied heartbeat confirms. The runner starts its
// worker thread, hence the suite's name; nothing here waits in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/global_context.h"
#include "core/manager.h"
#include "core/meeting_finder.h"
#include "core/vexo_app_adapter.h"
#include "foundation/compression.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/version_byte.h"
#include "follower_fixture.h"
#include "lpl/runner.h"
#include "lpl/test_records.h"
#include "protocol/lpl/chain_link.h"
#include "protocol/lpl/heartbeat.h"
#include "protocol/lpl/state.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/lpl/chain_writer.h"
#include "support/lpl/quiet_listener.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace lpl {
namespace {

using test::FakeFinder;
using test::Follower;
using test::Heartbeat;
using test::kMeetingNumber;
using test::kMid;
using test::Main;
using test::Outcome;
using test::Record;
using test::Worker;
using test::WriteChain;
using test::WriteLink;
using test::WrittenLink;

// Departed is a state whose only entries are participants that left, one
// per name (u = the name's first byte), and `v` to tell states apart.
client::LPLState Departed(const std::vector<std::string>& names, uint32_t v = 0) {
  client::LPLState state;
  state.set_v(v);
  for (const auto& name : names) {
    const ParticipantInfoUser r = Record("uid-" + name, static_cast<uint8_t>(name[0]), 1);
    *state.add_left() = MakePastMember(r.get_uid(), r.get_participant(), std::nullopt);
  }
  return state;
}

TEST(ChainWalkThreadsTest, ReadsNewestFirstAppliesOldestFirstWithTheMutexReleased) {
  Follower f;
  ASSERT_TRUE(f.ready);
  const WrittenLink known = WriteLink(Departed({"p"}), "");
  const std::vector<WrittenLink> chain =
      WriteChain({Departed({"a"}), Departed({"b"}), Departed({"c"})}, known.hash);
  f.Store(known);
  f.Store(chain);
  RunnerTestAccess::SetTailLinkHash(*f.runner, known.hash);
  f.Edit([](Membership& m) { m.getNext(); });
  std::vector<bool> free_during_reads;
  f.app.OnCall([&](const std::string& call) {
    if (call.rfind("GetMeetingValues", 0) == 0) {
      free_during_reads.push_back(RunnerTestAccess::TryLock(*f.runner));
    }
  });

  const auto links = f.Apply(Heartbeat(chain[2].hash, 7, 0x101));
  f.app.OnCall(nullptr);

  EXPECT_EQ(f.LinkReads(), (std::vector<std::string>{chain[2].key, chain[1].key, chain[0].key}));
  EXPECT_EQ(free_during_reads, std::vector<bool>(3, true));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].prev().hash(), chain[1].hash);
  EXPECT_EQ(links[2].prev().hash(), known.hash);
  EXPECT_EQ(f.LeftUids(), (std::vector<std::string>{"uid-a", "uid-b", "uid-c"}));
  EXPECT_EQ(RunnerTestAccess::Users(*f.runner).count(Record("x", 'c', 1).ToMapKey()), 1u);
  EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), chain[2].hash);
  const auto state = RunnerTestAccess::CurrentPtr(*f.runner);
  EXPECT_EQ(state->t, 7);
  EXPECT_EQ(state->v, 3u);
  EXPECT_EQ(state->mk_seqno, 0x101u);
  EXPECT_FALSE(f.HasPending());
  const auto verified = RunnerTestAccess::LastVerifiedHeartbeat(*f.runner);
  ASSERT_TRUE(verified.has_value());
  EXPECT_EQ(verified->get_hash(), HeartbeatHash(f.applied));
  EXPECT_EQ(RunnerTestAccess::LastVerifiedSigner(*f.runner), f.leader.record.ToMapKey());

  // The same tail again reads nothing.
  EXPECT_TRUE(f.Apply(Heartbeat(chain[2].hash, 8, 0x101)).empty());
  EXPECT_EQ(f.LinkReads().size(), 3u);
  EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner)->t, 8);
}

TEST(ChainWalkThreadsTest, AnEmptyTailLinkHashWalksToTheStartAndAnEmptyTailReadsNothing) {
  Follower f;
  ASSERT_TRUE(f.ready);
  const std::vector<WrittenLink> chain = WriteChain({Departed({"a"}), Departed({"b"})});
  f.Store(chain);

  EXPECT_EQ(f.Apply(Heartbeat(chain[1].hash, 1)).size(), 2u);
  EXPECT_EQ(f.LinkReads(), (std::vector<std::string>{chain[1].key, chain[0].key}));
  EXPECT_EQ(f.LeftUids(), (std::vector<std::string>{"uid-a", "uid-b"}));

  // An empty tail reads nothing but still runs the update: the tail link
  // hash becomes empty.
  EXPECT_TRUE(f.Apply(Heartbeat("", 2)).empty());
  EXPECT_EQ(f.LinkReads().size(), 2u);
  EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), "");
}

// A new leader applying its predecessor's heartbeat needs no keyed leader,
// keeps its own tail link hash (its writer sets it) and its pending state.
TEST(ChainWalkThreadsTest, ALeaderAppliesWithoutTheFollowersChecks) {
  Follower f;
  ASSERT_TRUE(f.ready);
  RunnerTestAccess::SetLeader(*f.runner, true);
  f.Edit([&](Membership& m) {
    m.current()->keyed.erase(f.leader.record.ToMapKey());
    m.getNext();
  });
  const std::vector<WrittenLink> chain = WriteChain({Departed({"a"})});
  f.Store(chain);
  EXPECT_EQ(f.Apply(Heartbeat(chain[0].hash, 4)).size(), 1u);
  EXPECT_EQ(f.LeftUids(), std::vector<std::string>{"uid-a"});
  EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), "");
  EXPECT_TRUE(f.HasPending());
}

// Each row stores a damaged chain; the update fails with the row's outcome
// after the row's reads and pauses, and the runner keeps its state, user
// index, pending state and tail link hash, with its mutex free again.
TEST(ChainWalkThreadsTest, EachDamageIsRefusedWithItsReasonAndChangesNothing) {
  const WrittenLink a = WriteLink(Departed({"a"}), "");
  const WrittenLink b = WriteLink(Departed({"b"}), a.hash);
  const std::string leader_text = Record("uid-leader", 0x70, 1).get_participant().printf();
  std::string upper = b.hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string sx = LinkHashText(Departed({"x"}));
  const std::string sy = LinkHashText(Departed({"y"}));
  struct Row {
    std::string name;
    std::function<std::string(Follower&)> store;  // stores the chain, returns the tail
    std::string outcome;                          // start of the outcome
    size_t reads;
    size_t pauses;
  };
  const std::vector<Row> rows = {
      {"state changed under its name",
       [&](Follower& f) {
         client::LPLChainLink link = b.link;
         link.mutable_state()->set_v(99);
         f.app.PutMeetingValue(kMid, b.key, test::StoredLinkValue(link));
         return b.hash;
       },
       "hb 13 HeartbeatException: link hash does not match computed hash", 1, 0},
      {"annex changed, annex hash kept",
       [&](Follower& f) {
         client::LPLState state = Departed({"b"});
         AttachStateAnnex(StateCounters{1, 0, false}, &state);
         WrittenLink w = WriteLink(state, a.hash);
         w.link.mutable_state()->mutable_annex_1()->set_total_left(2);
         f.app.PutMeetingValue(kMid, w.key, test::StoredLinkValue(w.link));
         return w.hash;
       },
       "hb 14 HeartbeatException: hash mismatch on V1 annex for left totals", 1, 0},
      {"value missing", [&](Follower&) { return b.hash; },
       "hb 15 HeartbeatException: chain link key '" + b.key + "' from " + leader_text +
           " empty in meeting value store",
       5, 5},
      {"value not zlib",
       [&](Follower& f) {
         f.app.PutMeetingValue(kMid, b.key, prependLatestVersion({1, 2, 3, 4}));
         return b.hash;
       },
       "hb 16 HeartbeatException: failed to decompress chain link key " + b.key + " from " +
           leader_text + ": 2: CompressionException: zlib failed during inflate",
       1, 0},
      {"value inflating past the 8 MiB cap",
       [&](Follower& f) {
         client::LPLState state = Departed({"b"});
         state.mutable_left(0)->set_hwid(std::string(9u << 20, 'h'));
         const WrittenLink w = WriteLink(state, "");
         f.Store(w);
         return w.hash;
       },
       "hb 16 HeartbeatException: failed to decompress chain link key", 1, 0},
      {"value inflating to something not a link",
       [&](Follower& f) {
         const std::vector<uint8_t> junk = {0xff, 0xff, 0xff};
         f.app.PutMeetingValue(kMid, b.key, prependLatestVersion(zlibDeflate(junk)));
         return b.hash;
       },
       "6001 parsing message error: client.LPLChainLink", 1, 0},
      {"cycle: names cover states only, so two links can name each other",
       [&](Follower& f) {
         f.Store(WriteLink(Departed({"x"}), sy));
         f.Store(WriteLink(Departed({"y"}), sx));
         return sy;
       },
       "hb 18 HeartbeatException: signature chain cycle detected: " + sy + " -> " + sx + " -> " +
           sy,
       2, 0},
      {"tail one character short", [&](Follower&) { return b.hash.substr(1); },
       "hb 5 HeartbeatException: invalid link hash of size: 63", 0, 0},
      {"tail in upper case", [&](Follower&) { return upper; },
       "hb 13 HeartbeatException: link hash does not match computed hash", 0, 0},
      {"prev not hex",
       [&](Follower& f) {
         const WrittenLink w = WriteLink(Departed({"b"}), std::string(64, 'g'));
         f.Store(w);
         return w.hash;
       },
       "hb 13 HeartbeatException: link hash does not match computed hash", 1, 0},
      {"prev too long",
       [&](Follower& f) {
         const WrittenLink w = WriteLink(Departed({"b"}), a.hash + "0");
         f.Store(w);
         return w.hash;
       },
       "hb 5 HeartbeatException: invalid link hash of size: 65", 1, 0},
      {"leader not keyed after the update",
       [&](Follower& f) {
         f.Edit([&](Membership& m) { m.current()->keyed.erase(f.leader.record.ToMapKey()); });
         f.Store(a);
         return a.hash;
       },
       "hb 19 HeartbeatException: leader (" + Record("uid-leader", 0x70, 1, "leader-key").printf() +
           ") should be a keyed participant",
       1, 0},
  };
  for (const Row& row : rows) {
    Follower f;
    ASSERT_TRUE(f.ready) << row.name;
    f.Edit([](Membership& m) { m.getNext(); });
    const std::string tail = row.store(f);
    const auto before = RunnerTestAccess::CurrentPtr(*f.runner);
    const size_t users = RunnerTestAccess::Users(*f.runner).size();
    f.clock.SetAutoAdvance(true);
    const std::string got = Outcome([&] { f.Apply(Heartbeat(tail, 1)); });
    f.clock.SetAutoAdvance(false);
    EXPECT_EQ(got.substr(0, row.outcome.size()), row.outcome) << row.name << ": " << got;
    EXPECT_EQ(f.LinkReads().size(), row.reads) << row.name;
    const std::vector<int64_t> waits = f.clock.TimedWaitsOfThisThread();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 100'000'000), static_cast<long>(row.pauses))
        << row.name;
    EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner), before) << row.name;
    EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner)->t, 0) << row.name;
    EXPECT_EQ(RunnerTestAccess::Users(*f.runner).size(), users) << row.name;
    EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), "") << row.name;
    EXPECT_TRUE(f.HasPending()) << row.name;
    // Not left held: the runner's own worker may hold it for a moment.
    bool freed = false;
    for (int i = 0; i < 100000 && !freed; ++i) {
      freed = RunnerTestAccess::TryLock(*f.runner);
      if (!freed) std::this_thread::yield();
    }
    EXPECT_TRUE(freed) << row.name;
  }
}

// The walk stops at 1,000 links and at 64 MiB inflated, reading no link past
// the bound.
TEST(ChainWalkThreadsTest, ALongChainIsRefusedAtTheBound) {
  {
    Follower f;
    ASSERT_TRUE(f.ready);
    std::vector<client::LPLState> states;
    for (uint32_t v = 0; v < 1001; ++v) states.push_back(Departed({}, v));
    const std::vector<WrittenLink> chain = WriteChain(states);
    f.Store(chain);
    EXPECT_EQ(Outcome([&] { f.Apply(Heartbeat(chain.back().hash, 1)); }),
              "hb 18 HeartbeatException: signature chain too long: 1001");
    EXPECT_EQ(f.LinkReads().size(), 1000u);
    // One link fewer is read whole.
    RunnerTestAccess::SetTailLinkHash(*f.runner, chain[0].hash);
    EXPECT_EQ(f.Apply(Heartbeat(chain.back().hash, 1)).size(), 1000u);
  }
  {
    Follower f;
    ASSERT_TRUE(f.ready);
    // Eight links of 7.5 MiB stay within 64 MiB; the ninth passes it.
    std::vector<client::LPLState> states;
    for (uint32_t v = 0; v < 9; ++v) {
      client::LPLState state = Departed({"z"}, v);
      state.mutable_left(0)->set_hwid(std::string(15u << 19, 'h'));
      states.push_back(state);
    }
    const std::vector<WrittenLink> chain = WriteChain(states);
    f.Store(chain);
    EXPECT_EQ(Outcome([&] { f.Apply(Heartbeat(chain.back().hash, 1)); }),
              "hb 18 HeartbeatException: signature chain too long: 9");
    EXPECT_EQ(f.LinkReads().size(), 9u);
  }
}

// Two links naming the same key pack ask the store once, for each hash once
// in ascending order (leader and follower alike ask in full mode, as the
// conversion reads); the store's failure is swallowed there and the member
// without a pack fails in the conversion.
TEST(ChainWalkThreadsTest, MembersPacksAreFetchedOnceBeforeTheConversion) {
  Follower f;
  ASSERT_TRUE(f.ready);
  tarnik::Hash32 low{};
  tarnik::Hash32 high{};
  low.fill(0x11);
  high.fill(0xee);
  client::LPLState first;
  *first.add_keyed() = MakeMember(high, ParticipantProfile());
  *first.add_keyed() = MakeMember(low, ParticipantProfile());
  client::LPLState second;
  *second.add_keyed() = MakeMember(high, ParticipantProfile());
  const std::vector<WrittenLink> chain = WriteChain({first, second});
  f.Store(chain);

  // No pack is stored: both members are held apart, and the rest of the
  // update applies.
  EXPECT_EQ(Outcome([&] { f.Apply(Heartbeat(chain[1].hash, 1)); }), "ok");
  EXPECT_EQ(RunnerTestAccess::HeldMembers(*f.runner), 2u);
  std::vector<std::string> pack_reads;
  for (const auto& call : f.app.Calls()) {
    if (call.rfind("GetMeetingValues", 0) == 0 && call.find("lpl_") == std::string::npos) {
      pack_reads.push_back(call);
    }
  }
  ASSERT_FALSE(pack_reads.empty());
  const std::string low_key = hexEncode(std::vector<uint8_t>(low.begin(), low.end())).substr(0, 20);
  const std::string high_key =
      hexEncode(std::vector<uint8_t>(high.begin(), high.end())).substr(0, 20);
  EXPECT_EQ(pack_reads.front(),
            std::string("GetMeetingValues(") + kMid + "," + low_key + "|" + high_key + ")");
  EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), chain[1].hash);
}

// The breakout-room check: every keyed participant needs its device key
// among the master meeting's, found by the room's meeting number.
TEST(ChainWalkThreadsTest, BreakoutRoomMembersMustBeInTheMasterMeeting) {
  const ParticipantInfoUser guest = Record("uid-guest", 0x30, 1, "guest-key");
  const ParticipantInfoUser leader = Record("uid-leader", 0x70, 1, "leader-key");
  struct Row {
    std::string name;
    std::vector<ParticipantInfoUser> master;
    bool joined;
    std::function<void(State&)> pending;
    bool bootstrap;
    std::string outcome;
  };
  const auto none = [](State&) {};
  const std::vector<Row> rows = {
      {"both in the master meeting", {leader, guest}, true, none, false, "ok"},
      {"guest missing", {leader}, true, none, false,
       "hb 21 HeartbeatException: user not in bo master meeting: " + guest.printf()},
      {"guest missing but leaving", {leader}, true,
       [&](State& p) { p.removeParticipant(guest, nullptr); }, false, "ok"},
      {"guest missing but removed", {leader}, true,
       [&](State& p) { p.kickParticipant(guest, nullptr); }, false, "ok"},
      {"guest missing during a bootstrap", {leader}, true, none, true, "ok"},
      {"master meeting not joined", {}, false, none, false,
       "1002 getMeetingLocked: meeting not found"},
  };
  for (const Row& row : rows) {
    Follower f(MeetingTypeBreakoutRoom);
    ASSERT_TRUE(f.ready) << row.name;
    f.finder.master = row.master;
    f.finder.joined = row.joined;
    f.Edit([&](Membership& m) {
      m.current()->addKeyedParticipant(guest, &m.users());
      row.pending(m.getNext());
    });
    const WrittenLink link = WriteLink(Departed({"z"}), "");
    f.Store(link);
    const auto ctx = Main();
    if (row.bootstrap) ctx->SetBoolValue("bootstrapctxkey", true);
    EXPECT_EQ(Outcome([&] { f.Apply(Heartbeat(link.hash, 1), ctx); }), row.outcome) << row.name;
    EXPECT_EQ(f.finder.asked,
              row.bootstrap ? std::vector<std::string>{}
                            : std::vector<std::string>{std::string(kMeetingNumber) + "/0"})
        << row.name;
  }
}

// An applied heartbeat tells the host of the recorded generations it
// reaches, oldest first, with what is left of each delay.
TEST(ChainWalkThreadsTest, ConfirmedGenerationsAreToldOldestFirst) {
  Follower f;
  ASSERT_TRUE(f.ready);
  f.runner->OnKeyRotation(Worker(), 0x103, std::chrono::milliseconds(2000));
  f.runner->OnKeyRotation(Worker(), 0x101, std::chrono::milliseconds(2000));
  f.clock.AdvanceMs(2500);
  f.runner->OnKeyRotation(Worker(), 0x102, std::chrono::milliseconds(2000));
  f.clock.AdvanceMs(500);
  f.Apply(Heartbeat("", 1, 0x102));
  std::vector<std::string> told;
  for (const auto& call : f.app.Calls()) {
    if (call.rfind("OnKeyRotation", 0) == 0) told.push_back(call);
  }
  EXPECT_EQ(told, (std::vector<std::string>{std::string("OnKeyRotation(") + kMid + ",257,0)",
                                            std::string("OnKeyRotation(") + kMid + ",258,1500)"}));
  // 0x103 waits for a later heartbeat.
  f.Apply(Heartbeat("", 2, 0x103));
  told.clear();
  for (const auto& call : f.app.Calls()) {
    if (call.rfind("OnKeyRotation", 0) == 0) told.push_back(call);
  }
  EXPECT_EQ(told.size(), 3u);
  EXPECT_EQ(told.back(), std::string("OnKeyRotation(") + kMid + ",259,0)");
}

}  // namespace
}  // namespace lpl
}  // namespace halcyx
