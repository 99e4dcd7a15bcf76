// Acknowledged meeting-value writes over the real host adapter and the test
// host's meeting server, which echoes every stored write to the roster. The
// test thread plays the host's main thread: it pumps the adapter's queue and
// hands each echo, version byte stripped, to the setter, as the meeting does.

#include "meeting/meeting_value_setter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "foundation/version_byte.h"
#include "support/core/fake_host.h"
#include "support/core/notices.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/thread_guards.h"

namespace halcyx {
namespace {

using Bytes = std::vector<uint8_t>;
using Values = std::vector<OutboundMeetingValue>;
using std::chrono::seconds;
using test::Notice;
using test::NoticeKind;

const MeetingDesc kM{"n-m1", "m1", MeetingTypeMaster};
const MeetingDesc kOther{"n-m2", "m2", MeetingTypeMaster};
const Bytes kA = {0xAA};
const Bytes kB = {0xBB};
const Bytes kC = {0xCC};

std::shared_ptr<Context> workerCtx() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
}

// Events is what the main loop and the tests wait for: writes queued in the
// adapter, writers inside the adapter's write, a writer that returned.
struct Events {
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t queued = 0;       // guarded by mutex
  uint64_t entered = 0;      // guarded by mutex
  bool gate_open = true;     // guarded by mutex
  bool writer_done = false;  // guarded by mutex

  template <typename F>
  void Update(F&& change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    cv.notify_all();
  }
  // WaitUntil waits for `pred` (evaluated under the mutex); the deadline is
  // a guard against a hung test, never a means to pass.
  template <typename P>
  bool WaitUntil(P&& pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), pred);
  }
};

// GatedAdapter is the real host adapter. It counts the events it queues and
// can hold a writer inside its write until the test opens the gate.
class GatedAdapter : public VexoAppAdapter {
 public:
  GatedAdapter(test::RecordingApp* app, Manager* manager, Events* events)
      : VexoAppAdapter(app, app, manager), events_(events) {}

  void addEvent(const std::shared_ptr<VexoAppEvent>& event) override {
    VexoAppAdapter::addEvent(event);
    events_->Update([&] { ++events_->queued; });
  }
  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const std::string& key, const Bytes& value,
                       const Bytes& expected_old_value) override {
    events_->Update([&] { ++events_->entered; });
    EXPECT_TRUE(events_->WaitUntil([&] { return events_->gate_open; }));
    VexoAppAdapter::SetMeetingValue(ctx, desc, key, value, expected_old_value);
  }

 private:
  Events* events_;
};

// Bench is one participant's setter over a host of its own. The participant
// is in the roster of kM and kOther, so it hears the echoes of both.
class Bench {
 public:
  Bench() {
    const auto me = test::HostIdentity::FromName("me", 1);
    for (const auto& desc : {kM, kOther}) {
      app_.Server().Join(desc, me.uid, me.Participant(), 1, echoes_);
    }
    echoes_->TakeAll();  // what a joiner is told; only value notices matter here
  }
  ~Bench() {
    events_.Update([&] { events_.gate_open = true; });
    if (writer_.joinable()) writer_.join();
  }

  AckingMeetingValueSetter& Setter() { return setter_; }
  GatedAdapter& Adapter() { return adapter_; }
  test::RecordingApp& App() { return app_; }
  Events& Ev() { return events_; }
  const std::shared_ptr<Context>& MainCtx() const { return main_.ctx(); }

  // Deliver hands an echo to the setter as the meeting would; Echo hands it
  // a notice of the test's making.
  void Deliver(const Notice& n) { Echo(n.desc, n.key, checkAndStripVersion(n.value)); }
  void Echo(const MeetingDesc& desc, const std::string& key, const Bytes& value) {
    setter_.OnMeetingValueChanged(main_.ctx(), desc, key, value);
  }

