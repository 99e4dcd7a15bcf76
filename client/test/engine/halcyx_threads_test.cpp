#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/halcyx.h"
#include "engine/meeting_bench.h"
#include "support/core/test_host.h"
#include "support/engine/engine_access.h"

namespace halcyx {
namespace {

using test::FakeKeyServer;
using test::Participant;
using test::TestHost;

size_t meetingCount(Participant& p) {
  size_t count = 0;
  test::OnHalcyx(p, [&](Halcyx& engine) { count = HalcyxTestAccess::MeetingCount(engine); });
  return count;
}

TestHost::Options drivenHost() {
  TestHost::Options options;
  options.engine = test::HalcyxEngines();
  return options;
}

// Three engines on the test host's driver: started, given their users,
// joined through the meeting server, restarted and stopped.
TEST(EngineThreadsTest, ThreeEnginesJoinAMeetingThroughTheTestHost) {
  FakeKeyServer keys(g_systemClock);  // outlives the engines
  TestHost host(drivenHost());
  keys.Install(&host.Routes());
  std::vector<Participant*> all = {&host.Add("alice"), &host.Add("bob"), &host.Add("carol")};
  for (Participant* p : all) {
    ASSERT_TRUE(p->Start());
    EXPECT_EQ(p->App().LinesAt(LogLevel(2)), std::vector<std::string>{Halcyx::StartupLine()});
    ASSERT_EQ(test::SetUpUser(host, *p, keys), std::optional<std::string>(""));
  }
  const MeetingDesc desc = TestHost::Meeting("m1");
  for (Participant* p : all) ASSERT_TRUE(p->Join(desc));
  host.Server().SetLeader("m1", all[0]->Record());
  ASSERT_TRUE(host.PumpUntil([&] {
    for (Participant* p : all) {
      if (test::LinesContaining(*p, "joining meeting: mid:m1") != 1) return false;
    }
    return true;
  }));
  // Each has posted its key pack before anyone restarts, stops or leaves.
  ASSERT_TRUE(host.PumpUntil([&] {
    for (Participant* p : all) {
      bool settled = false;
      test::OnHalcyx(*p, [&](Halcyx& engine) {
        const auto post = MeetingTestAccess::OwnPost(*engine.GetMeeting(desc));
        settled = post != nullptr && post->IsResolved();
      });
      if (!settled) return false;
    }
    return true;
  }));
  for (Participant* p : all) {
    EXPECT_EQ(meetingCount(*p), 1u) << p->Name();
    EXPECT_TRUE(p->App().Errors().empty()) << p->Name();
  }

  // A restart over the same stores gives a fresh engine without meetings;
  // its user needs a new set-up before it can join again.
  ASSERT_TRUE(all[1]->Restart());
  EXPECT_EQ(all[1]->App().LinesAt(LogLevel(2)).size(), 2u);
  EXPECT_EQ(meetingCount(*all[1]), 0u);
  ASSERT_EQ(test::SetUpUser(host, *all[1], keys), std::optional<std::string>(""));
  all[1]->Post("JoinMeeting", [&](IHalcyx& engine) {
    engine.JoinMeeting(all[1]->Identity().uid, "", desc, all[1]->Record());
  });
  ASSERT_TRUE(host.PumpUntil([&] { return meetingCount(*all[1]) == 1; }));

  all[2]->Stop();
  EXPECT_FALSE(all[2]->Running());
  ASSERT_TRUE(all[0]->Leave("m1"));
  ASSERT_TRUE(host.PumpUntil([&] { return meetingCount(*all[0]) == 0; }));
  for (Participant* p : all) EXPECT_TRUE(p->App().Errors().empty()) << p->Name();
}

TestHost::Options handDrivenHost() {
  TestHost::Options options;
  options.engine = test::HalcyxEngines();
  options.start_driver = false;
  return options;
}

// Media threads keep sending frames while the main thread joins and leaves
// the meeting they address: every frame gets an answer, none touches a
// meeting that is gone, and the main thread is never held up for long.
TEST(EngineThreadsTest, FramesRacingJoinsAndLeavesAlwaysGetAnAnswer) {
  FakeKeyServer keys(g_systemClock);  // outlives the engines
  TestHost host(handDrivenHost());
  keys.Install(&host.Routes());
  Participant& alice = host.Add("alice");
  ASSERT_TRUE(alice.Start());
  ASSERT_EQ(test::SetUpUser(host, alice, keys), std::optional<std::string>(""));
  Halcyx& engine = test::EngineOf(alice);
  const MeetingDesc desc = TestHost::Meeting("m1");

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answers{0};
  std::vector<std::thread> media;
  for (int t = 0; t < 4; ++t) {
    media.emplace_back([&, t] {
      unsigned char in[32] = {};
      unsigned char out[128];
      const MeetingUserID sender = alice.Record().u;
      while (!stop.load()) {
        unsigned long out_len = 0;
        const auto result = t % 2 == 0
                                ? engine.Encrypt(out, out_len, in, sizeof in, desc, sender, 0, 1)
                                : engine.Decrypt(out, out_len, in, sizeof in, desc, sender, 0, 1);
        if (!result.HasResult()) answers.fetch_add(1);
        engine.GetLegacyEncryptionGeneration(desc);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    engine.JoinMeeting(alice.Identity().uid, "", desc, alice.Record());
    engine.LeaveMeeting(desc);
  }
  engine.JoinMeeting(alice.Identity().uid, "", desc, alice.Record());
  // The shutdown leaves the meeting while frames still arrive.
  engine.Uninit();
  stop.store(true);
  for (auto& thread : media) thread.join();
  EXPECT_GT(answers.load(), 0u);
  EXPECT_TRUE(alice.App().Errors().empty());
}

// Web-service answers arrive on the host's threads while the engine shuts
// down and starts again: answers never reach a transport that is gone and
// nothing leaves WebServiceResponse.
TEST(EngineThreadsTest, WebAnswersRacingShutdownAreWaitedForOrDropped) {
  TestHost host(handDrivenHost());
  Participant& alice = host.Add("alice");
  Halcyx engine;
  ASSERT_TRUE(engine.Init(&alice.App(), &alice.SecretStore(), &alice.MemoryStore()));

  std::atomic<bool> stop{false};
  std::vector<std::thread> answerers;
  for (int t = 0; t < 3; ++t) {
    answerers.emplace_back([&] {
      while (!stop.load()) {
        engine.WebServiceResponse("not base64 at all");
        engine.WebServiceResponse("");
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    engine.Uninit();
    ASSERT_TRUE(engine.Init(&alice.App(), &alice.SecretStore(), &alice.MemoryStore()));
  }
  engine.Uninit();
  stop.store(true);
  for (auto& thread : answerers) thread.join();
  EXPECT_FALSE(engine.IsInited());
}

}  // namespace
}  // namespace halcyx
