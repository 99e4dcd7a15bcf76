// The meeting object's life on the test host: what it does before and after
// Join, how a leader change runs, the ratchet option, heartbeat failures,
// Leave and a rejoin under the same meeting id.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/meeting_bench.h"

namespace halcyx {
namespace {

using test::MeetingBench;
using test::Member;
using test::TestHost;

std::shared_ptr<Context> workerContext() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

const char kRatchetText[] =
    "1: MeetingOptionType_RATCHET must be set after JoinMeeting, and before the first call to "
    "SetLeader()";

// A meeting made but not joined takes no notice and runs nothing; a change
// still releases the acknowledged write that waits for it. A second Join
// changes nothing. The ratchet option is taken only between Join and the
// first leader, and every other option is ignored throughout.
TEST(MeetingLifecycleThreadsTest, BeforeJoinAndASecondJoin) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  const MeetingParticipant bob = test::HostIdentity::FromName("bob", 9).Participant();
  const MeetingDesc desc = TestHost::Meeting("direct");
  std::shared_ptr<Meeting> meeting;
  bench.Main(alice, [&](Halcyx& engine, const std::shared_ptr<Context>&) {
    meeting = std::make_shared<Meeting>(alice.gctx, &engine, alice.p->Record(), desc);
  });

  const auto setOption = [&](MeetingOptionType option, bool value) -> std::string {
    std::string error;
    bench.Main(alice, [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      try {
        meeting->SetMeetingOption(ctx, option, value);
      } catch (const InternalError& e) {
        error = e.what();
      }
    });
    return error;
  };
  const auto other = static_cast<MeetingOptionType>(1);

  // Before Join.
  std::future<void> write = std::async(std::launch::async, [&] {
    MeetingTestAccess::Setter(*meeting).SetMeetingValue(workerContext(), desc, "k", {7});
  });
  ASSERT_TRUE(
      bench.Host().PumpUntil([&] { return !bench.Host().Server().Stored("direct", "k").empty(); }));
  MeetingParticipant renamed = alice.p->Record();
  renamed.profile.un = "someone else";
  bench.Main(alice, [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
    meeting->SetLeader(ctx, alice.p->Record());
    meeting->OnParticipantProfileUpdate(ctx, renamed);
    meeting->OnParticipantLeft(ctx, bob, ParticipantLeftReasonLeft);
    EXPECT_EQ(meeting->OnBulletinBoardPost(ctx, bob, "mlr", {0xff, 0xff}), 0);
    meeting->OnBulletinBoardItemsReady(ctx, "pkp");
    // The echo the write waits for: handed over though nothing else is.
    meeting->OnMeetingValueChanged(ctx, "k", {7});
    meeting->OnMeetingValueChanged(ctx, "hb", {0xff, 0xff});
  });
  EXPECT_EQ(write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  write.get();
  EXPECT_FALSE(meeting->isLeader());
  EXPECT_EQ(meeting->getMe().profile.un, alice.p->Record().profile.un);
  EXPECT_EQ(MeetingTestAccess::Runner(*meeting), nullptr);
  EXPECT_EQ(setOption(MeetingOptionType_RATCHET, true), kRatchetText);
  EXPECT_EQ(setOption(other, true), "");
  EXPECT_FALSE(MeetingTestAccess::Flags(*meeting).ratchet);

  // Joined twice.
  bench.Main(alice, [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meeting->Join(ctx); });
  lpl::Runner* runner = MeetingTestAccess::Runner(*meeting);
  ASSERT_NE(runner, nullptr);
  bench.Main(alice, [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meeting->Join(ctx); });
  EXPECT_EQ(MeetingTestAccess::Runner(*meeting), runner);
  EXPECT_EQ(test::LinesContaining(*alice.p, "joining meeting: mid:direct"), 1u);

  // Between Join and the first leader, then after it.
  EXPECT_EQ(setOption(other, false), "");
  EXPECT_EQ(setOption(MeetingOptionType_RATCHET, true), "");
  EXPECT_TRUE(MeetingTestAccess::Flags(*meeting).ratchet);
  bench.Main(alice,
             [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meeting->SetLeader(ctx, bob); });
  EXPECT_EQ(setOption(MeetingOptionType_RATCHET, false), kRatchetText);
  EXPECT_EQ(setOption(other, false), "");
  EXPECT_TRUE(MeetingTestAccess::Flags(*meeting).ratchet);

  // The meeting is in no engine's map, so its own pack's write is never
  // acknowledged: the post is still under way when the meeting is left, and
  // its report is the one error the host hears.
  bench.Main(alice, [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meeting->Leave(ctx); });
  EXPECT_EQ(alice.telemetry->Events().size(), 0u);
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return !bench.Errors(alice).empty(); }));
  bench.Settle(*meeting);
  const auto errors = bench.Errors(alice);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "3: context canceled");
}