  // StartWrite runs SetMeetingValues of kM on a writer thread.
  void StartWrite(Values values) {
    events_.Update([&] { events_.writer_done = false; });
    result_ = std::promise<bool>();
    future_ = result_.get_future();
    writer_ = std::thread([this, values = std::move(values)] {
      try {
        result_.set_value(setter_.SetMeetingValues(workerCtx(), kM, values));
      } catch (...) {
        result_.set_exception(std::current_exception());
      }
      events_.Update([&] { events_.writer_done = true; });
    });
  }

  // Serve plays the main thread until the writer has returned and what it
  // queued has reached the host: it pumps the adapter and hands every echo
  // to `on_echo` (default: Deliver). Returns the writer's result and
  // rethrows what the writer threw.
  bool Serve(const std::function<void(const Notice&)>& on_echo = nullptr) {
    for (;;) {
      uint64_t seen = 0;
      events_.Update([&] { seen = events_.queued; });
      adapter_.Pump(main_.ctx());
      for (const Notice& n : echoes_->TakeAll()) {
        if (n.kind != NoticeKind::kMeetingValueChanged) continue;
        on_echo ? on_echo(n) : Deliver(n);
      }
      if (!events_.WaitUntil([&] { return events_.writer_done || events_.queued != seen; })) {
        ADD_FAILURE() << "the writer hangs";
        break;
      }
      bool finished = false;
      events_.Update([&] { finished = events_.writer_done && events_.queued == seen; });
      if (finished) break;
    }
    writer_.join();
    return future_.get();
  }

  // Writes are the host's meeting-value writes, in order.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& call : app_.Calls()) {
      if (call.rfind("SetMeetingValue(", 0) == 0) out.push_back(call);
    }
    return out;
  }

 private:
  Events events_;
  test::TestMainThread main_;
  test::RecordingApp& app_ = main_.app();
  GatedAdapter adapter_{&app_, main_.manager(), &events_};
  AckingMeetingValueSetter setter_{&adapter_, nullptr};
  std::shared_ptr<test::NoticeQueue> echoes_ = std::make_shared<test::NoticeQueue>();
  std::thread writer_;
  std::promise<bool> result_;
  std::future<bool> future_;
};

template <typename F>
void ExpectInternalError(F&& call, int code, int reason, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.reason(), reason);
    EXPECT_EQ(e.message(), message);
  }
}

void ExpectNotAcknowledged(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const SetMeetingValueException& e) {
    EXPECT_EQ(std::string(e.what()), "1: failed to SetMeetingValue");
    EXPECT_EQ(e.reason(), 13);
  }
}

// --- calls that never wait -----------------------------------------------------------

TEST(AckingMeetingValueSetter, RefusedOffWorkerThreadsBeforeAnythingIsWritten) {
  Bench b;
  for (const auto& ctx :
       {b.MainCtx(), Context::NewAnyThreadContext(Context::SourceApplication::kMeeting)}) {
    test::ExpectThreadRefusal([&] { b.Setter().SetMeetingValue(ctx, kM, "k", kA); },
                              "setMeetingValues", test::NeededThread::kWorker);
    test::ExpectThreadRefusal([&] { b.Setter().SetMeetingValues(ctx, kM, {}); }, "setMeetingValues",
                              test::NeededThread::kWorker);
  }
  EXPECT_EQ(b.Adapter().NumQueued(), 0u);
}

TEST(AckingMeetingValueSetter, AnEmptyListIsAcknowledgedAtOnce) {
  Bench b;
  EXPECT_TRUE(b.Setter().SetMeetingValues(workerCtx(), kM, {}));
  EXPECT_EQ(b.Adapter().NumQueued(), 0u);
}

// A time-out of 0 s ends the wait at once when no echo is there: the write
// is then reported as not acknowledged, not as a duplicate, which shows that
// the failed call left nothing registered.
TEST(AckingMeetingValueSetter, TheSameValueTwiceInOneCallWritesNothing) {
  Bench b;
  ExpectInternalError(
      [&] {
        b.Setter().SetMeetingValues(workerCtx(), kM,
                                    {{"j", kB}, {"k", kA}, {"k", kA, {}, seconds(1)}});
      },
      1, 89, "duplicate key found for setMeetingValues");
  EXPECT_EQ(b.Adapter().NumQueued(), 0u);
  for (const auto& [key, value] : {std::pair{"j", kB}, std::pair{"k", kA}}) {
    ExpectNotAcknowledged(
        [&] { b.Setter().SetMeetingValue(workerCtx(), kM, key, value, {}, seconds(0)); });
  }
  EXPECT_EQ(b.Adapter().NumQueued(), 2u);
}

