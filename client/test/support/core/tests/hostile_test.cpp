// The hostile participant and the fault knobs of the test host: what a
// misbehaving host sends reaches the others as any host's would, delivery
// faults drop, repeat and reorder exactly what they pick, a store fails
// writes for a while, and a host's own main-thread work is timed. The
// engines are recording stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/core/hostile.h"
#include "support/core/test_host.h"
#include "support/core/tests/recording_engine.h"

namespace halcyx {
namespace test {
namespace {

using Texts = std::vector<std::string>;

// after gives the engine's calls after the last one equal to `mark`.
Texts after(const Texts& all, const std::string& mark) { return AfterMark(all, mark); }

class HostileThreadsTest : public ::testing::Test {
 protected:
  TestHost::Options options() {
    TestHost::Options o;
    o.engine = engines_.Factory();
    return o;
  }

  RecordingEngines engines_;
  const MeetingDesc m_ = TestHost::Meeting("m1");
};

TEST_F(HostileThreadsTest, WhatItSendsReachesTheRosterAndWhatItHeardItSendsAgain) {
  TestHost host(options());
  Participant& a = host.Add("a");
  Participant& b = host.Add("b");
  ASSERT_TRUE(a.Start() && b.Start());
  RecordingEngine& ea = engines_.At(0);
  RecordingEngine& eb = engines_.At(1);
  a.Join(m_);
  b.Join(m_);
  Hostile eve(host, "eve", 9);
  ASSERT_TRUE(eve.Join(m_));
  ASSERT_FALSE(eve.Join(m_)) << "once in the roster";

  // A write under a key a leader keeps, one raw write, a public and a
  // private post.
  eve.Write("hb", {0xaa});
  eve.Write("ff", {0x02, 0xbb}, true);
  eve.Post("mk", {0xcc});
  eve.PostTo(b.Record(), "mk", {0xdd});
  EXPECT_EQ(eve.Sent(), 4u);
  EXPECT_EQ(host.Server().Stored("m1", "hb"), (std::vector<uint8_t>{0x01, 0xaa}));
  EXPECT_EQ(eve.Stored("ff"), (std::vector<uint8_t>{0x02, 0xbb}));
  ASSERT_TRUE(host.PumpUntil([&] { return eb.Count("OnBulletinBoardPost(m1,hw-eve,mk,01dd)"); }));
  const Texts to_a = {"OnMeetingValueChanged(m1,hb,01aa)", "OnMeetingValueChanged(m1,ff,02bb)",
                      "OnBulletinBoardPost(m1,hw-eve,mk,01cc)"};
  EXPECT_EQ(after(ea.WithoutHeartbeats(), "OnParticipantJoin(m1,hw-eve)"), to_a)
      << "the private post reaches its target only";
  ASSERT_EQ(eve.Board("mk").size(), 2u);
  EXPECT_TRUE(eve.Board("mk")[1].is_private);

  // Eve hears what the others write, and writes it back later: the value
  // the leader wrote after it is gone, the old one is stored again.
  host.Server().Set(m_, "hb", {0x01, 0x11});
  host.Server().Set(m_, "hb", {0x01, 0x22});
  const auto heard = eve.HeardValues("hb");
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[1], (std::vector<uint8_t>{0x01, 0x11}));
  Notice old;
  for (const Notice& n : eve.Heard()) {
    if (n.kind == NoticeKind::kMeetingValueChanged && n.value == heard[1]) old = n;
  }
  ASSERT_TRUE(eve.Replay(old));
  EXPECT_EQ(host.Server().Stored("m1", "hb"), (std::vector<uint8_t>{0x01, 0x11}));
  // A post it heard goes out again under its own name, to one participant.
  const auto posts = eve.HeardPosts("mk");
  ASSERT_EQ(posts.size(), 1u) << "eve was not the private post's target";
  Notice post;
  post.kind = NoticeKind::kBulletinBoardPost;
  post.item = posts[0];
  const MeetingParticipant target = a.Record();
  ASSERT_TRUE(eve.Replay(post, &target));
  Notice other;
  other.kind = NoticeKind::kSetLeader;
  EXPECT_FALSE(eve.Replay(other));
  ASSERT_TRUE(host.PumpUntil([&] { return ea.Count("OnMeetingValueChanged(m1,hb,0111)") == 2; }));
  ASSERT_TRUE(
      host.PumpUntil([&] { return ea.Count("OnBulletinBoardPost(m1,hw-eve,mk,01cc)") == 2; }));

  // A rider sends as the participant it rides on.
  auto rider = Hostile::Riding(host, b, m_);
  rider->Post("pkp", {0x0b});
  ASSERT_TRUE(host.PumpUntil([&] { return ea.Count("OnBulletinBoardPost(m1,hw-b,pkp,010b)"); }));

