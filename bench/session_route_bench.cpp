// The module's cost of routing one bulletin-board post to the library: a
// host hands the post to the session of its meeting, one of the 8 sessions
// of its meeting adapter, which names its meeting by asking the host's
// meeting object, converts the host's records and hands the post to the
// library's main object; the baseline hands the same post, as the library's
// record, straight to that main object. Both end in the same meeting's
// queue, whose worker drops the post (its kind is no one's). The
// participant's host speaks only through the module (a module engine of
// the test host), with no driver thread: the benchmark's thread is the
// host's main thread, and a round after each run lets the queued host calls
// go.
//
// While the posts are timed a task of the benchmark's holds the meeting's
// worker, so that they queue up behind it and run after it: the worker
// sleeps through neither side of the comparison, and no post pays for
// waking it (a side that posts more slowly would otherwise find it asleep
// more often and pay more wake-ups, which made the ratio swing with the
// machine's load). The posts go in batches, the worker running each batch
// between two holds with the timing paused, so that the queue stays short
// and the allocator in the same state from run to run (a whole run's posts
// queued at once left it in states that put single runs of one side far
// below its others). The
// test host's meeting object records every question of its meeting in the
// journal, where a host reads a field; those records are kept out of the
// journal while the benchmark runs (CallJournal::Quiet), though the object
// still builds their lines.

#include "session_route_bench.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/type_bridge.h"
#include "support/host_module/module_engine.h"
#include "support/meeting/meeting_access.h"

namespace halcyx {
namespace bench {
namespace {

// SessionRoutes holds alice, whose host speaks through the module, in
// `sessions` meetings, each with its session.
class SessionRoutes {
 public:
  static constexpr size_t kSessions = 8;

  // Get is the meetings, made on first use on the calling thread, which
  // then serves as the host's main thread; null when they could not be
  // made.
  static SessionRoutes* Get();
  static void End();

  IHalcyx& Library() { return *library_; }
  VxObCryptoNS::IVxObConfSession& Session() { return *session_; }
  const MeetingDesc& Desc() const { return descs_.back(); }
  Meeting& Routed() { return *routed_; }
  // Post is the post both sides deliver: a participant of the meeting's, a
  // kind no handler takes, and a payload behind the format-version byte.
  const BulletinBoardItem& Post() const { return post_; }
  const VxObCryptoNS::HostBoardItem& HostPost() const { return host_post_; }
  // Round lets the host's main thread run what the library queued for it,
  // then has the canary look at what the journal holds and lets it go. False
  // when the canary found a secret in a log line or an error text.
  bool Round() {
    bench_.Host().Round();
    test::CallJournal& journal = bench_.Host().Journal();
    const bool clean = bench_.Host().Canary().Scan(journal.Entries()).empty();
    journal.Forget();
    return clean;
  }

 private:
  SessionRoutes() = default;
  bool start();
  void leave();