TEST(AckingMeetingValueSetter, AfterShutdownOnlyTheAsynchronousFormsWrite) {
  Bench b;
  b.Setter().Shutdown();
  b.Setter().Shutdown();  // a second call changes nothing
  ExpectNotAcknowledged([&] { b.Setter().SetMeetingValue(workerCtx(), kM, "k", kA); });
  ExpectNotAcknowledged(
      [&] { b.Setter().SetMeetingValue(workerCtx(), kM, "k", kA, kB, seconds(20)); });
  ExpectNotAcknowledged([&] { b.Setter().SetMeetingValues(workerCtx(), kM, {{"k", kA}}); });
  EXPECT_EQ(b.Adapter().NumQueued(), 0u);
  b.Setter().SetMeetingValueAsync(workerCtx(), kM, "k", kA);
  b.Adapter().Pump(b.MainCtx());
  EXPECT_EQ(b.Writes(), (std::vector<std::string>{"SetMeetingValue(m1,k,01aa)"}));
}

// The asynchronous forms register nothing, so the same value may be written
// twice, and a conditional write carries its old value to the host.
TEST(AckingMeetingValueSetter, AsynchronousWritesGoInOrderWithoutWaiting) {
  Bench b;
  b.Setter().SetMeetingValueAsync(workerCtx(), kM, "k", kA);
  b.Setter().SetMeetingValueAsync(workerCtx(), kM, "k", kA);
  b.Setter().SetMeetingValueAsync(workerCtx(), kM, "k", kB, kA);
  b.Setter().SetMeetingValuesAsync(workerCtx(), kM, {{"j", kC}, {"k", kC, kB, seconds(1)}});
  b.Adapter().Pump(b.MainCtx());
  EXPECT_EQ(b.Writes(), (std::vector<std::string>{
                            "SetMeetingValue(m1,k,01aa)", "SetMeetingValue(m1,k,01aa)",
                            "SetMeetingValue(m1,k,01bb,01aa)", "SetMeetingValue(m1,j,01cc)",
                            "SetMeetingValue(m1,k,01cc,01bb)"}));
  EXPECT_EQ(b.App().MeetingValue("m1", "k"), (Bytes{0x01, 0xCC}));
}

TEST(AckingMeetingValueSetter, TheAdaptersRefusalLeavesTheCallAndNothingRegistered) {
  Bench b;
  b.Adapter().ShutdownMeeting(b.MainCtx(), kM);
  EXPECT_THROW(b.Setter().SetMeetingValues(workerCtx(), kM, {{"k", kA}, {"j", kB}}),
               VexoAppMeetingShutdownException);
  EXPECT_THROW(b.Setter().SetMeetingValueAsync(workerCtx(), kM, "k", kA),
               VexoAppMeetingShutdownException);
  b.Adapter().ReopenMeeting(kM);
  ExpectNotAcknowledged(
      [&] { b.Setter().SetMeetingValue(workerCtx(), kM, "k", kA, {}, seconds(0)); });
}

// An echo nobody awaits, before or after any write, changes nothing.
TEST(AckingMeetingValueSetter, AnUnawaitedEchoChangesNothing) {
  Bench b;
  b.Setter().OnMeetingValueChanged(b.MainCtx(), kM, "k", kA);
  ExpectNotAcknowledged(
      [&] { b.Setter().SetMeetingValue(workerCtx(), kM, "k", kA, {}, seconds(0)); });
  b.Setter().OnMeetingValueChanged(b.MainCtx(), kM, "k", kA);
}

