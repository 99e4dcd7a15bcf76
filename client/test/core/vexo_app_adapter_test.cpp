/*
 * Checks the adapter that brings calls to the meeting host onto the main thread. A call with the
 * main-thread context reaches the recording host at once, while another caller's notice becomes an
 * event that waits until Pump runs the queue in order, and a worker that needs an answer blocks on
 * its event's future. Shutting a meeting down stops some of its events, releases their waiters and
 * refuses many later calls until the meeting is reopened. The first tests use one thread with
 * contexts that claim to be a worker, and the later fixture starts real workers and pumps once
 * their events are known to be queued.
 */
#include "core/vexo_app_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/manager.h"
#include "foundation/errors.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/foundation/thread_guards.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using Bytes = std::vector<uint8_t>;
using test::ExpectThreadRefusal;
using test::NeededThread;
using test::RecordingApp;
using test::TestMainThread;

// The adapter judges the caller by the context it is given, so worker behaviour can be tested
// without a second thread.
std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(SrcApp::kMeeting); }
// A caller that does not know its thread: its notices are queued like a worker's, but its reads
// are refused.
std::shared_ptr<Context> anyCtx() { return Context::NewAnyThreadContext(SrcApp::kMeeting); }

// The mid is what the recorded calls show, as in "OnMeetingAborted(m1,now)", and it is also what a
// shutdown goes by. The "123" stays the same for every meeting made here.
MeetingDesc meeting(const std::string& mid, MeetingType type = MeetingTypeMaster) {
  return MeetingDesc{"123", mid, type};
}

// The fixed user bytes and number reappear in the expected descriptions as "u:0a0b,uqid:7".
MeetingParticipant participant(const std::string& hwid) {
  MeetingParticipant p;
  p.u = MeetingUserID({0x0A, 0x0B});
  p.uqid = 7;
  p.hwid = hwid;
  return p;
}

// NotifyingAdapter lets a test wait until workers have queued their calls.
class NotifyingAdapter : public VexoAppAdapter {
 public:
  using VexoAppAdapter::VexoAppAdapter;

  void addEvent(const std::shared_ptr<VexoAppEvent>& event) override {
    // Queue first, count second. Counted the other way round, a waiting test could pump before the
    // event was in the queue, and the worker would wait for a pump that had already passed.
    VexoAppAdapter::addEvent(event);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++added_;
    }
    cv_.notify_all();
  }

  // WaitForAdded blocks until `n` events have been added in all, or until a
  // guard against a hung test passes.
  bool WaitForAdded(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // added_ is a running total that pumping does not reduce, so a test's second read waits for 2.
    // The predicate also covers an event added before the wait began. The result is false after 10
    // seconds.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return added_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t added_ = 0;  // guarded by mutex_
};

class VexoAppAdapterTest : public ::testing::Test {
 protected:
  // Plays one main-thread turn of the adapter. It does not run the manager's task queue, which
  // tests drain separately with main_.RunQueue.
  void Pump() { adapter_.Pump(main_.ctx()); }

  // Declared first because app_ refers into it and adapter_ is built from both. Moving it down
  // would hand them an object that does not exist yet.
  TestMainThread main_;
  RecordingApp& app_ = main_.app();
  NotifyingAdapter adapter_{&app_, &app_, main_.manager()};
  const MeetingDesc m_ = meeting("m1");
  // A second meeting, used to show that a shutdown or a cleanup aimed at m_ leaves others alone.
  const MeetingDesc n_ = meeting("n1");
};

// Checks that call throws an InternalError with code 1 and the given reason, whose message starts
// with head and ends with tail. An empty tail matches any ending. Other exception types pass
// through and fail the test.
template <typename F>
void ExpectInternalError(F&& call, int reason, const std::string& head, const std::string& tail) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), reason);
    // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
    EXPECT_EQ(e.message().rfind(head, 0), 0u) << e.message();
    // An ASSERT, because a message shorter than tail would make the subtraction below wrap around
    // and substr throw.
    ASSERT_GE(e.message().size(), tail.size());
    EXPECT_EQ(e.message().substr(e.message().size() - tail.size()), tail) << e.message();
  }
}

// --- the queue and the pump ---------------------------------------------------------

TEST_F(VexoAppAdapterTest, PumpRunsOnlyOnTheMainThread) {
  Pump();  // empty: nothing to do
  EXPECT_TRUE(app_.Calls().empty());
  ExpectThreadRefusal([&] { adapter_.Pump(workerCtx()); }, "Pump", NeededThread::kMain);
  // Kind any is refused as well: the caller has to be known to be on the main thread.
  ExpectThreadRefusal([&] { adapter_.Pump(anyCtx()); }, "Pump", NeededThread::kMain);
}

// A pump on the wrong thread touches nothing: every event stays queued.
TEST_F(VexoAppAdapterTest, AWrongThreadPumpLeavesEveryEventQueued) {
  adapter_.OnMeetingLockChanged(workerCtx(), m_, true);
  adapter_.OnMeetingAborted(workerCtx(), m_, "ended");
  adapter_.MemoryStoreSet(workerCtx(), "k", {0x01});
  EXPECT_THROW(adapter_.Pump(workerCtx()), InternalError);
  EXPECT_EQ(adapter_.NumQueued(), 3u);
  EXPECT_TRUE(app_.Calls().empty());
  // The refused pump neither lost nor reordered anything, so a proper one delivers all three
  // events in the order they were queued.
  Pump();
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"OnMeetingLockChanged(m1,true)", "OnMeetingAborted(m1,ended)",
                                      "SetMemoryKV(k)"}));
  EXPECT_EQ(adapter_.NumQueued(), 0u);
}