// Naming the known leader again runs nothing; naming another one runs the
// leader change again, but the own key pack is posted only once.
TEST(MeetingLifecycleThreadsTest, OnlyANewLeaderRunsTheLeaderChange) {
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

  setLeader(me);
  ASSERT_TRUE(MeetingTestAccess::KeyManagerReady(*meeting).IsResolved());
  const std::shared_ptr<void> post = MeetingTestAccess::OwnKeyPackPost(*meeting);
  ASSERT_NE(post, nullptr);
  ASSERT_EQ(alice.telemetry->Count("LeaderChange"), 1u);
  const auto change = alice.telemetry->Events().back();
  EXPECT_EQ(change.associated, me.u);
  EXPECT_EQ(change.own, me.u);
  EXPECT_EQ(change.meeting_id, "m1");

  setLeader(me);
  EXPECT_EQ(alice.telemetry->Count("LeaderChange"), 1u);

  // A follower's leader change reports nothing; leading again does.
  setLeader(bob);
  EXPECT_FALSE(meeting->isLeader());
  EXPECT_EQ(alice.telemetry->Count("LeaderChange"), 1u);
  setLeader(me);
  EXPECT_EQ(alice.telemetry->Count("LeaderChange"), 2u);
  EXPECT_EQ(MeetingTestAccess::OwnKeyPackPost(*meeting), post);
  // The feature flags were settled by the first leader change alone.
  EXPECT_EQ(bench.Count(alice, "GetMeetingValues(m1,ff)"), 1u);
  EXPECT_TRUE(bench.Errors(alice).empty());
}

// A runner that gives up reaches the host as error 7002 on its main thread
// and telemetry as one heartbeat-failure event with the runner's reasons.
TEST(MeetingLifecycleThreadsTest, AHeartbeatFailureIsReportedOnceToEach) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  const MeetingDesc desc = TestHost::Meeting("m1");
  std::shared_ptr<Meeting> meeting = bench.Join(alice, desc);
  ASSERT_NE(meeting, nullptr);

  std::thread runner([&] {
    meeting->OnHeartbeatFailure(workerContext(), "7001: HeartbeatException: missed heartbeat",
                                {20, 20, 3});
  });
  runner.join();
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return !bench.Errors(alice).empty(); }));
  bench.Settle(*meeting);
  const auto errors = bench.Errors(alice);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 7002);
  EXPECT_EQ(errors[0].message, "7001: HeartbeatException: missed heartbeat");
  for (const auto& entry : bench.Host().Journal().EntriesOf(alice.p->Name())) {
    if (entry.kind == test::EntryKind::kError) {
      EXPECT_TRUE(entry.on_main_thread);
    }
  }
  const auto events = alice.telemetry->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "HeartbeatFailure");
  EXPECT_EQ(events[0].reasons, (std::vector<uint32_t>{20, 20, 3}));
  EXPECT_EQ(events[0].own, alice.p->Record().u);
  EXPECT_EQ(events[0].meeting_id, "m1");
}

// After Leave nothing of the meeting runs: no thread is left, acknowledged
// writes fail at once, pushed tasks are refused and notices do nothing.
TEST(MeetingLifecycleThreadsTest, AfterLeaveNothingOfTheMeetingRuns) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  const MeetingDesc desc = TestHost::Meeting("m1");
  const size_t threads_before = test::ThreadCount();
  std::shared_ptr<Meeting> meeting = bench.Join(alice, desc);
  ASSERT_NE(meeting, nullptr);
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  ASSERT_TRUE(bench.Host().PumpUntil(
      [&] { return MeetingTestAccess::KeyManagerReady(*meeting).IsResolved(); }));
  ASSERT_TRUE(bench.Posted(*meeting));
  // The pool, the timed dispatcher, the runner and the rekey worker run.
  EXPECT_GE(test::ThreadCount(), threads_before + 4);

  ASSERT_TRUE(alice.p->Leave("m1"));
  ASSERT_TRUE(bench.Left(alice));
  EXPECT_EQ(test::ThreadCount(), threads_before);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(MeetingTestAccess::Setter(*meeting).SetMeetingValue(workerContext(), desc, "k", {1}),
               SetMeetingValueException);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  std::future<void> refused =
      MeetingTestAccess::Pool(*meeting).PushTask(nullptr, [](const std::shared_ptr<Context>&) {});
  try {
    refused.get();
    ADD_FAILURE() << "a task ran after Leave";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "WorkerThreadPool task interrupted by shutdown");
  }
  bench.Main(alice, [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
    meeting->OnMeetingValueChanged(ctx, "hb", {0xff});
    meeting->OnBulletinBoardPost(ctx, alice.p->Record(), "mlr", {0xff});
    meeting->SetLeader(ctx, test::HostIdentity::FromName("bob", 9).Participant());
  });
  bench.Host().PumpUntil([&] { return bench.Host().Driver().Rounds() > 0; });
  EXPECT_EQ(test::ThreadCount(), threads_before);
  EXPECT_TRUE(bench.Errors(alice).empty());
}

