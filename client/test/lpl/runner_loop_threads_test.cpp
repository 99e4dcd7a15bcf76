// The participant list runner's worker loop on a manual clock: the timed
// cycle and the give-up rule of a follower whose leader falls silent, wall
// and monotonic time stepped apart, catching up after a stall, leader
// changes the runner refuses, the bootstrap status and shutdown.
//
// The runner's key-pack store is never asked (the records carry their pack
// hashes) and its setter refuses every write, so every broadcast fails at
// its writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/global_context.h"
#include "core/meeting_finder.h"
#include "core/meeting_value_setter_interface.h"
#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "keys/device_key.h"
#include "lpl/heartbeat_listener.h"
#include "lpl/runner.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/lpl/chain_writer.h"
#include "support/lpl/runner_access.h"
#include "test_records.h"

namespace halcyx {
namespace lpl {
namespace {

using halcyx::test::ManualClock;
using test::Record;

constexpr int64_t kSecond = 1'000'000'000;
// Monotonic time starts late enough that "100 s since 0" would already
// hold: the give-up rule must not lean on the clock's origin.
constexpr int64_t kMonotonicStart = 500 * kSecond;
constexpr int64_t kWallStart = 1'700'000'000 * kSecond;
constexpr auto kRealGuard = std::chrono::seconds(10);
// The runner's worker, whose waits these tests follow; the sender's thread
// waits on the same clock.
constexpr char kWorker[] = "lpl_worker";

std::shared_ptr<Context> Worker() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// Failure is one OnHeartbeatFailure call with the monotonic time it came.
struct Failure {
  std::string message;
  std::vector<HeartbeatFailureServerReason> reasons;
  int64_t monotonic_ns = 0;
};

// RecordingListener records what the runner tells its meeting.
class RecordingListener : public IHeartbeatListener {
 public:
  explicit RecordingListener(IClock* clock) : clock_(clock) {}
  void OnHeartbeatFailure(const std::shared_ptr<Context>& /*ctx*/, const std::string& message,
                          const std::vector<HeartbeatFailureServerReason>& reasons) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(Failure{message, reasons, clock_->MonotonicTime()});
    if (on_failure_) on_failure_();
    changed_.notify_all();
  }
  // WaitFailures waits until `n` failures have been reported in all.
  bool WaitFailures(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kRealGuard, [&] { return failures_.size() >= n; });
  }
  void OnParticipantRejected(const std::shared_ptr<Context>& /*ctx*/,
                             const MeetingParticipant& participant) override {
    std::lock_guard<std::mutex> lock(mutex_);
    rejected_.push_back(participant);
  }
  std::vector<Failure> Failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  std::vector<MeetingParticipant> Rejected() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rejected_;
  }
  // OnFailure runs `fn` on the worker inside OnHeartbeatFailure.
  void OnFailure(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_failure_ = std::move(fn);
  }

 private:
  IClock* const clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Failure> failures_;             // guarded by mutex_
  std::vector<MeetingParticipant> rejected_;  // guarded by mutex_
  std::function<void()> on_failure_;          // guarded by mutex_
};

// RefusingSetter refuses every acknowledged write with an error other than
// a missing acknowledgement, so that a broadcast fails at its writes and
// the loop waits for its next tick rather than trying again at once.
class RefusingSetter : public IMeetingValueSetter {
 public:
  void SetMeetingValue(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                       const std::vector<uint8_t>&) override {
    throw InternalError(1, "write refused", error_reason::kNone);
  }
  void SetMeetingValue(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                       const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                       std::chrono::seconds) override {
    throw InternalError(1, "write refused", error_reason::kNone);
  }
  bool SetMeetingValues(const std::shared_ptr<Context>&, const MeetingDesc&,
                        const std::vector<OutboundMeetingValue>&) override {
    throw InternalError(1, "write refused", error_reason::kNone);
  }
  void SetMeetingValueAsync(const std::shared_ptr<Context>&, const MeetingDesc&,
                            const std::string&, const std::vector<uint8_t>&,
                            const std::vector<uint8_t>&) override {}
  void SetMeetingValueAsync(const std::shared_ptr<Context>&, const MeetingDesc&,
                            const std::string&, const std::vector<uint8_t>&) override {}
  void SetMeetingValuesAsync(const std::shared_ptr<Context>&, const MeetingDesc&,
                             const std::vector<OutboundMeetingValue>&) override {}
  void OnMeetingValueChanged(const std::shared_ptr<Context>&, const MeetingDesc&,
                             const std::string&, const std::vector<uint8_t>&) override {}
  void Shutdown() override {}
};