// A failing event is reported under its description and the pump goes on;
// Pump itself does not fail, so the heartbeat still runs the task queue.
TEST_F(VexoAppAdapterTest, AFailingEventIsReportedAndTheRestOfTheBatchRuns) {
  // The host records a call before it runs this hook, so the refused call still appears in Calls
  // below.
  app_.OnCall([](const std::string& call) {
    if (call.rfind("OnMeetingLockChanged", 0) == 0) throw std::runtime_error("host refuses");
  });
  adapter_.OnKeyRotation(workerCtx(), m_, 3, 1000);
  adapter_.OnMeetingLockChanged(workerCtx(), m_, false);
  adapter_.OnParticipantRejected(workerCtx(), m_, participant("hw-9"));
  // This goes to the manager's queue and not to the adapter's, so it runs in RunQueue after the
  // pump has dealt with the failure.
  postLogTask(main_.manager(), workerCtx(), "queued task", LogLevel::kDebug);

  EXPECT_NO_THROW(Pump());
  main_.RunQueue();
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"OnKeyRotation(m1,3,1000)", "OnMeetingLockChanged(m1,false)",
                                      "OnParticipantRejected(m1,hw-9)"}));
  // The failed event is gone as well: it is reported once and not tried again.
  EXPECT_EQ(adapter_.NumQueued(), 0u);
  const auto errors = app_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 1);
  // The text is built from the event's description followed by the host's own message, so the
  // report tells which meeting and which call were affected.
  EXPECT_EQ(errors[0].message,
            "error during OnMeetingLockChangedEvent: mid:m1 typ: master: host refuses");
  EXPECT_EQ(app_.LinesAt(LogLevel::kDebug), (std::vector<std::string>{"queued task"}));
}

TEST_F(VexoAppAdapterTest, EventsKeepTheirOrderAndAMainThreadCallGoesAtOnce) {
  adapter_.OnMeetingLockChanged(workerCtx(), m_, true);
  adapter_.OnMeetingAborted(anyCtx(), m_, "a");
  // A main-thread call overtakes the two notices already queued. Order is kept among queued
  // events, not between queued and direct calls.
  adapter_.OnMeetingAborted(main_.ctx(), m_, "now");
  EXPECT_EQ(app_.Calls(), (std::vector<std::string>{"OnMeetingAborted(m1,now)"}));
  Pump();
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"OnMeetingAborted(m1,now)", "OnMeetingLockChanged(m1,true)",
                                      "OnMeetingAborted(m1,a)"}));
}

// The host may call back into the adapter while it is pumped: the lock is
// not held, and what it queues waits for the next pump.
TEST_F(VexoAppAdapterTest, EventsAddedWhilePumpRunsWaitForTheNextPump) {
  // Without this flag the hook would queue another event each time one is delivered, including the
  // second pump's.
  bool once = true;
  app_.OnCall([&](const std::string&) {
    if (!once) return;
    once = false;
    adapter_.OnMeetingAborted(workerCtx(), m_, "later");
    // The count is 1 and not 2 because the event being delivered has already left the queue.
    EXPECT_EQ(adapter_.NumQueued(), 1u);
  });
  adapter_.OnMeetingLockChanged(workerCtx(), m_, true);
  Pump();
  EXPECT_EQ(app_.Calls().size(), 1u);
  // The first pump returned without running what was added during it, so a host that keeps calling
  // back cannot hold the pump in a loop.
  EXPECT_EQ(adapter_.NumQueued(), 1u);
  Pump();
  EXPECT_EQ(app_.Calls().back(), "OnMeetingAborted(m1,later)");
}

TEST_F(VexoAppAdapterTest, ClearOPICsRemovesOnlyTheMeetingsParticipantInformationNotices) {
  // With nothing queued the call is harmless and reports zero removals.
  EXPECT_EQ(adapter_.ClearOPICs(main_.ctx(), m_), 0u);
  adapter_.OnParticipantInfoChanged(workerCtx(), m_, ParticipantInfo());
  adapter_.OnMeetingLockChanged(workerCtx(), m_, true);
  adapter_.OnParticipantInfoChanged(workerCtx(), n_, ParticipantInfo());
  adapter_.OnParticipantInfoChanged(workerCtx(), m_, ParticipantInfo());
  adapter_.OnKeyRotation(workerCtx(), m_, 2, 5);
  // Removal belongs to the main thread. The refused worker call leaves all five events in place,
  // as the count after it shows.
  ExpectThreadRefusal([&] { adapter_.ClearOPICs(workerCtx(), m_); }, "ClearOPICs",
                      NeededThread::kMain);
  EXPECT_EQ(adapter_.NumQueued(), 5u);
  // Returns how many were removed: of the five events, the two participant notices of m1 go. The
  // lock and key notices of m1 and the participant notice of n1 stay in order.
  EXPECT_EQ(adapter_.ClearOPICs(main_.ctx(), m_), 2u);
  Pump();
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"OnMeetingLockChanged(m1,true)",
                                      "OnParticipantInfoChanged(n1)", "OnKeyRotation(m1,2,5)"}));
}

TEST_F(VexoAppAdapterTest, OtherNoticesReachTheHostUnchanged) {
  // This form has no error text, so the host hears it through the longer callback with an empty
  // last argument.
  adapter_.OnInitUserPersistentAuth(workerCtx(), UserID("u1"), "hw", "token", "addr", true);
  // Made on the main thread, so u2 comes ahead of u1 in the recorded calls although it was issued
  // second.
  adapter_.OnInitUserPersistentAuthEx(main_.ctx(), UserID("u2"), "hw", "token", "addr", false,
                                      "error code: 3");
  adapter_.DeleteMeetingValue(workerCtx(), m_, "k");
  adapter_.DeleteMeetingValues(workerCtx(), m_, {"a", "b"});
  adapter_.MemoryStoreDelete(workerCtx(), "mk");
  Pump();
  // The recorder shows the token by its length: "token" has five characters.
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{
                "OnInitUserPersistentAuthEx(u2,hw,<token:5 bytes>,addr,false,error code: 3)",
                "OnInitUserPersistentAuthEx(u1,hw,<token:5 bytes>,addr,true,)",
                "DeleteMeetingValue(m1,k)", "DeleteMeetingValues(m1,a|b)", "DeleteMemoryKV(mk)"}));
}

// --- version bytes and answers ---------------------------------------------------------

