// Media frames of one participant on many threads while the meeting
// churns: alice's engine seals her own frames on four threads (one key
// domain each) and opens bob's and carol's on four more, while guests join
// and leave the meeting (each departure rekeys it, about once a second with
// the rekey timeout cut to 1 s) and alice joins and leaves a meeting of her
// own. The quiet benchmark is one thread doing the same mix of frames in the
// same meeting, without churn.
//
// What is timed: each batch, every crew thread runs kBatch frames and times
// them on the wall clock; the batch's time is the mean of its threads'
// times. The time per iteration is thus a crew thread's wall time for
// kBatch frames, and the ratio of the two benchmarks' medians (bench/main.cpp
// says why not the best) is the per-frame wall time of one of eight threads
// under churn over that of a lone thread.
// On a machine with fewer idle cores than threads the wall time also counts
// the waits for a core, so the output also shows cpu_ns_per_frame, the crew
// threads' own CPU time per frame.
//
// While the lone thread runs, seven ballast threads seal frames with the
// plain package call, touching nothing of the library's state: a core runs
// slower while the others are busy than while they idle (on this kind of
// machine a lone thread's frames took 660 or 1,050 ns by turns), and the
// comparison is of the library's work on eight threads under churn with its
// work on one, not of the machine's clock with one core busy and with eight.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_inputs.h"
#include "meeting_fixture.h"
#include "tarnik/cpp/media_package.h"

namespace halcyx {
namespace bench {
namespace {

namespace aesgcm = tarnik::encryption::symmetric::aesgcm;
using Clock = std::chrono::steady_clock;

constexpr unsigned long kLengthField = 2;
constexpr size_t kFrameSize = 1200;
constexpr size_t kBatch = 256;  // frames per crew thread and batch
constexpr size_t kRing = 16;    // packages an opening role cycles through
constexpr size_t kRoles = 8;
constexpr std::chrono::milliseconds kChurnPause(200);

// Role is what one crew thread does: seal its own frames (`sender` 0,
// alice) or open `sender`'s, on its own key domain.
struct Role {
  bool seal;
  size_t sender;  // index into ChurnMeeting's members
  uint32_t key_domain;
};

const Role kRoleTable[kRoles] = {
    {true, 0, 11},  {true, 0, 12},  {true, 0, 13},  {true, 0, 14},
    {false, 1, 21}, {false, 2, 22}, {false, 1, 23}, {false, 2, 24},
};

// ChurnMeeting is "bench-churn", which alice leads, with bob and carol in
// it and two guests who come and go; the real key managers, legacy scheme.
class ChurnMeeting {
 public:
  // Get is the meeting, made on first use; null when it could not be made.
  static ChurnMeeting* Get();

  // Run times `iterations` batches of a crew of `threads` (each cycling
  // through the roles from its own index on), with or without churn.
  void Run(benchmark::State& state, size_t threads, bool churn);

 private:
  ChurnMeeting(SharedMeetings* shared) : shared_(shared) {}
  bool start();
  void end();

  // The engines and sender ids, looked up once: finding an engine is a
  // call on the host's main thread.
  Halcyx& engine(size_t i) { return *engines_[i]; }
  const MeetingUserID& sender(size_t i) const { return senders_[i]; }
  uint32_t newest();

  // reseal refills the packages of the opening roles from their senders;
  // false when a sender refuses.
  bool reseal();
  // frame runs frame `n` of `role` on the calling crew thread.
  void frame(const Role& role, size_t role_index, size_t n, std::vector<uint8_t>* out);

  // churnLoop joins and leaves until stop_ is set; churnOnce one round.
  void churnLoop();
  void stopChurn();
  bool churnOnce(test::Member& guest);
  bool inMeeting(test::Member& m, const MeetingDesc& desc);