// The leader leaves while its "ff" write waits for the echo: Leave returns,
// the wait ends with the setter's shutdown, and the host hears neither an
// abort nor an error.
TEST(MeetingLifecycleThreadsTest, LeaveWhileAWriteWaits) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  const MeetingDesc desc = TestHost::Meeting("m1");
  alice.p->SetNoticeHook([](const test::Notice& n) {
    return n.kind == test::NoticeKind::kMeetingValueChanged && n.key == "ff"
               ? test::NoticeVerdict::kHold
               : test::NoticeVerdict::kDeliver;
  });
  std::shared_ptr<Meeting> meeting = bench.Join(alice, desc);
  ASSERT_NE(meeting, nullptr);
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return alice.p->Notices().HeldCount() == 1; }));

  const auto start = std::chrono::steady_clock::now();
  bench.Main(alice,
             [&](Halcyx& engine, const std::shared_ptr<Context>&) { engine.LeaveMeeting(desc); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  AsyncValueReader<Empty>& ready = MeetingTestAccess::KeyManagerReady(*meeting);
  ASSERT_TRUE(ready.IsResolved());
  try {
    ready.waitForResolveAndGetWithTimeout(workerContext());
    ADD_FAILURE() << "the key manager was made";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AckingMeetingValueSetter::Shutdown called");
  }
  alice.p->ReleaseHeld();
  bench.Host().PumpUntil([&] { return alice.p->Notices().Pending() == 0; });
  bench.Settle(*meeting);
  // The own pack's post, queued behind the exchange, meets the cancelled
  // worker: its report and abort are all the host hears.
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return !bench.Errors(alice).empty(); }));
  EXPECT_EQ(bench.Host().Journal().Count(alice.p->Name(), "OnMeetingAborted"), 1u);
  EXPECT_EQ(bench.Count(alice,
                        "OnMeetingAborted(m1,failed to post pkp: <error code:1>: 3: context "
                        "canceled)"),
            1u);
  const auto errors = bench.Errors(alice);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "3: context canceled");
}

// Leave on the main thread runs what is queued for the main thread before
// it stops the meeting's parts.
TEST(MeetingLifecycleThreadsTest, LeaveOnTheMainThreadRunsTheQueuedTasksFirst) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  const MeetingDesc desc = TestHost::Meeting("m1");
  ASSERT_NE(bench.Join(alice, desc), nullptr);
  bench.Main(alice, [&](Halcyx& engine, const std::shared_ptr<Context>& ctx) {
    ErrorDesc queued;
    queued.code = 4242;
    queued.message = "queued before the leave";
    HalcyxTestAccess::TaskManager(engine)->PushTask(ctx,
                                                    std::make_unique<OnHalcyxErrorTask>(queued));
    EXPECT_TRUE(alice.p->App().Errors().empty());
    engine.LeaveMeeting(desc);
    const auto errors = alice.p->App().Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 4242);
  });
}

// A participant that left joins again under the same meeting id: the new
// meeting's host calls work, down to an acknowledged write and its echo.
TEST(MeetingLifecycleThreadsTest, AMeetingLeftCanBeJoinedAgain) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  Member& bob = bench.Add("bob");
  const MeetingDesc desc = TestHost::Meeting("m1");
  std::shared_ptr<Meeting> first = bench.Join(alice, desc);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(bench.Join(bob, desc), nullptr);
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  ASSERT_TRUE(bench.Host().PumpUntil(
      [&] { return MeetingTestAccess::KeyManagerReady(*first).IsResolved(); }));
  ASSERT_TRUE(bench.Posted(*first));

  ASSERT_TRUE(alice.p->Leave("m1"));
  ASSERT_TRUE(bench.Left(alice));
  // The new meeting finds no "ff" and writes its own.
  ASSERT_TRUE(bench.Host().Server().Delete(desc, "ff"));
  ASSERT_TRUE(alice.p->Join(desc));
  std::shared_ptr<Meeting> second;
  ASSERT_TRUE(bench.Host().PumpUntil([&] {
    test::OnHalcyx(*alice.p, [&](Halcyx& e) {
      if (HalcyxTestAccess::MeetingCount(e) == 1) second = e.GetMeeting(desc);
    });
    return second != nullptr && second != first;
  }));
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  ASSERT_TRUE(bench.Host().PumpUntil(
      [&] { return MeetingTestAccess::KeyManagerReady(*second).IsResolved(); }));
  EXPECT_NO_THROW(
      MeetingTestAccess::KeyManagerReady(*second).waitForResolveAndGetWithTimeout(workerContext()));
  EXPECT_FALSE(bench.Host().Server().Stored("m1", "ff").empty());
  EXPECT_TRUE(bench.Posted(*second));
  EXPECT_EQ(bench.Host().Journal().Count(alice.p->Name(), "OnMeetingAborted"), 0u);
  EXPECT_TRUE(bench.Errors(alice).empty());
  EXPECT_TRUE(bench.Errors(bob).empty());
}

}  // namespace
}  // namespace halcyx