TEST_F(VexoAppAdapterTest, WritesCarryTheVersionByteAndAnEmptyExpectedValueIsUnconditional) {
  struct Case {
    Bytes value;
    Bytes expected;
    std::string call;
  };
  // A value gets 01 in front even when it is empty, so an empty value is written as the single
  // byte 01. An empty expected value is left out altogether, because 01 in its place would make
  // the write conditional.
  const Case cases[] = {
      {{}, {}, "SetMeetingValue(m1,k,01)"},
      {{0xAA}, {}, "SetMeetingValue(m1,k,01aa)"},
      {{}, {0x05}, "SetMeetingValue(m1,k,01,0105)"},
      {{0xAA, 0xBB}, {0x01}, "SetMeetingValue(m1,k,01aabb,0101)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    adapter_.SetMeetingValue(main_.ctx(), m_, "k", c.value, c.expected);
    // The same write is made again through the queue, since both paths have to produce identical
    // bytes.
    adapter_.SetMeetingValue(workerCtx(), m_, "k", c.value, c.expected);
    Pump();
    const auto calls = app_.Calls();
    // Stops the test before the subtraction below can wrap around on a short list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], c.call) << "at once";
    EXPECT_EQ(calls[calls.size() - 1], c.call) << "queued";
  }
}

TEST_F(VexoAppAdapterTest, ReadsOnTheMainThreadStripTheVersionByte) {
  app_.PutMeetingValue("m1", "a", {0x01, 0xAA});
  // Answers come back in the order of the keys. Stored 01 AA is returned as AA, and a key the host
  // does not have gives an empty value instead of an error.
  EXPECT_EQ(adapter_.GetMeetingValues(main_.ctx(), m_, {"a", "missing"}),
            (std::vector<Bytes>{{0xAA}, {}}));
  EXPECT_EQ(adapter_.GetMeetingValue(main_.ctx(), m_, "a"), (Bytes{0xAA}));
  EXPECT_EQ(adapter_.GetMeetingValue(main_.ctx(), m_, "missing"), Bytes{});
  EXPECT_TRUE(adapter_.GetMeetingValues(main_.ctx(), m_, {}).empty());

  // An unknown leading byte makes the read throw, so bytes of another format do not reach the
  // caller as if they were a value.
  app_.PutMeetingValue("m1", "v2", {0x02, 0xAA});
  try {
    adapter_.GetMeetingValues(main_.ctx(), m_, {"v2"});
    FAIL() << "no exception";
  } catch (const ProtoMessageVersionException& e) {
    EXPECT_EQ(e.message(), "Received a message with an unknown version: 2");
  }

  // Makes the host return one value for the two keys asked for. Values are matched to keys by
  // position, so a short answer cannot be used and the whole read fails.
  app_.AnswerMeetingValues({{0x01}});
  ExpectInternalError(
      [&] {
        adapter_.GetMeetingValues(main_.ctx(), m_, {"a", "b"});
      },
      0, "GetMeetingValues size mismatch: 1 != 2", "1 != 2");
  EXPECT_EQ(adapter_.NumQueued(), 0u) << "the main thread never queues a read";
}

TEST_F(VexoAppAdapterTest, OtherReadsOnTheMainThreadCallTheHostAtOnce) {
  app_.SetRoles(6);
  const ParticipantRoles roles = adapter_.GetParticipantRoles(main_.ctx(), m_, participant("hw"));
  // The single number 6 has to come back as both host and cohost, so roles combine and are not a
  // choice of one.
  EXPECT_TRUE(roles.IsHost() && roles.IsCohost());

  app_.PutMemory("mk", {0x07});
  Bytes value;
  EXPECT_TRUE(adapter_.MemoryStoreGet(main_.ctx(), "mk", &value, std::nullopt));
  // Memory store values come back as stored. Unlike meeting values they carry no version byte.
  EXPECT_EQ(value, (Bytes{0x07}));
  EXPECT_FALSE(adapter_.MemoryStoreGet(main_.ctx(), "none", &value, m_));

  // Polling on the main thread reads once, says so, and returns what it has.
  EXPECT_EQ(adapter_.PollForMeetingValues(main_.ctx(), m_, {"absent"}, std::chrono::seconds(5)),
            (std::vector<Bytes>{{}}));
  EXPECT_EQ(adapter_.PollForMeetingValue(main_.ctx(), m_, "absent", std::chrono::seconds(5)),
            Bytes{});
  // With parentheses the vector holds the same line twice, once per call. The single-value poll
  // goes through the plural one, so its line has the plural name.
  EXPECT_EQ(app_.LinesAt(LogLevel::kDebug),
            (std::vector<std::string>(2,
                                      "PollForMeetingValues(): calling once instead of polling "
                                      "because we are on the main thread")));
}

// Reads wait for the main thread, which a context of kind any may be.
TEST_F(VexoAppAdapterTest, ReadsRefuseAContextOfKindAny) {
  // The 0x09 shows at the end that the refused read did not touch its output.
  Bytes value{0x09};
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // The single-value forms are refused under the plural names because they are built on the plural
  // methods.
  const Case cases[] = {
      {"MemoryStoreGet", [&] { adapter_.MemoryStoreGet(anyCtx(), "k", &value, std::nullopt); }},
      {"GetMeetingValues", [&] { adapter_.GetMeetingValues(anyCtx(), m_, {"k"}); }},
      {"GetMeetingValues", [&] { adapter_.GetMeetingValue(anyCtx(), m_, "k"); }},
      {"PollForMeetingValues",
       [&] { adapter_.PollForMeetingValues(anyCtx(), m_, {"k"}, std::chrono::seconds(1)); }},
      {"PollForMeetingValues",
       [&] { adapter_.PollForMeetingValue(anyCtx(), m_, "k", std::chrono::seconds(1)); }},
      {"GetParticipantRoles",
       [&] { adapter_.GetParticipantRoles(anyCtx(), m_, participant("hw")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The refusal asks for a worker because waiting would deadlock if the unknown thread turned
    // out to be the main one.
    ExpectThreadRefusal(c.call, c.name, NeededThread::kWorker);
  }
  // The refusal comes before anything is queued, so no event is left behind for a caller that has
  // already been turned away.
  EXPECT_EQ(adapter_.NumQueued(), 0u);
  EXPECT_TRUE(app_.Calls().empty());
  EXPECT_EQ(value, (Bytes{0x09}));
}

// --- meeting shutdown ----------------------------------------------------------------------

TEST_F(VexoAppAdapterTest, CallsForAShutDownMeetingAreRefusedByName) {
  adapter_.ShutdownMeeting(main_.ctx(), m_);
  const MeetingDesc same_id = meeting("m1", MeetingTypeGreenRoom);  // the type plays no part
  Bytes value;
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // Main-thread and worker calls are mixed, since the refusal does not depend on the thread.
  // Polling is refused under GetMeetingValues, the read it is built on.
  const Case refused[] = {
      {"OnKeyRotation", [&] { adapter_.OnKeyRotation(workerCtx(), same_id, 1, 1); }},
      {"OnParticipantInfoChanged",
       [&] { adapter_.OnParticipantInfoChanged(main_.ctx(), same_id, ParticipantInfo()); }},
      {"OnMeetingLockChanged", [&] { adapter_.OnMeetingLockChanged(workerCtx(), same_id, true); }},
      {"SetMeetingValue", [&] { adapter_.SetMeetingValue(workerCtx(), same_id, "k", {}, {}); }},
      {"DeleteMeetingValue", [&] { adapter_.DeleteMeetingValue(workerCtx(), same_id, "k"); }},
      {"DeleteMeetingValues", [&] { adapter_.DeleteMeetingValues(workerCtx(), same_id, {"k"}); }},
      {"GetMeetingValues", [&] { adapter_.GetMeetingValues(main_.ctx(), same_id, {"k"}); }},
      {"GetMeetingValues", [&] { adapter_.GetMeetingValue(workerCtx(), same_id, "k"); }},
      {"GetMeetingValues",
       [&] {
         adapter_.PollForMeetingValues(workerCtx(), same_id, {"k"}, std::chrono::seconds(1));
       }},
      {"GetParticipantRoles",
       [&] { adapter_.GetParticipantRoles(workerCtx(), same_id, participant("hw")); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // Does not end the test, so the remaining rows are still tried after a call that wrongly
      // succeeds.
      ADD_FAILURE() << "no exception";
    } catch (const VexoAppMeetingShutdownException& e) {
      // Every refusal for this cause carries reason 10. The method name in the message tells them
      // apart.
      EXPECT_EQ(e.reason(), 10);
      EXPECT_EQ(e.message(),
                std::string(c.name) + " aborted because the meeting has been shutdown");
    }
  }
  EXPECT_EQ(adapter_.NumQueued(), 0u);

  // Notices the host must hear of anyway still pass, and so does the
  // memory store, which is refused only when every meeting shuts down.
  adapter_.OnParticipantRejected(workerCtx(), same_id, participant("hw-r"));
  adapter_.OnMeetingAborted(workerCtx(), same_id, "gone");
  adapter_.OnInitUserPersistentAuthEx(workerCtx(), UserID("u"), "hw", "t", "a", true, "");
  adapter_.MemoryStoreSet(workerCtx(), "mk", {0x02});
  adapter_.MemoryStoreDelete(workerCtx(), "mk");
  // Names the meeting that was shut down and is still answered. False means that the deleted or
  // never stored key was not found.
  EXPECT_FALSE(adapter_.MemoryStoreGet(main_.ctx(), "mk", &value, m_));
  EXPECT_NO_THROW(adapter_.checkMeetingShutdown(n_, "OnKeyRotation"));
  Pump();
  // Five queued calls plus the direct memory store read make six.
  EXPECT_EQ(app_.Calls().size(), 6u);
}

TEST_F(VexoAppAdapterTest, ShutdownStopsTheReadsAndRotationsOfItsMeetingAndLogsEachDecision) {
  // Building the events by hand gives the test their futures, so a waiter's outcome can be checked
  // without starting a worker.
  auto read_m = std::make_shared<GetMeetingValuesEvent>(&app_, m_, std::vector<std::string>{"k"});
  auto read_n = std::make_shared<GetMeetingValuesEvent>(&app_, n_, std::vector<std::string>{"k"});
  auto future_m = read_m->Future();
  auto future_n = read_n->Future();
  adapter_.OnKeyRotation(workerCtx(), m_, 4, 9);
  adapter_.OnMeetingLockChanged(workerCtx(), m_, true);
  adapter_.addEvent(read_m);
  adapter_.addEvent(read_n);

  // Of the four events, the rotation and the read of m1 are stopped, while the lock notice of m1
  // and the read of n1 are kept.
  adapter_.ShutdownMeeting(main_.ctx(), m_);
  EXPECT_EQ(app_.LinesAt(LogLevel::kDebug),
            (std::vector<std::string>{
                "VexoAppAdapter::ShutdownMeeting: shutting down meeting: mid:m1 typ: master "
                "events: 4",
                "VexoAppAdapter::ShutdownMeeting: stopped task OnKeyRotationEvent: mid:m1 typ: "
                "master",
                "VexoAppAdapter::ShutdownMeeting: preserving task OnMeetingLockChangedEvent: "
                "mid:m1 typ: master",
                "VexoAppAdapter::ShutdownMeeting: stopped task GetMeetingValuesEvent: mid:m1 typ: "
                "master: 1 key(s)",
                "VexoAppAdapter::ShutdownMeeting: preserving task GetMeetingValuesEvent: mid:n1 "
                "typ: master: 1 key(s)"}));
  // No pump has run yet, so it is the shutdown itself that completes the future and frees the
  // waiter.
  ASSERT_EQ(future_m.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  try {
    future_m.get();
    FAIL() << "no exception";
  } catch (const VexoAppMeetingShutdownException& e) {
    EXPECT_EQ(e.message(), "GetMeetingValues aborted because the meeting has been shutdown");
  }
  EXPECT_EQ(adapter_.NumQueued(), 2u);
  Pump();
  // Stopped events never reach the host: there is no rotation and no read for m1 among the calls.
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"OnMeetingLockChanged(m1,true)", "GetMeetingValues(n1,k)"}));
  EXPECT_EQ(future_n.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // A second shutdown stops only what was queued for the meeting since.
  auto roles_m = std::make_shared<GetParticipantRolesEvent>(&app_, m_, participant("hw"));
  auto roles_future = roles_m->Future();
  adapter_.addEvent(roles_m);
  // Made with a worker context this time. Stopping the event takes effect at once, although the
  // log lines have to wait for the task queue.
  adapter_.ShutdownMeeting(workerCtx(), m_);
  EXPECT_EQ(adapter_.NumQueued(), 0u);
  EXPECT_THROW(roles_future.get(), VexoAppMeetingShutdownException);
  main_.RunQueue();  // the worker's decision lines travel through the task queue
  EXPECT_EQ(app_.LinesAt(LogLevel::kDebug).back(),
            "VexoAppAdapter::ShutdownMeeting: stopped task GetParticipantRolesEvent: mid:m1 typ: "
            "master: mp:[u:0a0b,uqid:7,opt:0,hwid:hw,un:]");
}

TEST_F(VexoAppAdapterTest, ShutdownOfEveryMeetingRefusesOnlyTheMemoryStoreRead) {
  // The two reads differ in their last argument: one belongs to m1, the other to no meeting.
  auto tied = std::make_shared<MemoryStoreGetEvent>(&app_, "a", m_);
  auto free = std::make_shared<MemoryStoreGetEvent>(&app_, "b", std::nullopt);
  auto tied_future = tied->Future();
  auto free_future = free->Future();
  adapter_.addEvent(tied);
  adapter_.addEvent(free);
  adapter_.OnKeyRotation(workerCtx(), n_, 1, 1);
  adapter_.OnMeetingLockChanged(workerCtx(), n_, true);

  adapter_.ShutdownMeeting(main_.ctx(), m_);
  EXPECT_EQ(adapter_.NumQueued(), 3u) << "a read of no particular meeting is not its meeting's";
  // Stops the read without a meeting and n1's rotation. The lock notice is kept, which leaves one
  // event.
  adapter_.Shutdown(main_.ctx());
  EXPECT_EQ(adapter_.NumQueued(), 1u);
  EXPECT_THROW(tied_future.get(), VexoAppMeetingShutdownException);
  try {
    free_future.get();
    FAIL() << "no exception";
  } catch (const VexoAppMeetingShutdownException& e) {
    EXPECT_EQ(e.message(), "MemoryStoreGet aborted because the meeting has been shutdown");
  }
  // The first shutdown wrote a heading and one line for each of its four events, indexes 0 to 4,
  // so the second heading is at index 5.
  EXPECT_EQ(app_.LinesAt(LogLevel::kDebug)[5],
            "VexoAppAdapter::ShutdownMeeting: shutting down meeting: all meetings events: 3");

  Bytes value;
  // The worker call has to throw at once as well. If it queued its read, it would wait here for a
  // pump that does not come.
  for (const auto& ctx : {main_.ctx(), workerCtx()}) {
    try {
      adapter_.MemoryStoreGet(ctx, "k", &value, std::nullopt);
      ADD_FAILURE() << "no exception";
    } catch (const VexoAppMeetingShutdownException& e) {
      EXPECT_EQ(e.message(), "MemoryStoreGet aborted because the meeting has been shutdown");
    }
  }
  // A meeting that was never shut down is still served, from workers too,
  // whatever it is called.
  EXPECT_NO_THROW(adapter_.checkMeetingShutdown(n_, "GetMeetingValues"));
  EXPECT_NO_THROW(adapter_.checkMeetingShutdown(MeetingDesc{"dummymeeting", "dummymeeting"}, "X"));
  adapter_.SetMeetingValue(workerCtx(), n_, "k", {0x03}, {});
  EXPECT_EQ(adapter_.GetMeetingValues(main_.ctx(), n_, {"k"}), (std::vector<Bytes>{{}}));
  Pump();
  // The read went directly from the main thread and so comes first, before the kept notice and the
  // write that waited for the pump.
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"GetMeetingValues(n1,k)", "OnMeetingLockChanged(n1,true)",
                                      "SetMeetingValue(n1,k,0103)"}));
}

// Neither "every meeting" nor "no particular meeting" is a descriptor: a host
// meeting named like the old stand-in is an ordinary meeting.
TEST_F(VexoAppAdapterTest, AHostMeetingNamedDummymeetingIsAnOrdinaryMeeting) {
  const MeetingDesc dummy{"dummymeeting", "dummymeeting", MeetingTypeGreenRoom};
  auto free = std::make_shared<MemoryStoreGetEvent>(&app_, "b", std::nullopt);
  auto free_future = free->Future();
  adapter_.addEvent(free);
  adapter_.OnKeyRotation(workerCtx(), n_, 1, 1);
  adapter_.OnKeyRotation(workerCtx(), dummy, 2, 2);

  adapter_.ShutdownMeeting(main_.ctx(), dummy);
  EXPECT_EQ(adapter_.NumQueued(), 2u) << "only its own rotation is stopped";
  // A zero wait only looks at the state: time-out means that the read without a meeting is still
  // pending.
  EXPECT_EQ(free_future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_THROW(adapter_.checkMeetingShutdown(dummy, "X"), VexoAppMeetingShutdownException);
  EXPECT_NO_THROW(adapter_.checkMeetingShutdown(n_, "X"));
  Bytes value;
  EXPECT_NO_THROW(adapter_.MemoryStoreGet(main_.ctx(), "b", &value, std::nullopt));
  Pump();
  // The read survived the shutdown and was really pumped. Its answer is false because the host
  // holds nothing under "b".
  EXPECT_EQ(free_future.get(), false);
}

TEST_F(VexoAppAdapterTest, AMeetingJoinedAgainUnderTheSameIdIsServedAgain) {
  auto old_read = std::make_shared<GetMeetingValuesEvent>(&app_, m_, std::vector<std::string>{"k"});
  auto old_future = old_read->Future();
  adapter_.addEvent(old_read);
  adapter_.OnMeetingLockChanged(workerCtx(), m_, true);
  adapter_.ShutdownMeeting(main_.ctx(), m_);
  EXPECT_THROW(adapter_.OnKeyRotation(workerCtx(), m_, 1, 1), VexoAppMeetingShutdownException);

  // Lifts the refusal for this meeting. Without this call the rotation on the next line would
  // throw like the one just above.
  adapter_.ReopenMeeting(m_);
  adapter_.OnKeyRotation(workerCtx(), m_, 1, 1);
  app_.PutMeetingValue("m1", "k", {0x01, 0x05});
  EXPECT_EQ(adapter_.GetMeetingValue(main_.ctx(), m_, "k"), (Bytes{0x05}));
  Pump();
  // The old meeting's stopped read stays stopped; its preserved notice still
  // reaches the host, as it would have without the new meeting.
  EXPECT_THROW(old_future.get(), VexoAppMeetingShutdownException);
  // The single read listed is the direct one made after reopening, so the stopped read was not
  // revived along with the meeting.
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"GetMeetingValues(m1,k)", "OnMeetingLockChanged(m1,true)",
                                      "OnKeyRotation(m1,1,1)"}));
  // Reopening is no lasting exemption: the meeting can be shut down again and is then refused as
  // before.
  adapter_.ShutdownMeeting(main_.ctx(), m_);
  EXPECT_THROW(adapter_.checkMeetingShutdown(m_, "X"), VexoAppMeetingShutdownException);
}