// --- a writer and the main thread ------------------------------------------------------

enum class Outcome { kAcknowledged, kNotAcknowledged, kShutdown };

// Each case writes on a writer thread while the test thread serves the host.
// A case that ends in a time-out counts a second as a millisecond; the others
// keep real seconds, so a slow machine cannot make them time out.
TEST(AckingMeetingValueSetterThreads, WritesAgainstWhatTheHostEchoes) {
  using Echo = std::function<void(Bench&, const Notice&)>;
  const Echo deliver = [](Bench& b, const Notice& n) { b.Deliver(n); };
  struct Case {
    const char* name;
    std::function<void(Bench&)> setup;
    Values values;
    Echo on_echo;
    Outcome outcome;
    std::vector<std::string> writes;
    int min_wait_units = 0;  // the wait a time-out must at least have lasted
  } cases[] = {
      {"the echo",
       nullptr,
       {{"k", kA}},
       deliver,
       Outcome::kAcknowledged,
       {"SetMeetingValue(m1,k,01aa)"}},
      {"an echo with another last byte",
       nullptr,
       {{"k", kA}},
       [](Bench& b, const Notice& n) { b.Echo(n.desc, n.key, {0xAB}); },
       Outcome::kNotAcknowledged,
       {"SetMeetingValue(m1,k,01aa)"},
       20},
      {"the value under another key",
       nullptr,
       {{"k", kA}},
       [](Bench& b, const Notice& n) { b.Echo(n.desc, "K", kA); },
       Outcome::kNotAcknowledged,
       {"SetMeetingValue(m1,k,01aa)"},
       20},
      {"the value in another meeting",
       nullptr,
       {{"k", kA}},
       [](Bench& b, const Notice& n) { b.Echo(kOther, n.key, kA); },
       Outcome::kNotAcknowledged,
       {"SetMeetingValue(m1,k,01aa)"},
       20},
      {"no echo, the time-out given",
       nullptr,
       {{"k", kA, {}, seconds(3)}},
       [](Bench&, const Notice&) {},
       Outcome::kNotAcknowledged,
       {"SetMeetingValue(m1,k,01aa)"},
       3},
      // Another participant wrote under the key meanwhile: the host refuses
      // the conditional write and echoes nothing.
      {"a conditional write the host refuses",
       [](Bench& b) {
         b.App().PutMeetingValue("m1", "k", {0x01, 0xCC});
       },
       {{"k", kA, kB, seconds(20)}},
       deliver,
       Outcome::kNotAcknowledged,
       {"SetMeetingValue(m1,k,01aa,01bb)"},
       20},
      {"a conditional write the host performs",
       [](Bench& b) {
         b.App().PutMeetingValue("m1", "k", {0x01, 0xBB});
       },
       {{"k", kA, kB, seconds(20)}},
       deliver,
       Outcome::kAcknowledged,
       {"SetMeetingValue(m1,k,01aa,01bb)"}},
      {"one key, two values",
       nullptr,
       {{"k", kA}, {"k", kB}},
       deliver,
       Outcome::kAcknowledged,
       {"SetMeetingValue(m1,k,01aa)", "SetMeetingValue(m1,k,01bb)"}},
      // The second value's wait has no time at all: it passes only because
      // its echo came while the writer still waited for the first.
      {"an echo before its wait",
       nullptr,
       {{"k", kA}, {"j", kB, {}, seconds(0)}},
       [held = std::make_shared<std::vector<Notice>>()](Bench& b, const Notice& n) {
         if (n.key == "k") return held->push_back(n);
         b.Deliver(n);
         for (const auto& h : *held) b.Deliver(h);
       },
       Outcome::kAcknowledged,
       {"SetMeetingValue(m1,k,01aa)", "SetMeetingValue(m1,j,01bb)"}},
      // The first value is acknowledged; Shutdown comes at the second echo,
      // and the third echo, after Shutdown, is ignored.
      {"Shutdown during the second of three",
       nullptr,
       {{"a", kA}, {"b", kB}, {"c", kC}},
       [](Bench& b, const Notice& n) {
         if (n.key == "b") return b.Setter().Shutdown();
         b.Deliver(n);
       },
       Outcome::kShutdown,
       {"SetMeetingValue(m1,a,01aa)", "SetMeetingValue(m1,b,01bb)", "SetMeetingValue(m1,c,01cc)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    const auto unit = c.outcome == Outcome::kNotAcknowledged ? std::chrono::milliseconds(1)
                                                             : std::chrono::milliseconds(1000);
    b.Setter().SetTimeoutUnitForTesting(unit);
    if (c.setup) c.setup(b);
    const auto start = std::chrono::steady_clock::now();
    b.StartWrite(c.values);
    const auto serve = [&] { return b.Serve([&](const Notice& n) { c.on_echo(b, n); }); };
    switch (c.outcome) {
      case Outcome::kAcknowledged:
        EXPECT_TRUE(serve());
        break;
      case Outcome::kNotAcknowledged:
        ExpectNotAcknowledged(serve);
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.min_wait_units * unit);
        break;
      case Outcome::kShutdown:
        try {
          serve();
          ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "AckingMeetingValueSetter::Shutdown called");
        }
        break;
    }
    EXPECT_EQ(b.Writes(), c.writes);
    if (c.outcome == Outcome::kShutdown) continue;

    // Nothing of the call stays registered: each of its values can be
    // written and acknowledged again.
    b.Setter().SetTimeoutUnitForTesting(std::chrono::seconds(1));
    Values again;
    for (const auto& v : c.values) again.emplace_back(v.get_key(), v.get_value());
    b.StartWrite(again);
    EXPECT_TRUE(b.Serve());
  }
}

