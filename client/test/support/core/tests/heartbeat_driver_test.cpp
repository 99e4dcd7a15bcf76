// The heartbeat driver and the participants' life: notices reach an engine
// in order before its heartbeat, stalls, hooks, restarts, rounds that the
// test drives itself. The engines are recording stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/core/test_host.h"
#include "support/core/tests/recording_engine.h"

namespace halcyx {
namespace test {
namespace {

using Texts = std::vector<std::string>;

// after gives the engine's calls after the last one equal to `mark`.
Texts after(const Texts& all, const std::string& mark) { return AfterMark(all, mark); }

// Scripts participants' lives against recording engines and compares the exact call texts each
// engine logged. Tests queue notices with Post, Join or a server write, then use PumpUntil to let
// rounds pass until a condition holds; in a round a running participant gets its waiting notices
// and then a heartbeat. Engines are numbered in the order they are made, across participants and
// restarts, so At(1) may be a second participant's engine or the first one's next life. engines_
// must outlive every host made from options(), which is why tests keep their hosts as locals.
class HeartbeatDriverThreadsTest : public ::testing::Test {
 protected:
  TestHost::Options options() {
    TestHost::Options o;
    o.engine = engines_.Factory();
    return o;
  }

  RecordingEngines engines_;
};

TEST_F(HeartbeatDriverThreadsTest, NoticesReachTheEngineInOrderBeforeItsHeartbeat) {
  TestHost host(options());
  Participant& a = host.Add("a");
  ASSERT_TRUE(a.Start());
  RecordingEngine& engine = engines_.At(0);

  // While a is stalled the notices pile up, so they are all delivered together after Resume and
  // their order can be compared as one batch.
  a.Stall();
  // Read after the stall, so that no further heartbeat can shift the point where the batch starts.
  const size_t before = engine.Texts().size();
  a.Join(TestHost::Meeting("m1"));
  // An empty action leaves no text in the engine's log, but it still counts as a delivered notice
  // at the end of the test.
  a.Post("first", [](IHalcyx&) {});
  host.Server().Set(TestHost::Meeting("m1"), "k", {0x01, 0x07});
  a.Post("second", [](IHalcyx& e) { e.OnMeetingValueDeleted(TestHost::Meeting("m1"), "x"); });
  EXPECT_EQ(engine.Texts().size(), before) << "a stalled participant hears nothing";
  a.Resume();
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Count("OnMeetingValueDeleted(m1,x)") == 1; }));
  // The deletion is recorded before the heartbeat of the same round, so a second wait is needed
  // before the batch can be expected to end in one.
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Texts().back() == "Heartbeat"; }));

  const Texts all = engine.Texts();
  const Texts batch(all.begin() + before, all.end());
  const Texts expected = {
      "JoinMeeting(uid-a,m1,hw-a)",        "OnBulletinBoardItemsReady(m1,pkp)",
      "OnBulletinBoardItemsReady(m1,ist)", "OnMeetingValueChanged(m1,k,0107)",
      "OnMeetingValueDeleted(m1,x)",       "Heartbeat",
  };
  ASSERT_GE(batch.size(), expected.size());
  // More heartbeats may have come in by now, so only the first six calls are compared.
  EXPECT_EQ(Texts(batch.begin(), batch.begin() + expected.size()), expected);
  // Every call into the engine came on the driver thread.
  for (const auto& call : engine.Calls()) EXPECT_EQ(call.thread, host.Main().Id()) << call.text;
  // The five notices that show in the expected list plus the empty "first" one.
  EXPECT_EQ(a.Notices().Delivered().size(), 6u);
}

TEST_F(HeartbeatDriverThreadsTest, StallStopsOneParticipantOnly) {
  TestHost host(options());
  Participant& a = host.Add("a");
  Participant& b = host.Add("b");
  // The && starts a before b, which makes engine 0 a's and engine 1 b's.
  ASSERT_TRUE(a.Start() && b.Start());
  RecordingEngine& ea = engines_.At(0);
  RecordingEngine& eb = engines_.At(1);

  b.Stall();
  const size_t b_calls = eb.Texts().size();
  const size_t a_beats = ea.Count("Heartbeat");
  a.Post("to a", [](IHalcyx& e) { e.OnMeetingValueDeleted(TestHost::Meeting("m"), "a"); });
  b.Post("to b", [](IHalcyx& e) { e.OnMeetingValueDeleted(TestHost::Meeting("m"), "b"); });
  // Three more heartbeats for a mean that rounds kept running in which b would have been called,
  // were it not stalled.
  ASSERT_TRUE(host.PumpUntil([&] {
    return ea.Count("OnMeetingValueDeleted(m,a)") == 1 && ea.Count("Heartbeat") >= a_beats + 3;
  }));
  EXPECT_EQ(eb.Texts().size(), b_calls) << "no notice and no heartbeat while stalled";
  // The notice is kept in the queue, not lost, and arrives after Resume.
  EXPECT_EQ(b.Notices().Pending(), 1u);

  b.Resume();
  ASSERT_TRUE(host.PumpUntil([&] { return eb.Count("OnMeetingValueDeleted(m,b)") == 1; }));
}