TEST(VexoAppEventTest, TheBaseEventHasNoCallAndNoName) {
  VexoAppEvent event;
  EXPECT_THROW(event.Pump(), std::runtime_error);
  try {
    event.GetType();
    // This handler has to come first, because the handler for std::runtime_error would otherwise
    // take an InternalError too and hide the wrong type.
    FAIL() << "no exception";
  } catch (const InternalError&) {
    FAIL() << "a plain runtime error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VexoAppEvent::GetType not implemented");
  }
  EXPECT_THROW(event.describe(), std::runtime_error);
  // Unlike the other defaults this one returns an answer instead of throwing, and the answer is
  // false even with the flag set.
  EXPECT_FALSE(event.ShutdownMeeting(MeetingDesc(), true));
}

TEST(VexoAppEventTest, DescriptionsNameTheEventAndItsArguments) {
  RecordingApp app;
  // Longer than the ids used elsewhere, so the shortening shows: "abcdefgh" is described as
  // "abcde", and the hardware id "hw-123456" as "hw-12".
  const MeetingDesc desc{"1", "abcdefgh", MeetingTypeBreakoutRoom};
  const MeetingParticipant p = participant("hw-123456");
  struct Case {
    std::shared_ptr<VexoAppEvent> event;
    std::string text;
  };
  // The authentication event's text names the user and the hardware id but not the token. These
  // descriptions end up in logs and error reports, so new arguments should be added to them with
  // care.
  const Case cases[] = {
      {std::make_shared<OnKeyRotationEvent>(&app, desc, 1, 2),
       "OnKeyRotationEvent: mid:abcde typ: boroom"},
      {std::make_shared<OnParticipantInfoChangedEvent>(&app, desc, ParticipantInfo()),
       "OnParticipantInfoChangedEvent: mid:abcde typ: boroom"},
      {std::make_shared<OnMeetingLockChangedEvent>(&app, desc, true),
       "OnMeetingLockChangedEvent: mid:abcde typ: boroom"},
      {std::make_shared<OnMeetingAbortedEvent>(&app, desc, "r"),
       "OnMeetingAbortedEvent: mid:abcde typ: boroom"},
      {std::make_shared<OnParticipantRejectedEvent>(&app, desc, p),
       "OnParticipantRejectedEvent: mid:abcde typ: boroom: "
       "mp:[u:0a0b,uqid:7,opt:0,hwid:hw-12,un:]"},
      {std::make_shared<OnInitUserPersistentAuthExEvent>(&app, UserID("u1"), "hw", "secret-token",
                                                         "addr", true, ""),
       "OnInitUserPersistentAuthExEvent: u1, hw"},
      {std::make_shared<MemoryStoreSetEvent>(&app, "key", Bytes{0x01}), "MemoryStoreSetEvent: key"},
      {std::make_shared<MemoryStoreDeleteEvent>(&app, "key"), "MemoryStoreDeleteEvent: key"},
      {std::make_shared<MemoryStoreGetEvent>(&app, "key", std::nullopt),
       "MemoryStoreGetEvent: key"},
      {std::make_shared<SetMeetingValueEvent>(&app, desc, "k", Bytes{0x01}, Bytes{}),
       "SetMeetingValueEvent: mid:abcde typ: boroom: k"},
      {std::make_shared<DeleteMeetingValueEvent>(&app, desc, "k"),
       "DeleteMeetingValueEvent: mid:abcde typ: boroom: k"},
      {std::make_shared<DeleteMeetingValuesEvent>(&app, desc, std::vector<std::string>{"a", "b"}),
       "DeleteMeetingValuesEvent: mid:abcde typ: boroom: 2 key(s)"},
      {std::make_shared<GetMeetingValuesEvent>(&app, desc, std::vector<std::string>{}),
       "GetMeetingValuesEvent: mid:abcde typ: boroom: 0 key(s)"},
      {std::make_shared<GetParticipantRolesEvent>(&app, desc, p),
       "GetParticipantRolesEvent: mid:abcde typ: boroom: mp:[u:0a0b,uqid:7,opt:0,hwid:hw-12,un:]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.event->describe(), c.text);
    // Ties GetType to describe: the type name followed by a colon has to open every description.
    EXPECT_EQ(c.text.rfind(c.event->GetType() + ": ", 0), 0u);
  }
}

// --- workers waiting for the main thread --------------------------------------------------

class VexoAppAdapterThreadsTest : public VexoAppAdapterTest {
 protected:
  // Every host call came on the test thread, which plays the main thread.
  void ExpectHostCalledOnTheMainThreadOnly() {
    // Passes trivially when no call was recorded, so a test using it should also check that the
    // host was called.
    for (const auto& id : app_.CallThreads()) EXPECT_EQ(id, std::this_thread::get_id());
  }

  template <typename F>
  auto onWorker(F&& f) {
    // launch::async forces a real thread. The returned future waits for that thread when it is
    // destroyed, so a test must release its worker by a pump, a shutdown or a time-out before
    // leaving, or it hangs.
    return std::async(std::launch::async, [f = std::forward<F>(f)] { return f(workerCtx()); });
  }
};

TEST_F(VexoAppAdapterThreadsTest, AWorkerReadWaitsForThePumpAndGetsTheValuesStripped) {
  app_.PutMeetingValue("m1", "a", {0x01, 0xAA});
  auto read = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetMeetingValues(ctx, m_, {"a", "b"});
  });
  // Pumping before the worker has queued its read would find nothing and leave the worker waiting.
  ASSERT_TRUE(adapter_.WaitForAdded(1));
  EXPECT_TRUE(app_.Calls().empty()) << "the worker never calls the host itself";
  Pump();
  // The version byte is removed on the worker's path too, and the missing "b" comes back empty
  // just as on the main thread.
  EXPECT_EQ(read.get(), (std::vector<Bytes>{{0xAA}, {}}));

  app_.SetRoles(1);
  auto roles = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetParticipantRoles(ctx, m_, participant("hw"));
  });
  // Waits for 2 because the total still includes the first read, which has already been pumped.
  ASSERT_TRUE(adapter_.WaitForAdded(2));
  Pump();
  EXPECT_TRUE(roles.get().IsAttendee());
  ExpectHostCalledOnTheMainThreadOnly();
}

