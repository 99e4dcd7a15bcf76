/*
 * Checks how the telemetry reporter runs its thread and delivers queued events. One fixture
 * compares the process's thread count around start, stop and context shutdown. The other queues
 * events, lets the reporter post them to a fake key server and reads back what arrived. Thread
 * counts are read against a baseline taken inside each test, and the event tests hold a manual
 * clock still so that the drain deadline passes only where a test wants it to.
 */
#include "keyserver/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/manager.h"
#include "foundation/errors.h"
#include "keyserver/key_server_world.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/recorders.h"
#include "support/foundation/thread_count.h"

namespace halcyx {
namespace {

// A pool's Start makes its threads before it returns and its Stop joins
// them: the process's thread count shows both.
using test::ThreadCount;

// settledThreadCount is ThreadCount once it reads `expected`, or what it
// reads after a second: a joined thread's entry may stay listed for a
// moment after the join has returned.
size_t settledThreadCount(size_t expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t count = ThreadCount();
  // The loop leaves early on a match. Otherwise the last reading is returned as it is, so a
  // failing comparison shows the real count instead of a bare timeout.
  while (count != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    count = ThreadCount();
  }
  return count;
}

// Holds a bare context with a recording app and a capturing log but no key server, so these tests
// look at the thread alone and queue no events.
class TelemetryThreadsTest : public ::testing::Test {
 protected:
  TelemetryThreadsTest() : manager_(&app_, &app_) {
    // A sanitizer runtime starts a helper thread of its own with the first
    // thread the process makes; make that happen before anything is counted.
    std::thread([] {}).join();
    // The context gets plain pointers to the manager and the log. Both are members declared before
    // it, so they are destroyed after it; keep that order when adding members.
    gctx_.setManager(&manager_);
    gctx_.SetLog(&log_);
  }

  std::shared_ptr<Context> ctx() const {
    return Context::NewMainThreadContext(Context::SourceApplication::kDefault);
  }

  test::RecordingApp app_;
  Manager manager_;
  test::CapturingLogger log_;
  GlobalContext gctx_;
};

TEST_F(TelemetryThreadsTest, StartRunsOneNamedThreadThatStopEnds) {
  const size_t before = ThreadCount();
  Telemetry telemetry(&gctx_);
  // The first Stop comes before any Start and must leave the count alone; the last one below
  // repeats a Stop that has already ended the thread.
  telemetry.Stop(ctx());  // not started: nothing to stop
  ASSERT_EQ(ThreadCount(), before);
  telemetry.Start(ctx());
  EXPECT_EQ(ThreadCount(), before + 1);
  telemetry.Stop(ctx());
  EXPECT_EQ(settledThreadCount(before), before) << "Stop returns after the thread ended";
  EXPECT_NO_THROW(telemetry.Stop(ctx()));
}

TEST_F(TelemetryThreadsTest, TheContextStartsAndStopsItsTelemetry) {
  const size_t before = ThreadCount();
  gctx_.setTelemetry(ctx(), std::make_unique<Telemetry>(&gctx_));
  // No Start is called here: handing the reporter to the context is what adds the thread.
  EXPECT_EQ(ThreadCount(), before + 1);
  // This extra reference keeps the reporter alive after Shutdown lets go of it, so the later Stop
  // reaches an object that is already stopped but still valid.
  std::shared_ptr<ITelemetry> held = gctx_.GetTelemetry();
  gctx_.Shutdown(ctx());
  EXPECT_EQ(settledThreadCount(before), before);
  EXPECT_FALSE(gctx_.HasTelemetry());
  EXPECT_NO_THROW(held->Stop(ctx()));
  EXPECT_TRUE(log_.lines.empty());
}

// Without a log sink the reporter is still made; its lines are dropped.
TEST_F(TelemetryThreadsTest, ALogSinkIsNotNeeded) {
  const size_t before = ThreadCount();
  gctx_.SetLog(nullptr);
  Telemetry telemetry(&gctx_);
  telemetry.Start(ctx());
  telemetry.Stop(ctx());
  EXPECT_EQ(settledThreadCount(before), before);
}

// --- events at the key server -------------------------------------------------------

namespace ks = halcyxd::v1;
using test::FakeKeyServer;
using test::KeyServerWorld;

MeetingUserID Mu(std::vector<uint8_t> bytes) { return MeetingUserID(std::move(bytes)); }

// Adds a key server world to the fixture. The reporter is built but not started, so each test
// chooses whether events are queued before or after Start.
class TelemetryEventsThreadsTest : public ::testing::Test {
 protected:
  TelemetryEventsThreadsTest() : manager_(&app_, &app_) {
    // The drain waits for what is queued; only the silent-server test lets
    // the clock run out.
    world_.clock.SetAutoAdvance(false);
    world_.gctx.setManager(&manager_);
    telemetry_ = std::make_unique<Telemetry>(&world_.gctx);
  }
  // Ends the thread even when an assertion leaves the test early. After a test that has already
  // stopped the reporter this is a repeated Stop, which must do nothing.
  ~TelemetryEventsThreadsTest() override { telemetry_->Stop(ctx()); }