// AcceptingSetter takes every acknowledged write at once and records its
// key.
class AcceptingSetter : public RefusingSetter {
 public:
  void SetMeetingValue(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string& key,
                       const std::vector<uint8_t>&) override {
    record(key);
  }
  void SetMeetingValue(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string& key,
                       const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                       std::chrono::seconds) override {
    record(key);
  }
  std::vector<std::string> Keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }

 private:
  void record(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    keys_.push_back(key);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> keys_;  // guarded by mutex_
};

// MasterFinder answers the keyed participants of one master meeting, or
// that none is joined.
class MasterFinder : public IMeetingFinder {
 public:
  std::shared_ptr<Meeting> GetMeeting(const MeetingDesc&) override { throw notJoined(); }
  std::shared_ptr<Meeting> GetMeeting(const std::string&, const MeetingType&) override {
    throw notJoined();
  }
  std::vector<ParticipantInfoUser> GetKeyedParticipants(const std::string& id,
                                                        const MeetingType& type) override {
    if (!joined || id != number || type != MeetingTypeMaster) throw notJoined();
    return keyed;
  }
  std::string number;
  bool joined = true;
  std::vector<ParticipantInfoUser> keyed;

 private:
  static ClientException notJoined() {
    return ClientException(1002, "meeting not found", error_reason::kNone);
  }
};

// ObservedRunner counts the worker's cycles through the hook the loop calls
// at the end of each. The hook is first called once the test gave the
// worker something to do, after this object is complete.
class ObservedRunner : public Runner {
 public:
  using Runner::Runner;
  ~ObservedRunner() override { Shutdown(Worker()); }

  void fulfillStatePromiseForTests() override {
    std::lock_guard<std::mutex> lock(cycles_mutex_);
    ++cycles_;
    changed_.notify_all();
  }
  // WaitCycles waits until `n` cycles have ended in all.
  bool WaitCycles(int n) {
    std::unique_lock<std::mutex> lock(cycles_mutex_);
    return changed_.wait_for(lock, kRealGuard, [&] { return cycles_ >= n; });
  }
  int Cycles() {
    std::lock_guard<std::mutex> lock(cycles_mutex_);
    return cycles_;
  }
  // signHeartbeat counts the broadcasts that got as far as signing; with
  // FailWrites each of them fails as an unacknowledged write does.
  tarnik::signing::DetachedSig signHeartbeat(
      const client::LPLHeartbeatSigMaterial& material) const override {
    ++signs_;
    if (fail_writes_) throw SetMeetingValueException();
    return Runner::signHeartbeat(material);
  }
  void FailWrites() { fail_writes_ = true; }
  int Signs() const { return signs_; }
  // Stall keeps the worker from waking for work (timed cycles still run).
  bool isWorkerLoopStalled() override { return stalled_; }
  void Stall(bool stalled) { stalled_ = stalled; }

 private:
  std::mutex cycles_mutex_;
  std::condition_variable changed_;
  int cycles_ = 0;  // guarded by cycles_mutex_
  mutable std::atomic<int> signs_{0};
  std::atomic<bool> fail_writes_{false};
  std::atomic<bool> stalled_{false};
};

class RunnerLoopThreadsTest : public ::testing::Test {
 protected:
  RunnerLoopThreadsTest() : clock_(kWallStart, kMonotonicStart), listener_(&clock_) {
    gctx_.setClock(&clock_);
    gctx_.setUID(UserID("uid-me"));
    gctx_.setDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
    meeting_.meeting_number = "123456789";
    meeting_.mid = "meeting-1";
    packs_ = std::make_unique<ParticipantKeyPacks>(&gctx_, meeting_);
    // With its pack hash the own record goes on the wire without the store,
    // which these tests leave out.
    me_ = Record("uid-me", 1, 11);
    me_ = ParticipantInfoUser(me_.get_uid(), me_.get_participant(), std::string(32, '\x11'), "",
                              false, HXDeviceID(), ParticipantInfoUserIdentity());
    leader_ = Record("uid-leader", 2, 22);
    LeaderInfo other;
    other.record = leader_;
    writer_ = std::make_unique<test::HeartbeatWriter>(meeting_, other,
                                                      tarnik::signing::generate_keypair());
    runner_ = std::make_unique<ObservedRunner>(nullptr, &gctx_, packs_.get(), &setter_, &listener_,
                                               nullptr, nullptr, me_.get_participant(), meeting_);
  }
  ~RunnerLoopThreadsTest() override { runner_.reset(); }