TEST_F(VexoAppAdapterThreadsTest, TheHostsFailureReachesTheWaitingWorker) {
  // Two exception types are thrown so that the test can see each one arrive with its own type and
  // not converted.
  app_.OnCall([](const std::string& call) {
    if (call.rfind("GetMemoryKV", 0) == 0) throw std::runtime_error("memory store gone");
    if (call.rfind("GetMeetingValues", 0) == 0) throw InternalError(9, "values gone", 0);
  });
  Bytes value{0x07};
  auto memory = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.MemoryStoreGet(ctx, "k", &value, std::nullopt);
  });
  auto values = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetMeetingValues(ctx, m_, {"k"});
  });
  // The two workers may queue in either order, and nothing below depends on which came first.
  ASSERT_TRUE(adapter_.WaitForAdded(2));
  // Both host calls throw inside this pump. The exceptions travel through the events' futures, so
  // Pump returns normally.
  Pump();
  try {
    memory.get();
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    FAIL() << "the host's own failure, not a time-out: " << e.what();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "memory store gone");
  }
  EXPECT_EQ(value, (Bytes{0x07}));
  try {
    values.get();
    FAIL() << "no exception";
  } catch (const InternalError& e) {
    // Code 9 is what the host threw, so the exception was passed on without being wrapped in the
    // adapter's own.
    EXPECT_EQ(e.code(), 9);
  }
  EXPECT_TRUE(app_.Errors().empty()) << "a read's failure belongs to its caller";
}

