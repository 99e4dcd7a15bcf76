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
// go. The session asks the host's meeting object for its meeting on every
// call, and the test host's object records each question in its journal:
// that recording is part of the measured side.

#include "session_route_bench.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "host_module/type_bridge.h"
#include "support/host_module/module_engine.h"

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
  // Post is the post both sides deliver: a participant of the meeting's, a
  // kind no handler takes, and a payload behind the format-version byte.
  const BulletinBoardItem& Post() const { return post_; }
  const VxObCryptoNS::HostBoardItem& HostPost() const { return host_post_; }
  // Round lets the host's main thread run what the library queued for it,
  // then has the canary look at what the journal holds and lets it go: the
  // host's meeting object records every question of the session, and a run
  // of the benchmark asks it some hundred thousand times. False when the
  // canary found a secret in a log line or an error text.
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
  IHalcyx* library_ = nullptr;
  VxObCryptoNS::IVxObConfSession* session_ = nullptr;
  BulletinBoardItem post_;
  VxObCryptoNS::HostBoardItem host_post_;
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
    if (!bench_.Join(*alice_, descs_.back())) return false;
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
  return true;
}

void SessionRoutes::leave() {
  if (alice_ == nullptr) return;
  for (const MeetingDesc& desc : descs_) alice_->p->Leave(desc.mid);
  bench_.Left(*alice_);
  descs_.clear();
}

void session_route(benchmark::State& state) {
  SessionRoutes* routes = SessionRoutes::Get();
  if (routes == nullptr) {
    state.SkipWithError("no meetings");
    return;
  }
  VxObCryptoNS::IVxObConfSession& session = routes->Session();
  const VxObCryptoNS::HostBoardItem& post = routes->HostPost();
  for (auto _ : state) session.OnBulletinBoardPost(post);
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
  for (auto _ : state) benchmark::DoNotOptimize(library.OnBulletinBoardPost(desc, post));
  if (!routes->Round()) state.SkipWithError("a secret in the host's journal");
}

}  // namespace

void EndSessionRoutes() { SessionRoutes::End(); }

BENCHMARK(session_route)->Arg(SessionRoutes::kSessions);
BENCHMARK(baseline_engine_post)->Arg(SessionRoutes::kSessions);

}  // namespace bench
}  // namespace halcyx