  // Idle waits until the worker waits for its next tick.
  void Idle() { ASSERT_TRUE(clock_.WaitForWaiterOn(kWorker, kRealGuard)); }
  // Tick moves both clocks on by 2 s and waits until the worker waits
  // again, or has told the listener it gave up (its thread then ends).
  void Tick() {
    Idle();
    const size_t reported = listener_.Failures().size();
    clock_.Advance(2 * kSecond);
    const auto guard = std::chrono::steady_clock::now() + kRealGuard;
    while (!clock_.WaitForWaiterOn(kWorker, std::chrono::milliseconds(20))) {
      if (listener_.Failures().size() != reported) return;
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the worker neither waits nor ended";
    }
  }
  int64_t Elapsed() const { return clock_.MonotonicTime() - kMonotonicStart; }

  // Other is the leader that signs the heartbeats delivered.
  LeaderInfo Other() const { return writer_->leader(); }
  LeaderInfo Me(const tarnik::signing::PublicKey& key) const {
    LeaderInfo info;
    info.record = me_;
    info.signing_key = key;
    return info;
  }
  // Lead applies a leader change and waits for its cycle.
  void Lead(const LeaderInfo& leader, const LeaderInfo& previous = LeaderInfo()) {
    const int before = runner_->Cycles();
    runner_->OnLeaderChange(Worker(), {leader, previous});
    ASSERT_TRUE(runner_->WaitCycles(before + 1));
    Idle();
  }
  void Deliver(uint32_t t) {
    client::LPLHeartbeat heartbeat;
    heartbeat.mutable_data()->set_t(t);
    const int before = runner_->Cycles();
    runner_->OnLPLHeartbeat(Worker(), writer_->Sign(heartbeat));
    ASSERT_TRUE(runner_->WaitCycles(before + 1));
    Idle();
  }
  std::string Status() {
    AsyncValueReader<Empty>& status = runner_->GetBootstrapStatus();
    if (!status.IsResolved()) return "pending";
    try {
      status.waitForResolveAndGetWithTimeout(Worker(), 0);
      return "resolved";
    } catch (const InternalError& e) {
      return std::to_string(e.code()) + "/" + std::to_string(e.reason()) + " " + e.message();
    }
  }
  std::string MissedText() const {
    return HeartbeatException(20, "missed heartbeat, leader: " + leader_.get_participant().printf())
        .what();
  }

  // WithHost gives the user a host that stores no meeting value; the test
  // thread is its main thread and pumps the calls the worker queues.
  void WithHost() {
    main_ = std::make_unique<halcyx::test::TestMainThread>();
    va_ = std::make_unique<VexoAppAdapter>(&main_->app(), &main_->app(), main_->manager());
    gctx_.setVa(va_.get());
  }
  size_t HeartbeatReads() {
    size_t n = 0;
    for (const auto& call : main_->app().Calls()) n += call.find("GetMeetingValues") == 0;
    return n;
  }
  // PumpUntilCycles runs the host calls the worker queues until it has made
  // `n` cycles, moving the manual clock on by 100 ms whenever the worker
  // waits short of them; `diagnostics` is shown if that takes too long.
  void PumpUntilCycles(int n, const std::function<std::string()>& diagnostics = nullptr) {
    const auto guard = std::chrono::steady_clock::now() + kRealGuard;
    while (runner_->Cycles() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard)
          << (diagnostics ? diagnostics() : std::string());
      va_->Pump(main_->ctx());
      if (clock_.WaitForWaiterOn(kWorker, std::chrono::milliseconds(20)) && runner_->Cycles() < n) {
        clock_.AdvanceMs(100);
      }
    }
  }

  ManualClock clock_;
  RefusingSetter setter_;
  GlobalContext gctx_;
  RecordingListener listener_;
  std::unique_ptr<halcyx::test::TestMainThread> main_;
  std::unique_ptr<VexoAppAdapter> va_;
  MeetingDesc meeting_;
  // Never asked: every record these tests put on the wire carries its pack
  // hash.
  std::unique_ptr<ParticipantKeyPacks> packs_;
  ParticipantInfoUser me_;
  ParticipantInfoUser leader_;
  std::unique_ptr<test::HeartbeatWriter> writer_;
  std::unique_ptr<ObservedRunner> runner_;
};

constexpr char kAbandoned[] = "1/85 bootstrap won't happen since LPL has shutdown";