TEST_F(VexoAppAdapterThreadsTest, AReadThatTimesOutLeavesItsCallerAloneWhenPumpedLater) {
  // Set before any worker starts, so that all three reads use the short limit.
  adapter_.SetReadTimeoutForTesting(std::chrono::milliseconds(20));
  app_.PutMemory("k", {0x0F, 0x0F});
  Bytes value{0x07};
  auto memory = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.MemoryStoreGet(ctx, "k", &value, m_);
  });
  auto roles = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetParticipantRoles(ctx, m_, participant("hw"));
  });
  auto values = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetMeetingValues(ctx, m_, {"k"});
  });
  // No pump runs here, so each get returns once its worker has queued the read and waited out the
  // 20 ms. That makes a WaitForAdded call unnecessary.
  ExpectInternalError([&] { memory.get(); }, 111, "MemoryStoreGet timed out", "");
  ExpectInternalError([&] { roles.get(); }, 111, "GetParticipantRole timed out", "");
  ExpectInternalError([&] { values.get(); }, 111, "GetMeetingValues timed out", "");

  // A time-out ends the wait but does not take the event out of the queue.
  EXPECT_EQ(adapter_.NumQueued(), 3u);
  Pump();
  EXPECT_EQ(app_.Calls().size(), 3u) << "each host call made once, its answer going nowhere";
  // The caller may be long gone when a late answer arrives, so the answer must not be written
  // through its pointer.
  EXPECT_EQ(value, (Bytes{0x07})) << "the host wrote into the event, not the caller";
  ExpectHostCalledOnTheMainThreadOnly();
}