  static std::shared_ptr<Context> ctx() {
    return Context::NewMainThreadContext(Context::SourceApplication::kDefault);
  }

  test::RecordingApp app_;
  Manager manager_;
  KeyServerWorld world_;
  // Declared last and so destroyed first, while the world whose context it points to still exists.
  std::unique_ptr<Telemetry> telemetry_;
};

TEST_F(TelemetryEventsThreadsTest, EveryEventReachesTheServerInOrderAsLaidOut) {
  Telemetry& t = *telemetry_;
  const MeetingUserID own = Mu({0x0a});
  const MeetingUserID other = Mu({0x0b, 0x0c});
  // Queued before Start: they wait for the thread.
  t.QueueHeartbeatFailure(ctx(), own, "m-1", {4, 7});
  // The empty first ID is the new leader; the checks below expect it to be sent as a present but
  // empty field.
  t.QueueLeaderChange(ctx(), MeetingUserID(), own, "m-1");
  t.QueueLockMeeting(ctx(), own, "m-1", false);
  t.QueueRejectParticipant(ctx(), own, other, "m-1");
  t.QueueUnexpectedError(ctx(), MeetingUserID(), UserID(), MeetingUserID(), "",
                         ks::UE_UPDATESERVERKEYS,
                         std::make_exception_ptr(InternalError(1003, "secret detail", 0)));
  t.QueueUnexpectedError(ctx(), own, UserID("user-2"), other, "m-1", ks::UE_BBMSG_MISC,
                         std::make_exception_ptr(std::runtime_error("x")));
  t.QueueGuestRetrySuccess(ctx(), UserID(test::kUid));
  EXPECT_TRUE(world_.server.Events().empty());
  t.Start(ctx());
  // Seven events were queued, one per Queue call above, and the indexes 0 to 6 below rely on them
  // arriving in that order.
  ASSERT_TRUE(world_.server.WaitForEvents(7));
  const auto e = world_.server.Events();

  for (const auto& event : e) {
    EXPECT_EQ(event.semver().major(), 1u);
    EXPECT_EQ(event.semver().minor(), 17u);
    EXPECT_TRUE(event.semver().has_patch());
    EXPECT_EQ(event.access_token().value(), test::kAccessToken);
  }
  const auto& hb = e[0].heartbeat_failure();
  ASSERT_TRUE(e[0].has_heartbeat_failure());
  EXPECT_EQ(std::vector<uint32_t>(hb.reasons().begin(), hb.reasons().end()),
            (std::vector<uint32_t>{4, 7}));
  EXPECT_EQ(hb.meeting_uuid().value(), "m-1");
  EXPECT_EQ(hb.meeting_userid().value(), "\x0a");
  // The caller passed no user ID for this event, so the reporter has to supply it itself.
  EXPECT_EQ(hb.uid().value(), test::kUid);

  ASSERT_TRUE(e[1].has_leader_change());
  EXPECT_TRUE(e[1].leader_change().has_new_leader_userid());
  EXPECT_EQ(e[1].leader_change().new_leader_userid().value(), "");
  // The leader change identifies its poster by meeting user ID only, unlike the heartbeat event
  // above, which carries the uid too.
  EXPECT_FALSE(e[1].leader_change().has_poster_uid());
  EXPECT_EQ(e[1].leader_change().poster_meeting_userid().value(), "\x0a");

  ASSERT_TRUE(e[2].has_lock_meeting());
  // Presence is checked apart from the value: an unlock must send an explicit false, not leave the
  // field out.
  EXPECT_TRUE(e[2].lock_meeting().has_lock());
  EXPECT_FALSE(e[2].lock_meeting().lock());
  EXPECT_EQ(e[2].lock_meeting().uid().value(), test::kUid);

  ASSERT_TRUE(e[3].has_reject_participant());
  EXPECT_EQ(e[3].reject_participant().meeting_userid().value(), "\x0a");
  EXPECT_EQ(e[3].reject_participant().reject_meeting_uuid().value(), "\x0b\x0c");

  const auto& internal = e[4].unexpected_error_event();
  EXPECT_EQ(internal.poster_uid().value(), test::kUid);
  // The IDs and the meeting were passed empty, yet each field must still be present in the
  // message.
  EXPECT_TRUE(internal.has_poster_meeting_userid() && internal.has_associated_uid() &&
              internal.has_associated_meeting_userid() && internal.has_meeting_uuid());
  EXPECT_EQ(internal.typ(), ks::UE_UPDATESERVERKEYS);
  EXPECT_EQ(internal.exception().typ(), ks::EX_INTERNAL);
  EXPECT_TRUE(internal.exception().has_code() && internal.exception().has_reason());
  EXPECT_EQ(internal.exception().code(), 1003);
  EXPECT_EQ(internal.exception().reason(), 0);

  const auto& misc = e[5].unexpected_error_event();
  EXPECT_EQ(misc.associated_uid().value(), "user-2");
  EXPECT_EQ(misc.associated_meeting_userid().value(), "\x0b\x0c");
  EXPECT_EQ(misc.exception().typ(), ks::EX_MISC);
  // A plain runtime_error has no code or reason to report, so those fields stay absent instead of
  // being sent as zero.
  EXPECT_FALSE(misc.exception().has_code() || misc.exception().has_reason());

  EXPECT_EQ(e[6].guest_retry_success().uid().value(), test::kUid);
  EXPECT_EQ(world_.LeakFindings(), 0u);
}

TEST_F(TelemetryEventsThreadsTest, AFailedPostDoesNotStopTheNext) {
  // One scripted step covers the first post only, so the second gets the server's normal answer.
  world_.server.Script("event", {FakeKeyServer::Step::Error(401, 15, "expired")});
  telemetry_->Start(ctx());
  telemetry_->QueueLockMeeting(ctx(), Mu({1}), "m-1", true);
  telemetry_->QueueLockMeeting(ctx(), Mu({2}), "m-1", true);
  ASSERT_TRUE(world_.server.WaitForEvents(1));
  telemetry_->Stop(ctx());
  const auto e = world_.server.Events();
  ASSERT_EQ(e.size(), 1u);
  // The surviving event is the second one, with ID byte 2. Two requests but one recorded event
  // show that the failed post was not retried.
  EXPECT_EQ(e[0].lock_meeting().meeting_userid().value(), "\x02");
  EXPECT_EQ(world_.server.RequestsTo("event").size(), 2u);
}

// Stop still posts what was queued: its posts do not run with the pool's
// context, which the pool's stop cancels.
TEST_F(TelemetryEventsThreadsTest, StopPostsWhatIsQueuedAndLaterEventsAreDropped) {
  telemetry_->Start(ctx());
  for (uint8_t i = 0; i < 3; ++i) telemetry_->QueueLockMeeting(ctx(), Mu({i}), "m-1", true);
  telemetry_->Stop(ctx());
  EXPECT_EQ(world_.server.Events().size(), 3u);

  EXPECT_NO_THROW(telemetry_->QueueLockMeeting(ctx(), Mu({9}), "m-1", true));
  EXPECT_NO_THROW(telemetry_->Stop(ctx()));
  // Starting again after Stop must not revive the reporter: the totals below stay at the three
  // events posted by the first Stop.
  telemetry_->Start(ctx());  // never again
  telemetry_->QueueLockMeeting(ctx(), Mu({9}), "m-1", true);
  EXPECT_EQ(world_.server.Events().size(), 3u);
  EXPECT_EQ(world_.server.RequestsTo("event").size(), 3u);
}

TEST_F(TelemetryEventsThreadsTest, WithoutAClientEventsAreLostQuietly) {
  world_.gctx.setHXClient(nullptr);
  telemetry_->Start(ctx());
  EXPECT_NO_THROW(telemetry_->QueueGuestRetrySuccess(ctx(), UserID(test::kUid)));
  telemetry_->Stop(ctx());
  EXPECT_TRUE(world_.server.Requests().empty());
  EXPECT_TRUE(app_.Calls().empty()) << "nothing reaches the host";
}

// Against a server that never answers, Stop gives up at the drain deadline:
// the post in flight is cancelled and the rest dropped with one line.
TEST_F(TelemetryEventsThreadsTest, TheDrainDeadlineEndsStopAgainstASilentServer) {
  world_.server.Script("event", {FakeKeyServer::Step::Drop()});
  telemetry_->Start(ctx());
  for (uint8_t i = 0; i < 3; ++i) telemetry_->QueueLockMeeting(ctx(), Mu({i}), "m-1", true);
  // The first post has to be in flight before the clock may run; otherwise the deadline could pass
  // with nothing to cancel.
  ASSERT_TRUE(world_.server.WaitForRequests(1));
  world_.clock.SetAutoAdvance(true);
  telemetry_->Stop(ctx());
  EXPECT_TRUE(world_.server.Events().empty());
  EXPECT_EQ(world_.server.RequestsTo("event").size(), 1u);
  EXPECT_TRUE(world_.web.WaitForCancels(1)) << "the post in flight was withdrawn";
  const auto waits = world_.clock.TimedWaits();
  ASSERT_FALSE(waits.empty());
  // The last timed wait is the drain's, two seconds in nanoseconds. The manual clock skips over
  // it, so the test does not really wait that long.
  EXPECT_EQ(waits.back(), SecondsToNanos(2));
  int dropped_lines = 0;
  for (const auto& line : world_.log.Lines()) {
    // The count is 3 although one request was sent: the cancelled post is counted together with
    // the two that never left the queue.
    if (line.find("dropped 3 telemetry events") != std::string::npos) ++dropped_lines;
  }
  EXPECT_EQ(dropped_lines, 1);
}

}  // namespace
}  // namespace halcyx