  test::MeetingBench bench_{test::ModuleEngines(), /*start_driver=*/false};
  test::Member* alice_ = nullptr;
  std::vector<MeetingDesc> descs_;
  std::shared_ptr<Meeting> routed_;  // the meeting of the last session
  IHalcyx* library_ = nullptr;
  VxObCryptoNS::IVxObConfSession* session_ = nullptr;
  BulletinBoardItem post_;
  VxObCryptoNS::HostBoardItem host_post_;
};

// PoolHold holds the meeting's worker with a task of its own from its
// making, once the worker runs it, until it goes; false from Held when the
// worker did not take the task.
class PoolHold {
 public:
  explicit PoolHold(Meeting& meeting) {
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::shared_future<void> release = release_.get_future().share();
    done_ = MeetingTestAccess::Pool(meeting).PushTask(
        test::WorkerContext(), [&started, release](const std::shared_ptr<Context>&) {
          started.set_value();
          release.wait();
        });
    held_ = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  ~PoolHold() {
    release_.set_value();
    if (held_) done_.wait();
  }
  PoolHold(const PoolHold&) = delete;
  PoolHold& operator=(const PoolHold&) = delete;

  bool Held() const { return held_; }

 private:
  std::promise<void> release_;
  std::future<void> done_;
  bool held_ = false;
};

SessionRoutes* g_routes = nullptr;
bool g_tried = false;

SessionRoutes* SessionRoutes::Get() {
  if (!g_tried) {
    g_tried = true;
    std::unique_ptr<SessionRoutes> routes(new SessionRoutes());
    if (routes->start()) {
      g_routes = routes.release();
    } else {
      routes->leave();
    }
  }
  return g_routes;
}

void SessionRoutes::End() {
  if (g_routes == nullptr) return;
  g_routes->leave();
  delete g_routes;
  g_routes = nullptr;
}

bool SessionRoutes::start() {
  alice_ = &bench_.Add("alice");
  for (size_t i = 0; i < kSessions; ++i) {
    descs_.push_back(test::TestHost::Meeting("route-" + std::to_string(i)));
    routed_ = bench_.Join(*alice_, descs_.back());
    if (!routed_) return false;
  }
  size_t sessions = 0;
  alice_->p->OnMain([&](IHalcyx& engine) {
    test::ModuleEngine* const module = test::ModuleEngineOf(engine);
    if (module == nullptr) return;
    sessions = module->SessionCount();
    session_ = module->Session(descs_.back());
    library_ = module->Library();
  });
  if (sessions != kSessions || session_ == nullptr || library_ == nullptr) return false;
  std::vector<uint8_t> payload(64, 0x5a);
  payload[0] = 0x01;
  post_ = BulletinBoardItem(alice_->p->Record(), "route-bench", payload);
  host_post_ = VxObCryptoNS::toHostBoardItem(post_);
  bench_.Host().Journal().Quiet({"GetMeetingKey"});
  return true;
}

void SessionRoutes::leave() {
  if (alice_ == nullptr) return;
  for (const MeetingDesc& desc : descs_) alice_->p->Leave(desc.mid);
  bench_.Left(*alice_);
  descs_.clear();
  routed_.reset();
}

// heldRuns runs `post` once per iteration in batches of kBatch, each behind
// a hold of the meeting's worker taken while the timing pauses; the worker
// runs a batch's posts before the next hold starts, so that the queue never
// holds more than one batch. False when the worker took no hold.
constexpr int64_t kBatch = 256;

template <typename Post>
bool heldRuns(benchmark::State& state, Meeting& meeting, const Post& post) {
  auto hold = std::make_unique<PoolHold>(meeting);
  if (!hold->Held()) return false;
  int64_t in_batch = 0;
  for (auto _ : state) {
    if (++in_batch == kBatch) {
      state.PauseTiming();
      hold.reset();
      hold = std::make_unique<PoolHold>(meeting);
      state.ResumeTiming();
      if (!hold->Held()) return false;
      in_batch = 0;
    }
    post();
  }
  return true;
}

void session_route(benchmark::State& state) {
  SessionRoutes* routes = SessionRoutes::Get();
  if (routes == nullptr) {
    state.SkipWithError("no meetings");
    return;
  }
  VxObCryptoNS::IVxObConfSession& session = routes->Session();
  const VxObCryptoNS::HostBoardItem& post = routes->HostPost();
  if (!heldRuns(state, routes->Routed(), [&] { session.OnBulletinBoardPost(post); })) {
    state.SkipWithError("the meeting's worker");
    return;
  }
  if (!routes->Round()) state.SkipWithError("a secret in the host's journal");
}

void baseline_engine_post(benchmark::State& state) {
  SessionRoutes* routes = SessionRoutes::Get();
  if (routes == nullptr) {
    state.SkipWithError("no meetings");
    return;
  }
  IHalcyx& library = routes->Library();
  const MeetingDesc& desc = routes->Desc();
  const BulletinBoardItem& post = routes->Post();
  if (!heldRuns(state, routes->Routed(),
                [&] { benchmark::DoNotOptimize(library.OnBulletinBoardPost(desc, post)); })) {
    state.SkipWithError("the meeting's worker");
    return;
  }
  if (!routes->Round()) state.SkipWithError("a secret in the host's journal");
}

}  // namespace

void EndSessionRoutes() { SessionRoutes::End(); }

BENCHMARK(session_route)->Arg(SessionRoutes::kSessions);
BENCHMARK(baseline_engine_post)->Arg(SessionRoutes::kSessions);

}  // namespace bench
}  // namespace halcyx