// The scene of a meeting's shutdown with real waiters: the worker of the
// meeting's read wakes with the shutdown, the other meeting's waits on.
TEST_F(VexoAppAdapterThreadsTest, ShutdownWakesTheWaiterOfItsMeetingAtOnce) {
  app_.PutMeetingValue("n1", "k", {0x01, 0x0B});
  adapter_.OnKeyRotation(workerCtx(), m_, 4, 9);
  adapter_.OnMeetingLockChanged(workerCtx(), m_, true);
  auto read_m = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetMeetingValues(ctx, m_, {"k"});
  });
  // Waiting for the first read before starting the second fixes their order in the queue. The log
  // lines below are compared by index and depend on it.
  ASSERT_TRUE(adapter_.WaitForAdded(3));
  auto read_n = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetMeetingValues(ctx, n_, {"k"});
  });
  ASSERT_TRUE(adapter_.WaitForAdded(4));

  adapter_.ShutdownMeeting(main_.ctx(), m_);
  try {
    read_m.get();
    FAIL() << "no exception";
  } catch (const VexoAppMeetingShutdownException& e) {
    EXPECT_EQ(e.message(), "GetMeetingValues aborted because the meeting has been shutdown");
  }
  const auto lines = app_.LinesAt(LogLevel::kDebug);
  // One heading and one line for each of the four events. The ASSERT protects the indexing that
  // follows.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "VexoAppAdapter::ShutdownMeeting: shutting down meeting: mid:m1 typ: master events: 4");
  EXPECT_EQ(lines[1].rfind("VexoAppAdapter::ShutdownMeeting: stopped task OnKeyRotationEvent", 0),
            0u);
  EXPECT_EQ(lines[2].rfind("VexoAppAdapter::ShutdownMeeting: preserving task "
                           "OnMeetingLockChangedEvent",
                           0),
            0u);
  EXPECT_EQ(lines[3],
            "VexoAppAdapter::ShutdownMeeting: stopped task GetMeetingValuesEvent: mid:m1 typ: "
            "master: 1 key(s)");
  EXPECT_EQ(lines[4],
            "VexoAppAdapter::ShutdownMeeting: preserving task GetMeetingValuesEvent: mid:n1 typ: "
            "master: 1 key(s)");
  // The other meeting's worker is still blocked after the shutdown and needs the pump below to get
  // its value.
  EXPECT_EQ(read_n.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  Pump();
  EXPECT_EQ(read_n.get(), (std::vector<Bytes>{{0x0B}}));
  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"OnMeetingLockChanged(m1,true)", "GetMeetingValues(n1,k)"}));
}