  SharedMeetings* shared_;
  const MeetingDesc desc_ = test::TestHost::Meeting("bench-churn");
  const MeetingDesc side_ = test::TestHost::Meeting("bench-churn-side");
  std::vector<test::Member*> members_;  // alice, bob, carol
  std::vector<test::Member*> guests_;
  std::vector<Halcyx*> engines_;
  std::vector<MeetingUserID> senders_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
  // The packages of each opening role, refilled between batches, when no
  // crew thread reads them.
  std::vector<std::vector<uint8_t>> rings_[kRoles];
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(kFrameSize, 0x5A);

  std::mutex pace_mutex_;
  std::condition_variable pace_;
  bool stop_ = false;  // guarded by pace_mutex_
  std::atomic<uint64_t> failed_opens_{0};
  std::atomic<uint64_t> failed_seals_{0};
  std::atomic<uint64_t> opens_{0};
  std::atomic<uint64_t> churn_rounds_{0};
  std::atomic<uint64_t> churn_failures_{0};
  uint64_t rekeys_ = 0;
  double churn_seconds_ = 0;
};

// threadCpuSeconds is the calling thread's CPU time so far.
double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

ChurnMeeting* g_churn = nullptr;
bool g_churn_tried = false;

ChurnMeeting* ChurnMeeting::Get() {
  if (g_churn_tried) return g_churn;
  g_churn_tried = true;
  SharedMeetings* shared = SharedMeetings::Get();
  if (shared == nullptr) return nullptr;
  auto* churn = new ChurnMeeting(shared);
  // Left, and its figures printed, while the host still runs.
  shared->AtEnd([churn] {
    churn->end();
    delete churn;
    g_churn = nullptr;
  });
  if (churn->start()) g_churn = churn;
  return g_churn;
}

bool ChurnMeeting::start() {
  test::MeetingBench& bench = shared_->Bench();
  members_ = {&shared_->Member(0), &shared_->Member(1), &bench.Add("carol")};
  guests_ = {&bench.Add("guest-a"), &bench.Add("guest-b")};
  for (test::Member* m : members_) {
    engines_.push_back(&test::EngineOf(*m->p));
    senders_.push_back(m->p->Record().u);
  }
  for (test::Member* m : members_) {
    meetings_.push_back(bench.Join(*m, desc_));
    if (!meetings_.back()) return false;
    bench.Main(*m, [&](Halcyx&, const std::shared_ptr<Context>& ctx) {
      meetings_.back()->SetMeetingOption(ctx, MeetingOptionType_RATCHET, false);
    });
    meetings_.back()->GetRekeyController().SetRekeyTimeout(std::chrono::seconds(1));
  }
  bench.Host().Server().SetLeader(desc_.mid, members_[0]->p->Record());
  return bench.Host().PumpUntil([&] {
    for (size_t i = 0; i < members_.size(); ++i) {
      const auto g = engine(i).GetLegacyEncryptionGeneration(desc_);
      if (!g.HasResult() || g.GetResult() == 0) return false;
    }
    return true;
  });
}

void ChurnMeeting::end() {
  test::MeetingBench& bench = shared_->Bench();
  if (churn_seconds_ > 0) {
    std::printf(
        "frame_threads_churn: %llu failed opens of %llu, %llu failed seals; %llu rekeys, %llu "
        "churn rounds (%llu failed) in %.1f s of churn\n",
        static_cast<unsigned long long>(failed_opens_.load()),
        static_cast<unsigned long long>(opens_.load()),
        static_cast<unsigned long long>(failed_seals_.load()),
        static_cast<unsigned long long>(rekeys_),
        static_cast<unsigned long long>(churn_rounds_.load()),
        static_cast<unsigned long long>(churn_failures_.load()), churn_seconds_);
    std::fflush(stdout);
  }
  for (size_t i = 0; i < meetings_.size(); ++i) {
    if (!meetings_[i]) continue;
    bench.Main(*members_[i],
               [&](Halcyx&, const std::shared_ptr<Context>& ctx) { meetings_[i]->Leave(ctx); });
  }
  meetings_.clear();
}

uint32_t ChurnMeeting::newest() {
  const auto g = engine(0).GetLatestMeetingKeyGeneration(desc_);
  return g.HasResult() ? g.GetResult() : 0;
}

bool ChurnMeeting::reseal() {
  for (size_t r = 0; r < kRoles; ++r) {
    const Role& role = kRoleTable[r];
    if (role.seal) continue;
    rings_[r].resize(kRing);
    for (auto& package : rings_[r]) {
      package.resize(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, kFrameSize));
      unsigned long len = 0;
      if (!engine(role.sender)
               .Encrypt(package.data(), len, plain_.data(), plain_.size(), desc_,
                        sender(role.sender), role.key_domain, kLengthField)
               .HasResult()) {
        return false;
      }
      package.resize(len);
    }
  }
  return true;
}

void ChurnMeeting::frame(const Role& role, size_t role_index, size_t n, std::vector<uint8_t>* out) {
  unsigned long len = 0;
  if (role.seal) {
    if (!engine(0)
             .Encrypt(out->data(), len, plain_.data(), plain_.size(), desc_, sender(0),
                      role.key_domain, kLengthField)
             .HasResult()) {
      failed_seals_.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  const std::vector<uint8_t>& package = rings_[role_index][n % kRing];
  if (!engine(0)
           .Decrypt(out->data(), len, package.data(), package.size(), desc_, sender(role.sender),
                    role.key_domain, kLengthField)
           .HasResult()) {
    failed_opens_.fetch_add(1, std::memory_order_relaxed);
  }
  opens_.fetch_add(1, std::memory_order_relaxed);
}

bool ChurnMeeting::inMeeting(test::Member& m, const MeetingDesc& desc) {
  bool in = false;
  test::OnHalcyx(*m.p, [&](Halcyx& engine) {
    try {
      engine.GetMeeting(desc);
      in = true;
    } catch (const std::exception&) {
    }
  });
  return in;
}

bool ChurnMeeting::churnOnce(test::Member& guest) {
  test::MeetingBench& bench = shared_->Bench();
  test::Member& alice = *members_[0];
  auto until = [&](test::Member& m, const MeetingDesc& desc, bool in) {
    return bench.Host().PumpUntil([&] { return inMeeting(m, desc) == in; });
  };
  // The guest comes and alice opens a meeting of her own; then both go.
  return guest.p->Join(desc_) && until(guest, desc_, true) && alice.p->Join(side_) &&
         until(alice, side_, true) && guest.p->Leave(desc_.mid) && until(guest, desc_, false) &&
         alice.p->Leave(side_.mid) && until(alice, side_, false);
}

void ChurnMeeting::churnLoop() {
  for (size_t round = 0;; ++round) {
    if (!churnOnce(*guests_[round % guests_.size()])) {
      churn_failures_.fetch_add(1);
      return;
    }
    churn_rounds_.fetch_add(1);
    // A few departures a second, which the rekey timeout gathers into about
    // one rekey a second; unpaced, the guests would come and go hundreds
    // of times a second.
    std::unique_lock<std::mutex> lock(pace_mutex_);
    if (pace_.wait_for(lock, kChurnPause, [&] { return stop_; })) return;
  }
}

void ChurnMeeting::stopChurn() {
  std::lock_guard<std::mutex> lock(pace_mutex_);
  stop_ = true;
  pace_.notify_all();
}

// Ballast keeps `count` threads sealing frames with the plain package call
// until it goes.
class Ballast {
 public:
  explicit Ballast(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, kFrameSize));
        aesgcm::InitializationVector iv{};
        while (!stop_.load(std::memory_order_relaxed)) {
          NextMediaIv(iv);
          size_t len = 0;
          aesgcm::encrypt_and_package_e2ee(kLengthField, out.data(), &len, MediaFrame(),
                                           kFrameSize, MediaFrameKey(), iv, kMediaGeneration);
          benchmark::DoNotOptimize(len);
        }
      });
    }
  }
  ~Ballast() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void ChurnMeeting::Run(benchmark::State& state, size_t threads, bool churn) {
  // Every core that the crew of eight keeps busy is kept busy here too.
  const Ballast ballast(churn || threads >= kRoles ? 0 : kRoles - threads);
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t batch = 0;                    // guarded by mutex
  size_t done = 0;                       // guarded by mutex
  bool quit = false;                     // guarded by mutex
  std::vector<double> seconds(threads);  // each thread's, read after `done`
  std::vector<double> cpu(threads);      // each thread's CPU seconds, summed

  std::vector<std::thread> crew;
  for (size_t t = 0; t < threads; ++t) {
    crew.emplace_back([&, t] {
      std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, kFrameSize));
      uint64_t seen = 0;
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          cv.wait(lock, [&] { return quit || batch != seen; });
          if (quit) return;
          seen = batch;
        }
        const double cpu_begin = threadCpuSeconds();
        const Clock::time_point begin = Clock::now();
        for (size_t n = 0; n < kBatch; ++n) {
          // A lone thread cycles through every role; each of eight keeps its
          // own.
          const size_t r = threads == kRoles ? t : (t + n) % kRoles;
          frame(kRoleTable[r], r, n, &out);
        }
        const std::chrono::duration<double> took = Clock::now() - begin;
        const double cpu_took = threadCpuSeconds() - cpu_begin;
        std::lock_guard<std::mutex> lock(mutex);
        seconds[t] = took.count();
        cpu[t] += cpu_took;
        ++done;
        cv.notify_all();
      }
    });
  }

  const uint32_t first = newest();
  {
    std::lock_guard<std::mutex> lock(pace_mutex_);
    stop_ = false;
  }
  const Clock::time_point began = Clock::now();
  std::thread churner;
  if (churn) churner = std::thread([this] { churnLoop(); });
  for (auto _ : state) {
    if (!reseal()) {
      state.SkipWithError("a sender refused to seal");
      break;
    }
    std::unique_lock<std::mutex> lock(mutex);
    done = 0;
    ++batch;
    cv.notify_all();
    cv.wait(lock, [&] { return done == threads; });
    double sum = 0;
    for (double s : seconds) sum += s;
    state.SetIterationTime(sum / static_cast<double>(threads));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    quit = true;
  }
  cv.notify_all();
  for (auto& thread : crew) thread.join();
  stopChurn();
  if (churner.joinable()) churner.join();
  if (churn) {
    rekeys_ += newest() - first;
    churn_seconds_ += std::chrono::duration<double>(Clock::now() - began).count();
  }
  double cpu_sum = 0;
  for (double c : cpu) cpu_sum += c;
  const double frames = static_cast<double>(state.iterations() * kBatch * threads);
  if (frames > 0) state.counters["cpu_ns_per_frame"] = cpu_sum * 1e9 / frames;
  state.counters["failed_opens"] = static_cast<double>(failed_opens_.load());
  state.counters["rekeys"] = static_cast<double>(rekeys_);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch * threads));
}

ChurnMeeting* ChurnOrSkip(benchmark::State& state) {
  ChurnMeeting* churn = ChurnMeeting::Get();
  if (churn == nullptr) state.SkipWithError("no meeting");
  return churn;
}

void frame_threads_churn(benchmark::State& state) {
  if (ChurnMeeting* churn = ChurnOrSkip(state)) {
    churn->Run(state, static_cast<size_t>(state.range(0)), true);
  }
}

void frame_threads_quiet(benchmark::State& state) {
  if (ChurnMeeting* churn = ChurnOrSkip(state)) {
    churn->Run(state, static_cast<size_t>(state.range(0)), false);
  }
}

// Long enough runs that each sees a few rekeys; few of them, since each
// takes seconds.
BENCHMARK(frame_threads_churn)->Arg(8)->UseManualTime()->MinTime(3)->Repetitions(5);
BENCHMARK(frame_threads_quiet)->Arg(1)->UseManualTime()->MinTime(0.5)->Repetitions(5);

}  // namespace
}  // namespace bench
}  // namespace halcyx