// The first writer goes on waiting and is released by the echo; the second
// is refused before it writes anything.
TEST(AckingMeetingValueSetterThreads, ASecondWriterOfTheAwaitedValueIsRefused) {
  Bench b;
  b.StartWrite({{"k", kA}});
  ASSERT_TRUE(b.Ev().WaitUntil([&] { return b.Ev().queued == 1; }));
  ExpectInternalError([&] { b.Setter().SetMeetingValue(workerCtx(), kM, "k", kA); }, 1, 89,
                      "duplicate key found for setMeetingValues");
  ExpectInternalError(
      [&] {
        b.Setter().SetMeetingValues(workerCtx(), kM, {{"j", kB}, {"k", kA}});
      },
      1, 89, "duplicate key found for setMeetingValues");
  // The same value under another key, or in another meeting, is another wait.
  b.Setter().SetMeetingValuesAsync(workerCtx(), kM, {{"x", kA}});
  EXPECT_TRUE(b.Serve());
  EXPECT_EQ(b.Writes(),
            (std::vector<std::string>{"SetMeetingValue(m1,k,01aa)", "SetMeetingValue(m1,x,01aa)"}));
}

// The writer is held inside the host adapter's write, its values registered,
// while the main thread shuts the setter down and an echo of the awaited
// value arrives: the echo is ignored rather than failing on the main thread,
// and the writer still leaves with the Shutdown error. That the echo and
// Shutdown get through while the writer is inside the write also shows the
// setter's lock is not held there.
TEST(AckingMeetingValueSetterThreads, AnEchoAfterShutdownIsIgnored) {
  Bench b;
  b.Ev().Update([&] { b.Ev().gate_open = false; });
  b.StartWrite({{"k", kA}, {"j", kB}});
  ASSERT_TRUE(b.Ev().WaitUntil([&] { return b.Ev().entered == 1; }));
  b.Setter().Shutdown();
  EXPECT_NO_THROW(b.Setter().OnMeetingValueChanged(b.MainCtx(), kM, "k", kA));
  EXPECT_NO_THROW(b.Setter().OnMeetingValueChanged(b.MainCtx(), kM, "j", kB));
  b.Ev().Update([&] { b.Ev().gate_open = true; });
  try {
    b.Serve();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AckingMeetingValueSetter::Shutdown called");
  }
  // The writes themselves still reach the host; their echoes change nothing.
  EXPECT_EQ(b.Writes(),
            (std::vector<std::string>{"SetMeetingValue(m1,k,01aa)", "SetMeetingValue(m1,j,01bb)"}));
  ExpectNotAcknowledged([&] { b.Setter().SetMeetingValue(workerCtx(), kM, "k", kA); });
}