// A follower of a silent leader counts one missed heartbeat per 10 s and
// gives up once, at the first timed cycle with at least 10 failures and
// 100 s since its last applied heartbeat; an applied heartbeat starts the
// count again.
TEST_F(RunnerLoopThreadsTest, SilentLeaderIsGivenUpByTheRule) {
  struct Case {
    const char* name;
    std::vector<int64_t> deliver_at_s;  // on the 2 s grid
    int64_t report_at_s;
    size_t failures;
  };
  const Case cases[] = {
      // Never applied: the record dates from nothing, the tenth failure ends it.
      {"never applied", {}, 100, 10},
      // Applied at 4 s: the tenth failure (100 s) is only 96 s later.
      {"applied once", {4}, 110, 11},
      {"applied between misses", {4, 54}, 160, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.reset();
    clock_.Advance(7 * kSecond);  // off the old runner's grid
    const int64_t start = clock_.MonotonicTime();
    runner_ = std::make_unique<ObservedRunner>(nullptr, &gctx_, packs_.get(), &setter_, &listener_,
                                               nullptr, nullptr, me_.get_participant(), meeting_);
    const size_t reported_before = listener_.Failures().size();
    Lead(Other());  // its bootstrap fails (no host here) and is dropped
    EXPECT_EQ(Status(), "pending");
    size_t next_delivery = 0;
    uint32_t t = 0;
    int32_t last_count = 0;
    while (listener_.Failures().size() == reported_before &&
           clock_.MonotonicTime() - start < 400 * kSecond) {
      if (next_delivery < c.deliver_at_s.size() &&
          clock_.MonotonicTime() - start == c.deliver_at_s[next_delivery] * kSecond) {
        Deliver(++t);
        ++next_delivery;
        EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fails, 0);
        last_count = 0;
      }
      Tick();
      const int32_t count = RunnerTestAccess::Current(*runner_).hb_fails;
      // One failure per 10 s, never two in a row.
      EXPECT_LE(count, last_count + 1);
      if (count > last_count) {
        EXPECT_EQ((clock_.MonotonicTime() - start) % (10 * kSecond), 0);
      }
      last_count = count;
    }
    const std::vector<Failure> failures = listener_.Failures();
    ASSERT_EQ(failures.size(), reported_before + 1);
    const Failure& f = failures.back();
    EXPECT_EQ(f.monotonic_ns - start, c.report_at_s * kSecond);
    EXPECT_EQ(f.reasons, std::vector<HeartbeatFailureServerReason>(c.failures, 20));
    EXPECT_EQ(f.message, MissedText());
    // The worker has ended: no second report however long it stays.
    for (int i = 0; i < 30; ++i) clock_.Advance(2 * kSecond);
    EXPECT_EQ(listener_.Failures().size(), reported_before + 1);
  }
}

// Wall-clock steps of an hour either way neither run a cycle nor start a
// wait; the loop keeps its monotonic grid.
TEST_F(RunnerLoopThreadsTest, WallClockStepsChangeNothing) {
  Lead(Other());
  const int cycles = runner_->Cycles();
  const size_t waits = clock_.TimedWaitsOn(kWorker).size();
  clock_.SetUTCnow(kWallStart + 3600 * kSecond);
  clock_.SetUTCnow(kWallStart - 3600 * kSecond);
  Idle();
  EXPECT_EQ(runner_->Cycles(), cycles);
  EXPECT_EQ(clock_.TimedWaitsOn(kWorker).size(), waits);
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fails, 0);
  // Ten seconds of monotonic time later, exactly one missed heartbeat.
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fails, 1);
}

// A loop held back by 11 s catches up through ticks that end at once: one
// timed cycle, not five, and the next wait ends on the old 2 s grid.
TEST_F(RunnerLoopThreadsTest, TickThatFellBehindCatchesUp) {
  Lead(Other());
  Idle();
  clock_.Advance(11 * kSecond);
  Idle();
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fails, 1);
  EXPECT_EQ(clock_.TimedWaitsOn(kWorker).back(), 1 * kSecond);
  clock_.Advance(1 * kSecond);
  Idle();
  EXPECT_EQ(clock_.TimedWaitsOn(kWorker).back(), 2 * kSecond);
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fails, 1);
}

TEST_F(RunnerLoopThreadsTest, SameLeaderAgainRunsNoCycle) {
  Lead(Other());
  const int cycles = runner_->Cycles();
  const uint64_t notes = clock_.Notifications();
  runner_->OnLeaderChange(Worker(), {Other(), LeaderInfo()});
  runner_->OnLeaderChange(Worker(), {LeaderInfo(), Other()});  // no leader named: ignored too
  EXPECT_EQ(clock_.Notifications(), notes);
  EXPECT_FALSE(RunnerTestAccess::PendingLeaderChange(*runner_));
  Idle();
  EXPECT_EQ(runner_->Cycles(), cycles);
}