TEST_F(HeartbeatDriverThreadsTest, PumpUntilGivesUpAtItsDeadline) {
  TestHost host(options());
  host.Add("a");
  const uint64_t rounds = host.Driver().Rounds();
  EXPECT_FALSE(host.PumpUntil([] { return false; }, std::chrono::milliseconds(20)));
  // Rounds go on while the predicate stays false, so the wait does not hold up the driver.
  EXPECT_GT(host.Driver().Rounds(), rounds);
  // The predicate runs on the main thread.
  EXPECT_TRUE(host.PumpUntil([&] { return host.Main().IsCurrent(); }));
}

TEST_F(HeartbeatDriverThreadsTest, HooksHoldDropAndDuplicateNotices) {
  TestHost host(options());
  Participant& a = host.Add("a");
  ASSERT_TRUE(a.Start());
  RecordingEngine& engine = engines_.At(0);
  const MeetingDesc m = TestHost::Meeting("m1");
  a.Join(m);
  // The hook judges value changes by their key and lets other kinds through, so the join still
  // reaches the engine as usual.
  a.SetNoticeHook([](const Notice& n) {
    if (n.kind != NoticeKind::kMeetingValueChanged) return NoticeVerdict::kDeliver;
    if (n.key == "held") return NoticeVerdict::kHold;
    if (n.key == "gone") return NoticeVerdict::kDrop;
    if (n.key == "twice") return NoticeVerdict::kDuplicate;
    return NoticeVerdict::kDeliver;
  });
  host.Server().Set(m, "held", {0x01, 0x01});
  host.Server().Set(m, "gone", {0x01, 0x02});
  host.Server().Set(m, "twice", {0x01, 0x03});
  // Written last as a marker: notices keep their order, so once this one has arrived the hook has
  // judged the three before it.
  host.Server().Set(m, "last", {0x01, 0x04});
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Count("OnMeetingValueChanged(m1,last,0104)"); }));
  // "held" and "gone" are missing, and both copies of "twice" come in its place before "last".
  EXPECT_EQ(after(engine.WithoutHeartbeats(), "OnBulletinBoardItemsReady(m1,ist)"),
            (Texts{"OnMeetingValueChanged(m1,twice,0103)", "OnMeetingValueChanged(m1,twice,0103)",
                   "OnMeetingValueChanged(m1,last,0104)"}));
  EXPECT_EQ(a.Notices().Dropped(), Texts{"OnMeetingValueChanged(m1,gone,0102)"});
  EXPECT_EQ(a.Notices().HeldCount(), 1u);

  // The hook is still set and would hold this key again, so the release has to get past it.
  EXPECT_EQ(a.ReleaseHeld(), 1u);
  ASSERT_TRUE(host.PumpUntil([&] { return engine.Count("OnMeetingValueChanged(m1,held,0101)"); }));
  EXPECT_EQ(a.Notices().HeldCount(), 0u) << "a released notice is not held again";
}