// Writers of different values wait side by side, each released by its own
// echo, whatever order the echoes come in.
TEST(AckingMeetingValueSetterThreads, ConcurrentWritersAreReleasedByTheirOwnEchoes) {
  Bench b;
  constexpr int kWriters = 4;
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::async(std::launch::async, [&b, i] {
      return b.Setter().SetMeetingValues(
          workerCtx(), kM, {{"k" + std::to_string(i), kA}, {"shared", {static_cast<uint8_t>(i)}}});
    }));
  }
  // Every value is registered once all writes are queued; the echoes then
  // come last writer first, each writer's second value before its first.
  ASSERT_TRUE(b.Ev().WaitUntil([&] { return b.Ev().queued == 2 * kWriters; }));
  for (int i = kWriters - 1; i >= 0; --i) {
    b.Echo(kM, "shared", {static_cast<uint8_t>(i)});
    b.Echo(kM, "k" + std::to_string(i), kA);
  }
  for (auto& w : writers) EXPECT_TRUE(w.get());
}

// --- the setter that never waits -------------------------------------------------------

// Every form hands its writes to the adapter in order, conditional ones with
// their old value, and returns with no echo at all: nothing is awaited, so
// the same value may go twice, and Shutdown stops nothing. The adapter's
// refusal passes out and leaves the later values unwritten.
TEST(DummyMeetingValueSetter, HandsEveryWriteToTheHostAndNeverWaits) {
  Bench b;
  DummyMeetingValueSetter setter(&b.Adapter());
  const auto ctx = workerCtx();
  setter.SetMeetingValue(ctx, kM, "k", kA);
  setter.SetMeetingValue(ctx, kM, "k", kA);
  setter.SetMeetingValue(ctx, kM, "k", kB, kA, seconds(20));
  EXPECT_TRUE(setter.SetMeetingValues(ctx, kM, {{"j", kC}, {"k", kC, kB, seconds(1)}}));
  EXPECT_TRUE(setter.SetMeetingValues(ctx, kM, {}));
  setter.Shutdown();
  setter.OnMeetingValueChanged(b.MainCtx(), kM, "k", kA);
  setter.SetMeetingValueAsync(ctx, kM, "a", kA);
  setter.SetMeetingValueAsync(ctx, kM, "a", kB, kA);
  setter.SetMeetingValuesAsync(ctx, kM, {{"b", kB}});
  b.Adapter().Pump(b.MainCtx());
  EXPECT_EQ(b.Writes(), (std::vector<std::string>{
                            "SetMeetingValue(m1,k,01aa)", "SetMeetingValue(m1,k,01aa)",
                            "SetMeetingValue(m1,k,01bb,01aa)", "SetMeetingValue(m1,j,01cc)",
                            "SetMeetingValue(m1,k,01cc,01bb)", "SetMeetingValue(m1,a,01aa)",
                            "SetMeetingValue(m1,a,01bb,01aa)", "SetMeetingValue(m1,b,01bb)"}));
  EXPECT_EQ(b.App().MeetingValue("m1", "k"), (Bytes{0x01, 0xCC}));

  b.Adapter().ShutdownMeeting(b.MainCtx(), kM);
  EXPECT_THROW(setter.SetMeetingValues(ctx, kM, {{"x", kA}, {"y", kB}}),
               VexoAppMeetingShutdownException);
  EXPECT_THROW(setter.SetMeetingValue(ctx, kM, "x", kA), VexoAppMeetingShutdownException);
  b.Adapter().Pump(b.MainCtx());
  EXPECT_EQ(b.Writes().size(), 8u);
}

}  // namespace
}  // namespace halcyx