// Leader changes the runner must refuse for good end the worker at once
// with reason 2; the status stays pending until shutdown rejects it.
TEST_F(RunnerLoopThreadsTest, RefusedLeaderChangesAreFatal) {
  const tarnik::signing::PublicKey other = DeviceKey::KeyGen().PublicSigningKey();
  struct Case {
    const char* name;
    bool locked;
    std::function<LeaderInfo()> leader;
    std::string refusal;
  };
  const Case cases[] = {
      {"locked meeting, unknown leader", true, [&] { return Other(); },
       "7004: Meeting locked policy violated, new leader rejected."},
      {"own record under another key", false, [&] { return Me(other); },
       "2: setLeaderInfoLocked: leader public key mismatch"},
      {"own record without a key", false,
       [&] {
         LeaderInfo keyless;
         keyless.record = me_;
         return keyless;
       },
       "2: setLeaderInfoLocked: leader public key mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_unique<ObservedRunner>(nullptr, &gctx_, packs_.get(), &setter_, &listener_,
                                               nullptr, nullptr, me_.get_participant(), meeting_);
    RunnerTestAccess::EditCurrent(*runner_, [&](State& s) { s.is_locked = c.locked; });
    const size_t before = listener_.Failures().size();
    runner_->OnLeaderChange(Worker(), {c.leader(), LeaderInfo()});
    ASSERT_TRUE(listener_.WaitFailures(before + 1));
    EXPECT_EQ(runner_->Cycles(), 1);
    const Failure f = listener_.Failures().back();
    EXPECT_EQ(f.reasons, std::vector<HeartbeatFailureServerReason>{2});
    EXPECT_EQ(f.message, "7001: HeartbeatException: " + c.refusal);
    // A refused key leaves this client no leader: it must never sign.
    EXPECT_FALSE(RunnerTestAccess::AmLeader(*runner_));
    EXPECT_EQ(Status(), "pending");
    runner_->Shutdown(Worker());
    EXPECT_EQ(Status(), kAbandoned);
  }
}

// A device key that is absent when this client is named leader fails that
// cycle (reason 3) and the change is applied again at each tick, the list
// going on, until the key is back; then this client leads.
TEST_F(RunnerLoopThreadsTest, AbsentDeviceKeyIsTriedAgainAtTheNextTick) {
  const DeviceKey key = gctx_.GetDeviceKey();
  gctx_.setDeviceKey(nullptr);
  Lead(Me(key.PublicSigningKey()));
  EXPECT_FALSE(RunnerTestAccess::AmLeader(*runner_));
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fail_reasons, std::vector<uint32_t>{3});
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_last_fail_msg,
            "7001: HeartbeatException: 2001: setLeaderInfoLocked: no device key to lead with yet");
  Tick();
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fail_reasons, (std::vector<uint32_t>{3, 3}));
  EXPECT_FALSE(RunnerTestAccess::AmLeader(*runner_));

  gctx_.setDeviceKey(std::make_unique<DeviceKey>(key));
  const int cycles = runner_->Cycles();
  Tick();
  EXPECT_GT(runner_->Cycles(), cycles);
  EXPECT_TRUE(RunnerTestAccess::AmLeader(*runner_));
  EXPECT_FALSE(RunnerTestAccess::PendingLeaderChange(*runner_));
  EXPECT_TRUE(listener_.Failures().empty());
  // Led now: the tick brings no further attempt.
  const std::vector<uint32_t> reasons = RunnerTestAccess::Current(*runner_).hb_fail_reasons;
  Tick();
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fail_reasons, reasons);
}

// A follower whose worker falls behind keeps the newest 8 heartbeats it was
// handed, however many come, and applies them oldest first once it runs:
// the first it applies names one that was let go, and still follows the
// one it applied before through the leader's heartbeats between.
TEST_F(RunnerLoopThreadsTest, FollowerQueueKeepsTheNewestEight) {
  Lead(Other());
  const int first = runner_->Cycles();
  runner_->OnLPLHeartbeat(Worker(), writer_->Next("", 1));
  ASSERT_TRUE(runner_->WaitCycles(first + 1));
  Idle();
  ASSERT_EQ(RunnerTestAccess::Current(*runner_).t, 1);
  runner_->Stall(true);
  for (uint32_t t = 2; t <= 22; ++t) runner_->OnLPLHeartbeat(Worker(), writer_->Next("", t));
  EXPECT_EQ(runner_->NumQueuedHeartbeats(), 8u);
  const int before = runner_->Cycles();
  // The next tick finds the work the stall held back.
  runner_->Stall(false);
  clock_.Advance(2 * kSecond);
  ASSERT_TRUE(runner_->WaitCycles(before + 8));
  Idle();
  EXPECT_EQ(runner_->NumQueuedHeartbeats(), 0u);
  const State s = RunnerTestAccess::Current(*runner_);
  EXPECT_EQ(s.t, 22);
  EXPECT_EQ(s.hb_fails, 0) << s.hb_last_fail_msg;
  EXPECT_EQ(RunnerTestAccess::LastVerified(*runner_), writer_->Previous());
}