TEST_F(VexoAppAdapterThreadsTest, AReadOfNoMeetingIsReleasedOnlyWhenEveryMeetingShutsDown) {
  Bytes value;
  auto memory = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.MemoryStoreGet(ctx, "k", &value, std::nullopt);
  });
  ASSERT_TRUE(adapter_.WaitForAdded(1));
  // Shutting down one meeting, whatever its name, does not release a read that belongs to none.
  adapter_.ShutdownMeeting(workerCtx(), MeetingDesc{"dummymeeting", "dummymeeting"});
  EXPECT_EQ(memory.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // A worker may shut everything down, and the waiter is released without any pump.
  adapter_.Shutdown(workerCtx());
  EXPECT_THROW(memory.get(), VexoAppMeetingShutdownException);
}

TEST_F(VexoAppAdapterThreadsTest, AMeetingLeftAndJoinedAgainServesItsNewWorkers) {
  auto old_read = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetMeetingValues(ctx, m_, {"k"});
  });
  ASSERT_TRUE(adapter_.WaitForAdded(1));
  adapter_.ShutdownMeeting(main_.ctx(), m_);
  // Waits until the old worker has left before the meeting is reopened, so its refusal cannot be
  // confused with the new read.
  EXPECT_THROW(old_read.get(), VexoAppMeetingShutdownException);

  adapter_.ReopenMeeting(m_);
  app_.PutMeetingValue("m1", "k", {0x01, 0x0C});
  auto new_read = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.GetMeetingValues(ctx, m_, {"k"});
  });
  ASSERT_TRUE(adapter_.WaitForAdded(2));
  Pump();
  EXPECT_EQ(new_read.get(), (std::vector<Bytes>{{0x0C}}));
  EXPECT_EQ(app_.Calls(), (std::vector<std::string>{"GetMeetingValues(m1,k)"}))
      << "the old meeting's read was never pumped";
}

TEST_F(VexoAppAdapterThreadsTest, PollingReadsFirstAndTimesOutOnlyAfterAPause) {
  // Time-out 0 with the value missing: one read, one pause, the time-out.
  auto poll = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.PollForMeetingValues(ctx, m_, {"k"}, std::chrono::nanoseconds(0));
  });
  ASSERT_TRUE(adapter_.WaitForAdded(1));
  // Taken before the pump, and so before the worker's pause can begin. The elapsed time checked
  // below therefore covers the whole pause of at least 50 ms.
  const auto pumped = std::chrono::steady_clock::now();
  Pump();
  ExpectInternalError([&] { poll.get(); }, 111, "polling for meeting values timed out", "");
  EXPECT_GE(std::chrono::steady_clock::now() - pumped, std::chrono::milliseconds(50));
  EXPECT_EQ(app_.Calls(), (std::vector<std::string>{"GetMeetingValues(m1,k)"}));
  // The time-out is noticed after the pause and before another read is queued.
  EXPECT_EQ(adapter_.NumQueued(), 0u);

  // No keys: one read, whatever the time-out.
  auto none = onWorker([&](const std::shared_ptr<Context>& ctx) {
    // Even a time-out that has already passed does not matter here, since with no keys there is no
    // value left to wait for.
    return adapter_.PollForMeetingValues(ctx, m_, {}, std::chrono::nanoseconds(-1));
  });
  ASSERT_TRUE(adapter_.WaitForAdded(2));
  Pump();
  EXPECT_TRUE(none.get().empty());

  // A value that appears between two reads ends the polling.
  auto found = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.PollForMeetingValue(ctx, m_, "k", std::chrono::seconds(30));
  });
  ASSERT_TRUE(adapter_.WaitForAdded(3));
  Pump();
  // Stored after the first read has been answered, so that read finds nothing and the poll has to
  // ask again.
  app_.PutMeetingValue("m1", "k", {0x01, 0x0D});
  // The total is now 4: one read from each of the two earlier polls and two from this one.
  ASSERT_TRUE(adapter_.WaitForAdded(4));
  Pump();
  EXPECT_EQ(found.get(), (Bytes{0x0D}));
  ExpectHostCalledOnTheMainThreadOnly();
}

TEST_F(VexoAppAdapterThreadsTest, APollEndsOnTheMonotonicClockWhateverTheWallClockDoes) {
  // Every pause moves both clocks 50 ms on; before each read the wall clock
  // is stepped back a minute. A deadline on the wall clock would never come.
  test::ManualClock clock;
  // A pause then moves the manual clock forward instead of taking real time, so one second of
  // polling passes quickly.
  clock.SetAutoAdvance(true);
  // Installed before the worker starts, so the poll works out its deadline on the manual clock.
  adapter_.SetPollClockForTesting(&clock);
  const int64_t started = clock.MonotonicTime();
  auto poll = onWorker([&](const std::shared_ptr<Context>& ctx) {
    return adapter_.PollForMeetingValues(ctx, m_, {"k"}, std::chrono::seconds(1));
  });
  // nextRead is whether the poll queued another read, false once it ended.
  auto nextRead = [&] {
    // Bounds the wait to 10000 tries of about 1 ms, so a poll that hangs fails the test instead of
    // blocking it.
    for (int tries = 0; tries < 10000; ++tries) {
      if (adapter_.NumQueued() > 0) return true;
      // Serves both as the pause between tries and as the check that the poll has ended by itself.
      if (poll.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return false;
    }
    return false;
  };
  uint64_t reads = 0;
  // The limit of 100 reads stops the loop if the poll does not end. The expected number is well
  // below it.
  while (reads < 100 && nextRead()) {
    // The clock counts nanoseconds, so this is 60 seconds back before each read, against 50 ms
    // forward in each pause.
    clock.SetUTCnow(clock.UTCnow() - 60'000'000'000);
    Pump();
    ++reads;
  }
  // A poll still running is ended by its meeting's shutdown.
  adapter_.ShutdownMeeting(main_.ctx(), m_);
  ExpectInternalError([&] { poll.get(); }, 111, "polling for meeting values timed out", "");
  // The reads fall at 0, 50, 100 and so on up to 950 ms. The pause after the twentieth brings the
  // clock to 1000 ms, where the limit is reached.
  EXPECT_EQ(reads, 20u) << "one read per 50 ms pause of the 1 s";
  EXPECT_EQ(clock.MonotonicTime() - started, 1'000'000'000);
}

}  // namespace
}  // namespace halcyx