TEST_F(HeartbeatDriverThreadsTest, RestartKeepsTheStoresUnlessANewProcessIsAsked) {
  TestHost::Options o = options();
  // One timeout is overridden and the others are left unset, so that both can be checked on the
  // engines at the end.
  o.timeouts.adapter_reads = std::chrono::milliseconds(200);
  TestHost host(o);
  Participant& a = host.Add("a");
  ASSERT_TRUE(a.Start());
  a.SecretStore().Put("dev-device-secret", {0x01, 0x02, 0x03});
  a.MemoryStore().Put("cache", {0x04});
  // Kept only as an address to compare with; it is not read through after the restarts.
  FakeMemoryStore* first_process = &a.MemoryStore();

  ASSERT_TRUE(a.Restart());
  ASSERT_EQ(engines_.Made(), 2u);
  // The old engine is shut down in order: Uninit is the last call it gets.
  EXPECT_EQ(engines_.At(0).Texts().back(), "Uninit");
  RecordingEngine& second = engines_.At(1);
  EXPECT_EQ(second.app_, &a.App());
  EXPECT_EQ(second.secret_store_, &a.SecretStore());
  EXPECT_EQ(second.memory_store_, first_process);
  // One start and one restart make two generations.
  EXPECT_EQ(a.Generation(), 2u);

  ASSERT_TRUE(a.Restart(true));
  RecordingEngine& third = engines_.At(2);
  EXPECT_EQ(third.secret_store_, &a.SecretStore());
  EXPECT_NE(third.memory_store_, first_process) << "a new host process has a new memory store";
  // The "cache" entry went with the old memory store, while the secret store keeps its value
  // through both kinds of restart.
  EXPECT_FALSE(a.MemoryStore().Peek("cache").has_value());
  EXPECT_EQ(a.SecretStore().Peek("dev-device-secret"), (std::vector<uint8_t>{0x01, 0x02, 0x03}));

  // The overrides reached every engine after its Init.
  const auto applied = engines_.Applied();
  // One entry for each engine: the first start, the plain restart and the restart as a new
  // process.
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[2].adapter_reads, std::chrono::nanoseconds(std::chrono::milliseconds(200)));
  EXPECT_FALSE(applied[2].task_delay.has_value()) << "defaults stay";
}

TEST_F(HeartbeatDriverThreadsTest, NoticesQueuedForAStoppedEngineWaitForTheNextOne) {
  TestHost host(options());
  Participant& a = host.Add("a");
  ASSERT_TRUE(a.Start());
  a.Stop();
  EXPECT_FALSE(a.Running());
  // No engine exists to take this, so it stays in the participant's queue. Start then makes a new
  // engine, number 1, which gets it.
  a.Post("waiting", [](IHalcyx& e) { e.OnMeetingValueDeleted(TestHost::Meeting("m"), "w"); });
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(host.PumpUntil([&] { return engines_.At(1).Count("OnMeetingValueDeleted(m,w)"); }));
  EXPECT_EQ(engines_.At(0).Count("OnMeetingValueDeleted(m,w)"), 0u);
}

TEST_F(HeartbeatDriverThreadsTest, OnMainRunsOnTheDriverThreadAndWaits) {
  TestHost host(options());
  Participant& a = host.Add("a");
  EXPECT_FALSE(a.OnMain([](IHalcyx&) {})) << "no engine yet";
  ASSERT_TRUE(a.Start());
  std::thread::id where;
  // OnMain returns after the action has run, so the local it fills can be read at once and the
  // engine's log needs no pumping.
  ASSERT_TRUE(a.OnMain([&](IHalcyx& e) {
    where = std::this_thread::get_id();
    e.OnMeetingValueDeleted(TestHost::Meeting("m"), "now");
  }));
  EXPECT_EQ(where, host.Main().Id());
  EXPECT_EQ(engines_.At(0).Count("OnMeetingValueDeleted(m,now)"), 1u);
}

TEST(HeartbeatDriverTest, ATestMayDriveTheRoundsItself) {
  RecordingEngines engines;
  TestHost::Options o;
  o.engine = engines.Factory();
  // Without a driver thread nothing happens between the calls to Round, so whole logs can be
  // compared exactly, heartbeats included.
  o.start_driver = false;
  TestHost host(o);
  Participant& a = host.Add("a");
  Participant& b = host.Add("b");
  ASSERT_TRUE(a.Start() && b.Start());
  a.Post("x", [](IHalcyx& e) { e.OnMeetingValueDeleted(TestHost::Meeting("m"), "x"); });
  // The round runs on the calling thread, which is therefore the thread recorded for each engine
  // call.
  host.Round();
  EXPECT_EQ(engines.At(0).Texts(), (Texts{"Init", "OnMeetingValueDeleted(m,x)", "Heartbeat"}));
  EXPECT_EQ(engines.At(1).Texts(), (Texts{"Init", "Heartbeat"}));
  for (const auto& call : engines.At(0).Calls()) {
    EXPECT_EQ(call.thread, std::this_thread::get_id());
  }
  b.Stall();
  host.Round();
  EXPECT_EQ(engines.At(0).Count("Heartbeat"), 2u);
  EXPECT_EQ(engines.At(1).Count("Heartbeat"), 1u);
  // With no driver, PumpUntil has to run the rounds itself. Engine 0 has had two heartbeats by now
  // and needs two more.
  EXPECT_TRUE(host.PumpUntil([&] { return engines.At(0).Count("Heartbeat") == 4; }));
}

}  // namespace
}  // namespace test
}  // namespace halcyx