// A breakout room's leader publishes no list that holds a keyed participant
// missing from the master meeting, unless the pending state already has it
// leaving; the check is skipped in a bootstrap, and a master meeting that is
// not joined fails the broadcast too. A refused broadcast writes nothing.
TEST_F(RunnerLoopThreadsTest, BreakoutRoomLeaderChecksTheMasterMeetingFirst) {
  MeetingDesc room = meeting_;
  room.mid = "room-1";
  room.type = MeetingTypeBreakoutRoom;
  const DeviceKey key = gctx_.GetDeviceKey();
  const ParticipantInfoUser lead(me_.get_uid(), me_.get_participant(), me_.get_pkp_hash(),
                                 key.PublicSigningKeyHex(), false, HXDeviceID(),
                                 ParticipantInfoUserIdentity());
  const ParticipantInfoUser guest(UserID("uid-guest"), Record("uid-guest", 3, 33).get_participant(),
                                  std::string(32, '\x33'),
                                  DeviceKey::KeyGen().PublicSigningKeyHex(), false, HXDeviceID(),
                                  ParticipantInfoUserIdentity());
  struct Case {
    const char* name;
    bool guest_in_master;
    bool guest_leaving;
    bool bootstrap;
    bool master_joined;
    std::string error;  // "" when the broadcast is written
  };
  const Case cases[] = {
      {"all in the master meeting", true, false, false, true, ""},
      {"guest missing", false, false, false, true,
       "7001: HeartbeatException: user not in bo master meeting: " + guest.printf()},
      {"guest missing but leaving", false, true, false, true, ""},
      {"guest missing, bootstrap", false, false, true, true, ""},
      {"master meeting not joined", true, false, false, false, "1002: meeting not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptingSetter setter;
    MasterFinder finder;
    finder.number = room.meeting_number;
    finder.joined = c.master_joined;
    finder.keyed = {lead};
    if (c.guest_in_master) finder.keyed.push_back(guest);
    ObservedRunner runner(nullptr, &gctx_, packs_.get(), &setter, &listener_, &finder, nullptr,
                          me_.get_participant(), room);
    RunnerTestAccess::MakeLeader(runner, Me(key.PublicSigningKey()));
    RunnerTestAccess::Edit(runner, [&](State& current, State& pending) {
      current.addKeyedParticipant(lead, nullptr);
      current.addKeyedParticipant(guest, nullptr);
      if (c.guest_leaving) pending.removeParticipant(guest, nullptr);
    });
    std::shared_ptr<Context> ctx = Worker();
    if (c.bootstrap) ctx->SetBoolValue("bootstrapctxkey", true);
    std::string error;
    try {
      RunnerTestAccess::Broadcast(runner, ctx);
    } catch (const InternalError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    const std::vector<std::string> keys = setter.Keys();
    if (c.error.empty()) {
      ASSERT_FALSE(keys.empty());
      EXPECT_EQ(keys.back(), "hb");
      EXPECT_EQ(RunnerTestAccess::Current(runner).t, 1);
    } else {
      EXPECT_TRUE(keys.empty());
      EXPECT_EQ(RunnerTestAccess::Current(runner).t, 0);
    }
    runner.Shutdown(Worker());
  }
}

// A kicked user named leader is reported rejected; the change counts as
// applied and the bootstrap stays pending.
TEST_F(RunnerLoopThreadsTest, KickedNewLeaderIsRejected) {
  RunnerTestAccess::EditCurrent(*runner_, [&](State& s) { s.kickParticipant(me_, nullptr); });
  Lead(Me(gctx_.GetDeviceKey().PublicSigningKey()));
  ASSERT_EQ(listener_.Rejected().size(), 1u);
  EXPECT_EQ(listener_.Rejected().front(), me_.get_participant());
  EXPECT_TRUE(listener_.Failures().empty());
  EXPECT_FALSE(RunnerTestAccess::PendingLeaderChange(*runner_));
  EXPECT_EQ(Status(), "pending");
}

// Shutdown rejects a pending bootstrap status whether the worker saw it,
// never had a leader, or had ended on its own before; a second call does
// nothing.
TEST_F(RunnerLoopThreadsTest, ShutdownRejectsPendingBootstrap) {
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"no leader ever", [] {}},
      {"bootstrap failed", [&] { Lead(Other()); }},
      {"worker gave up",
       [&] {
         Lead(Other());
         while (listener_.Failures().empty()) Tick();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner_ = std::make_unique<ObservedRunner>(nullptr, &gctx_, packs_.get(), &setter_, &listener_,
                                               nullptr, nullptr, me_.get_participant(), meeting_);
    c.before();
    EXPECT_EQ(Status(), "pending");
    runner_->Shutdown(Worker());
    EXPECT_EQ(Status(), kAbandoned);
    runner_->Shutdown(Worker());
    EXPECT_EQ(Status(), kAbandoned);
  }
}

// The worker itself must never shut its runner down: joining itself would
// hang. The refusal changes nothing, and a later Shutdown works.
TEST_F(RunnerLoopThreadsTest, ShutdownOnTheWorkerIsRefused) {
  std::string outcome;
  listener_.OnFailure([&] {
    try {
      runner_->Shutdown(Worker());
      outcome = "returned";
    } catch (const InternalError& e) {
      outcome = e.message();
    }
  });
  RunnerTestAccess::EditCurrent(*runner_, [&](State& s) { s.is_locked = true; });
  runner_->OnLeaderChange(Worker(), {Other(), LeaderInfo()});
  ASSERT_TRUE(listener_.WaitFailures(1));
  EXPECT_EQ(outcome, "Shutdown: must not be called on lpl_worker");
  runner_->Shutdown(Worker());
  EXPECT_EQ(Status(), kAbandoned);
}

// A leader takes a generation above the list's at once: it wakes the
// worker, whose cycle broadcasts; anything else never wakes it.
TEST_F(RunnerLoopThreadsTest, KeyRotationMovesOnlyALeaderOn) {
  Lead(Me(gctx_.GetDeviceKey().PublicSigningKey()));
  ASSERT_TRUE(RunnerTestAccess::AmLeader(*runner_));
  const int cycles = runner_->Cycles();
  runner_->OnKeyRotation(Worker(), 0x200, std::chrono::milliseconds(0));
  ASSERT_TRUE(runner_->WaitCycles(cycles + 1));
  Idle();
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).mk_seqno, 0x200u);
  // The broadcast's write is refused: that cycle counts one failure of
  // reason 3.
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).hb_fail_reasons, std::vector<uint32_t>{3});
  const uint64_t notes = clock_.Notifications();
  runner_->OnKeyRotation(Worker(), 0x100, std::chrono::milliseconds(0));
  EXPECT_EQ(clock_.Notifications(), notes);
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).mk_seqno, 0x200u);

  runner_ = std::make_unique<ObservedRunner>(nullptr, &gctx_, packs_.get(), &setter_, &listener_, nullptr,
                                             nullptr, me_.get_participant(), meeting_);
  Lead(Other());
  const uint64_t follower_notes = clock_.Notifications();
  // A follower's list never moves on a seed; one behind it wakes to read
  // the stored heartbeat, in case the notice of the leader's was lost.
  runner_->OnKeyRotation(Worker(), 0x300, std::chrono::milliseconds(2000));
  EXPECT_EQ(clock_.Notifications(), follower_notes + 1);
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).mk_seqno, 0u);
}

