// Runs every registered benchmark, then prints, for each pair of a library
// operation and its baseline, "ratio NAME VALUE GOAL": the operation's best
// CPU time per iteration over the baseline's (wall time for the pairs marked
// so). The ratio rather than the raw
// time is what is compared across machines; CI builds this but does not judge
// the numbers.
//
// Best rather than median: on a shared machine interference (a busy sibling
// hyperthread, a lower clock) only ever adds time, and it comes in bursts that
// make the repetitions bimodal, so the median can land in different modes for
// the two sides of one comparison. The fastest repetition is the closest
// estimate of the code's own cost.
//
// Except for frame_mt8_churn, which compares medians: its crew's batch time
// is already a mean over eight threads, each on its own core at its own
// speed at that moment, while a lone thread's batch runs whole on one core;
// the best of the lone thread's repetitions is then one core's luckiest
// moment set against eight cores' average (the crew read 285-305 us per
// batch in every run, the lone thread 215-295 us). And identities_growth,
// whose runs spread over several threads likewise (see its entry).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "meeting_fixture.h"
#include "session_route_bench.h"

namespace {

struct Comparison {
  const char* ratio;     // the name printed
  const char* measured;  // benchmark of the library's operation
  const char* baseline;  // benchmark of the plain library doing the same work
  double goal;           // the ratio not to exceed
  double times = 1;      // how many runs of the baseline the operation does the work of
  // Wall time instead of CPU time: the benchmarks time themselves on their
  // crews' threads (manual time).
  bool wall = false;
  // The medians of the wall times instead of the best (see above).
  bool median = false;
};

const Comparison kComparisons[] = {
    {"package_encrypt_100", "encrypt_and_package_e2ee/100", "baseline_evp_encrypt/100", 1.25},
    {"package_encrypt_1200", "encrypt_and_package_e2ee/1200", "baseline_evp_encrypt/1200", 1.25},
    {"package_encrypt_16384", "encrypt_and_package_e2ee/16384", "baseline_evp_encrypt/16384", 1.10},
    {"package_decrypt_100", "decrypt_package/100", "baseline_evp_decrypt/100", 1.25},
    {"package_decrypt_1200", "decrypt_package/1200", "baseline_evp_decrypt/1200", 1.25},
    {"package_decrypt_16384", "decrypt_package/16384", "baseline_evp_decrypt/16384", 1.10},
    {"media_encrypt_100", "media_crypto_encrypt/100", "encrypt_and_package_e2ee/100", 1.5},
    {"media_encrypt_1200", "media_crypto_encrypt/1200", "encrypt_and_package_e2ee/1200", 1.10},
    {"media_decrypt_100", "media_crypto_decrypt/100", "decrypt_package/100", 1.5},
    {"media_decrypt_1200", "media_crypto_decrypt/1200", "decrypt_package/1200", 1.10},
    {"sign_hash", "sign_hash", "baseline_crypto_sign_detached", 1.10},
    {"verify_hash", "verify_hash", "baseline_crypto_sign_verify_detached", 1.10},
    {"dizu_heartbeat", "dizu_hash_heartbeat", "baseline_sha256_serialized", 1.5},
    {"server_signature_verify", "server_signature_verify",
     "baseline_server_signature_crypto_sign_verify_detached", 1.10},
    {"pack_verify", "pack_verify", "baseline_pack_verify_crypto_sign_verify_detached", 4.5},
    {"hb_verify_10", "hb_verify/10", "baseline_crypto_sign_verify_detached", 1.3},
    {"frame_encrypt_100", "frame_encrypt/100", "encrypt_and_package_e2ee/100", 1.5},
    {"frame_encrypt_1200", "frame_encrypt/1200", "encrypt_and_package_e2ee/1200", 1.15},
    {"frame_decrypt_100", "frame_decrypt/100", "decrypt_package/100", 1.5},
    {"frame_decrypt_1200", "frame_decrypt/1200", "decrypt_package/1200", 1.15},
    {"rekey_1000", "rekey/1000", "baseline_seed_box", 2.0, 1000},
    {"rekey_1000_cached", "rekey_cached/1000", "baseline_x25519", 0.15, 1000},
    {"seed_open_cached", "seed_open_cached", "baseline_x25519", 0.2},
    {"jwt_verify_rs256", "jwt_verify_rs256", "baseline_evp_verify_rs256", 1.15},
    {"jwt_verify_es256", "jwt_verify_es256", "baseline_evp_verify_es256", 1.15},
    {"verify_iat", "verify_iat", "baseline_verify_iat_signatures", 1.5},
    {"frame_mt8_churn", "frame_threads_churn/8", "frame_threads_quiet/1", 1.3, 1, true, true},
    // A meeting of 40 against one of 10 (identities_bench.cpp): 4.4 is linear
    // growth with a tenth to spare. Medians, as for frame_mt8_churn: a run is
    // the work of the worker, five job threads, the host's main thread and
    // the web service's thread on as many cores, and the best of the short
    // 10-participant runs is one lucky moment of all of them (3.1 against a
    // median of 4.1 ms in one run, which put the ratio at 4.56 while the
    // medians' was 4.12).
    {"identities_growth", "identities/40", "identities/10", 4.4, 1, true, true},
    // One board post routed through a session of an adapter with 8 sessions
    // against the same post handed straight to the library
    // (session_route_bench.cpp): the module's conversions and its question
    // of the host's meeting object at most as dear as the library's own
    // routing.
    {"session_route_8", "session_route/8", "baseline_engine_post/8", 2.0},
};

// Scaling compares one operation at two sizes: `growth` prints (cost at the
// large size / cost at the small one) / (large / small), at most 1 when the
// cost grows at most linearly; `per_unit` prints (large cost - small cost) /
// (large - small) over the baseline's cost (not printed without a per_unit
// name).
struct Scaling {
  const char* growth;
  const char* per_unit;
  const char* small;  // benchmark at the small size
  const char* large;  // benchmark at the large size
  double small_size;
  double large_size;
  const char* baseline;
  double growth_goal;
  double per_unit_goal;
};

const Scaling kScalings[] = {
    {"hb_build_growth", "hb_build_per_member", "hb_build/100", "hb_build/1000", 100, 1000,
     "baseline_crypto_sign_verify_detached", 1.2, 0.05},
    {"chain_apply_growth", "chain_apply_per_member", "chain_apply/100", "chain_apply/1000", 100,
     1000, "baseline_crypto_sign_verify_detached", 1.2, 0.1},
    {"hb_verify_growth", "hb_verify_per_member", "hb_verify/100", "hb_verify/1000", 100, 1000,
     "baseline_crypto_sign_verify_detached", 1.2, 0.05},
    {"rekey_growth", nullptr, "rekey/100", "rekey/1000", 100, 1000, nullptr, 1.2, 0},
};

// RatioReporter prints what the console reporter prints and keeps every
// repetition's CPU time per benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, so that a saved run stays plain text.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (run.run_type == Run::RT_Iteration) {
        samples_[name].push_back(run.GetAdjustedCPUTime());
        wall_samples_[name].push_back(run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedCPUTime();
        wall_medians_[name] = run.GetAdjustedRealTime();
      }
    }
  }

  // Best CPU time of `name` over its repetitions; the median aggregate when
  // only aggregates were reported; NaN when it did not run.
  double Best(const std::string& name) const { return best(name, samples_, medians_); }
  // BestWall is Best of the wall (or manual) time.
  double BestWall(const std::string& name) const {
    return best(name, wall_samples_, wall_medians_);
  }
  // MedianWall is the median aggregate of the wall (or manual) time; the
  // only run's time without repetitions; NaN when it did not run.
  double MedianWall(const std::string& name) const {
    auto m = wall_medians_.find(name);
    if (m != wall_medians_.end()) return m->second;
    auto it = wall_samples_.find(name);
    return it != wall_samples_.end() && it->second.size() == 1 ? it->second.front() : NAN;
  }

 private:
  using Samples = std::map<std::string, std::vector<double>>;
  using Medians = std::map<std::string, double>;
  static double best(const std::string& name, const Samples& samples, const Medians& medians) {
    auto it = samples.find(name);
    if (it != samples.end() && !it->second.empty()) {
      return *std::min_element(it->second.begin(), it->second.end());
    }
    auto m = medians.find(name);
    return m != medians.end() ? m->second : NAN;
  }

  Samples samples_;
  Medians medians_;
  Samples wall_samples_;
  Medians wall_medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  halcyx::bench::SharedMeetings::End();
  halcyx::bench::EndSessionRoutes();
  std::cout.flush();
  for (const Comparison& c : kComparisons) {
    auto time = [&](const char* name) {
      if (c.median) return reporter.MedianWall(name);
      return c.wall ? reporter.BestWall(name) : reporter.Best(name);
    };
    const double measured = time(c.measured);
    const double baseline = time(c.baseline);
    if (std::isnan(measured) || std::isnan(baseline) || baseline <= 0) continue;
    std::printf("ratio %s %.2f %.2f\n", c.ratio, measured / (baseline * c.times), c.goal);
  }
  for (const Scaling& c : kScalings) {
    const double small = reporter.Best(c.small);
    const double large = reporter.Best(c.large);
    const double baseline = c.per_unit != nullptr ? reporter.Best(c.baseline) : NAN;
    if (std::isnan(small) || std::isnan(large) || small <= 0) continue;
    std::printf("ratio %s %.2f %.2f\n", c.growth, (large / small) / (c.large_size / c.small_size),
                c.growth_goal);
    if (std::isnan(baseline) || baseline <= 0) continue;
    std::printf("ratio %s %.4f %.2f\n", c.per_unit,
                (large - small) / (c.large_size - c.small_size) / baseline, c.per_unit_goal);
  }
  std::fflush(stdout);
  benchmark::Shutdown();
  return 0;
}