  ASSERT_TRUE(eve.Leave());
  ASSERT_TRUE(host.PumpUntil([&] { return ea.Count("OnParticipantLeave(m1,hw-eve,1)") == 1; }));
  EXPECT_TRUE(eve.Board("mk").empty()) << "its posts leave the board with it";
}

TEST_F(HostileThreadsTest, DeliveryFaultsHitWhatTheyPickAndNoMore) {
  TestHost host(options());
  Participant& a = host.Add("a");
  ASSERT_TRUE(a.Start());
  RecordingEngine& engine = engines_.At(0);
  a.Join(m_);
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Count("OnBulletinBoardItemsReady(m1,ist)"); }));

  // Every second "x" change is lost, the first two posts of "mk" come
  // twice, and the first "r" change comes three rounds late.
  NoticeFault drop;
  drop.kind = NoticeFault::Kind::kDrop;
  drop.hits = NoticeFault::Values("x");
  drop.every = 2;
  NoticeFault twice;
  twice.kind = NoticeFault::Kind::kDuplicate;
  twice.hits = NoticeFault::Posts("mk");
  twice.limit = 2;
  NoticeFault late;
  late.kind = NoticeFault::Kind::kReorder;
  late.hits = NoticeFault::Values("r");
  late.limit = 1;
  late.rounds = 3;
  a.SetFaults({drop, twice, late});

  a.Stall();
  for (uint8_t i = 1; i <= 4; ++i) host.Server().Set(m_, "x", {0x01, i});
  host.Server().Set(m_, "r", {0x01, 0x01});
  for (uint8_t i = 1; i <= 3; ++i) {
    host.Server().PostPublic(m_, BulletinBoardItem(a.Record(), "mk", {0x01, i}));
  }
  host.Server().Set(m_, "r", {0x01, 0x02});
  a.Resume();
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Count("OnMeetingValueChanged(m1,r,0101)"); }));
  EXPECT_EQ(after(engine.WithoutHeartbeats(), "OnBulletinBoardItemsReady(m1,ist)"),
            (Texts{"OnMeetingValueChanged(m1,x,0102)", "OnMeetingValueChanged(m1,x,0104)",
                   "OnBulletinBoardPost(m1,hw-a,mk,0101)", "OnBulletinBoardPost(m1,hw-a,mk,0101)",
                   "OnBulletinBoardPost(m1,hw-a,mk,0102)", "OnBulletinBoardPost(m1,hw-a,mk,0102)",
                   "OnBulletinBoardPost(m1,hw-a,mk,0103)", "OnMeetingValueChanged(m1,r,0102)",
                   "OnMeetingValueChanged(m1,r,0101)"}));
  EXPECT_EQ(a.FaultHits(), 5u);

  // A new plan lets the held notices go first, and no fault stays.
  late.limit = 5;
  late.rounds = 1000;
  a.SetFaults({late});
  host.Server().Set(m_, "r", {0x01, 0x03});
  a.SetFaults({});
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Count("OnMeetingValueChanged(m1,r,0103)"); }));
  host.Server().Set(m_, "x", {0x01, 0x05});
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Count("OnMeetingValueChanged(m1,x,0105)"); }));
  EXPECT_EQ(a.FaultHits(), 0u);
}

TEST_F(HostileThreadsTest, AStoreFailsWritesForAWhileThenTakesThemAgain) {
  // The test's thread is the host's main thread.
  TestHost::Options o = options();
  o.start_driver = false;
  TestHost host(o);
  Participant& a = host.Add("a");
  FakeMemoryStore& store = a.MemoryStore();
  store.FailSetFor(std::chrono::milliseconds(50), "k");
  const auto start = std::chrono::steady_clock::now();
  size_t failed = 0;
  for (;;) {
    try {
      store.SetMemoryKV("k", {0x01});
      break;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "FakeMemoryStore: injected failure of SetMemoryKV(k)");
      ++failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_GE(failed, 2u);
  EXPECT_EQ(store.InjectedFailures(), failed);
  EXPECT_EQ(store.Peek("k"), std::vector<uint8_t>{0x01});
  store.SetMemoryKV("other", {0x02});
  EXPECT_EQ(store.InjectedFailures(), failed) << "another key was never hit";
}

TEST_F(HostileThreadsTest, TheHostsOwnMainThreadWorkRunsEachRoundAndIsTimed) {
  TestHost host(options());
  Participant& a = host.Add("a");
  ASSERT_TRUE(a.Start());
  RecordingEngine& engine = engines_.At(0);
  size_t runs = 0;
  a.SetRoundWork([&](IHalcyx& e) {
    ++runs;
    e.OnMeetingValueDeleted(m_, "w");
    if (runs == 3) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  });
  ASSERT_TRUE(host.PumpUntil([&] { return runs >= 5; }));
  a.SetRoundWork(nullptr);
  EXPECT_GE(engine.Count("OnMeetingValueDeleted(m1,w)"), 5u);
  const Participant::MainThreadCall longest = a.LongestMainThreadCall();
  EXPECT_GE(longest.took, std::chrono::milliseconds(30));
  EXPECT_EQ(longest.what, "the host's round work");
  a.ResetLongestMainThreadCall();
  EXPECT_EQ(a.LongestMainThreadCall().took.count(), 0);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