// The meeting's own first rekey as the new leader can come before the
// worker applies the change: the rotation then waits as a follower's would,
// for a heartbeat only this client will write. Taking the lead tells the
// host of it, once and with what is left of its delay, whatever the
// bootstrap's writes do; else the host's media stays on the old generation for good.
TEST_F(RunnerLoopThreadsTest, ARotationMadeJustBeforeTakingTheLeadReachesTheHost) {
  Lead(Other());
  runner_->OnKeyRotation(Worker(), 0x300, std::chrono::milliseconds(2000));
  Idle();
  WithHost();
  runner_->InitializeMe(Worker(), me_);
  runner_->FailWrites();
  const int before = runner_->Cycles();
  runner_->OnLeaderChange(Worker(), {Me(gctx_.GetDeviceKey().PublicSigningKey()), Other()});
  ASSERT_NO_FATAL_FAILURE(PumpUntilCycles(before + 1));
  va_->Pump(main_->ctx());
  ASSERT_TRUE(RunnerTestAccess::AmLeader(*runner_));
  std::vector<std::string> rotations;
  for (const std::string& call : main_->app().Calls()) {
    if (call.rfind("OnKeyRotation(", 0) == 0) rotations.push_back(call);
  }
  ASSERT_EQ(rotations.size(), 1u);
  // What is left of the delay: the pumping above may have moved the clock on
  // before the worker took the change up.
  const std::string start = "OnKeyRotation(meeting-1,768,";
  ASSERT_EQ(rotations[0].rfind(start, 0), 0u) << rotations[0];
  const std::string left = rotations[0].substr(start.size(), rotations[0].size() - start.size() - 1);
  EXPECT_LE(std::stoull(left), 2000u);
}

// A new leader's first broadcast that keeps failing is undone and tried
// again, five times in all; then the bootstrap is given up without counting
// a failure: the change stays applied and the status pending. A meeting
// with no heartbeat yet still gets as far as the broadcast.
TEST_F(RunnerLoopThreadsTest, FiveFailedBootstrapWrites) {
  WithHost();
  runner_->InitializeMe(Worker(), me_);  // the bootstrap keys the own record
  runner_->FailWrites();
  runner_->OnLeaderChange(Worker(), {Me(gctx_.GetDeviceKey().PublicSigningKey()), LeaderInfo()});
  // Each attempt reads "hb" five times with a 100 ms pause after each
  // empty read; the pauses run on the manual clock.
  ASSERT_NO_FATAL_FAILURE(PumpUntilCycles(1, [&] {
    return "reads " + std::to_string(HeartbeatReads()) + " signs " +
           std::to_string(runner_->Signs()) + " waiters " + std::to_string(clock_.Waiters()) +
           " queued " + std::to_string(va_->NumQueued());
  }));
  EXPECT_EQ(runner_->Signs(), 5);
  EXPECT_EQ(HeartbeatReads(), 25u);
  const State s = RunnerTestAccess::Current(*runner_);
  EXPECT_EQ(s.hb_fails, 0);
  EXPECT_EQ(s.keyed.size(), 0u);
  EXPECT_TRUE(RunnerTestAccess::AmLeader(*runner_));
  EXPECT_FALSE(RunnerTestAccess::PendingLeaderChange(*runner_));
  EXPECT_EQ(Status(), "pending");
  EXPECT_TRUE(listener_.Failures().empty());
}

// A follower applies queued heartbeats one per cycle, oldest first, and
// then records their signer as the last verified one.
TEST_F(RunnerLoopThreadsTest, FollowerAppliesQueuedHeartbeatsInOrder) {
  Lead(Other());
  const int before = runner_->Cycles();
  for (uint32_t t : {3u, 4u}) {
    client::LPLHeartbeat heartbeat;
    heartbeat.mutable_data()->set_t(t);
    runner_->OnLPLHeartbeat(Worker(), writer_->Sign(heartbeat));
  }
  ASSERT_TRUE(runner_->WaitCycles(before + 2));
  Idle();
  EXPECT_EQ(RunnerTestAccess::Current(*runner_).t, 4);
  EXPECT_EQ(runner_->NumQueuedHeartbeats(), 0u);
  EXPECT_EQ(RunnerTestAccess::LastVerifiedSigner(*runner_), leader_.ToMapKey());
}

// Whom a bootstrap may take a heartbeat from: a leader the host named here
// or the signer of the last verified heartbeat; the key pack that the
// heartbeat names is not enough once there is such a history.
TEST_F(RunnerLoopThreadsTest, TrustedBootstrapSigners) {
  const ParticipantInfoUser earlier = Record("uid-earlier", 3, 33);
  const ParticipantInfoUser stranger = Record("uid-stranger", 4, 44);
  auto info = [](const ParticipantInfoUser& r) {
    LeaderInfo i;
    i.record = r;
    return i;
  };
  // A fresh client (no leader named by the host, no heartbeat verified)
  // takes the signer the stored heartbeat names, whoever signed it.
  EXPECT_TRUE(RunnerTestAccess::TrustedBootstrapSigner(*runner_, info(stranger)));

  Lead(info(earlier));
  Lead(Other(), info(stranger));
  struct Case {
    const char* name;
    ParticipantInfoUser candidate;
    bool trusted;
  };
  const Case named[] = {
      {"current leader", leader_, true},
      {"earlier host-named leader", earlier, true},
      {"another pack holder", stranger, false},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunnerTestAccess::TrustedBootstrapSigner(*runner_, info(c.candidate)), c.trusted);
  }

  // A client whose only leader is the current one, but that verified a
  // heartbeat, trusts that heartbeat's signer and not a stranger.
  runner_ = std::make_unique<ObservedRunner>(nullptr, &gctx_, packs_.get(), &setter_, &listener_, nullptr,
                                             nullptr, me_.get_participant(), meeting_);
  Lead(Other());
  EXPECT_TRUE(RunnerTestAccess::TrustedBootstrapSigner(*runner_, info(stranger)));
  Deliver(1);
  EXPECT_TRUE(RunnerTestAccess::TrustedBootstrapSigner(*runner_, info(leader_)));
  EXPECT_FALSE(RunnerTestAccess::TrustedBootstrapSigner(*runner_, info(stranger)));
}

}  // namespace
}  // namespace lpl
}  // namespace halcyx
