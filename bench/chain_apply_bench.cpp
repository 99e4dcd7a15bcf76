// A follower applying a coalesced chain (links of 101 members) of 10, 100
// and 1,000 keyed members, from an empty tail link hash, with every member's
// key pack already fully verified in the store: the walk, the inflation, the
// link checks, the conversion and the commit. Compared with one libsodium
// Ed25519 verify (signing_bench.cpp) as the growth and per-member ratios.

#include <benchmark/benchmark.h>

#include <memory>

#include "follower_fixture.h"
#include "lpl/runner.h"
#include "support/lpl/runner_access.h"

namespace {

using namespace halcyx;  // NOLINT: the benchmark reads as library code

void chain_apply(benchmark::State& state) {
  bench::FollowerFixture& f = bench::TheFollowerFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const size_t members = static_cast<size_t>(state.range(0));
  // Applied again and again to an emptied list: the same heartbeat each
  // time, which its previous-heartbeat check takes as seen before.
  const client::LPLHeartbeat hb = f.writer->Next(f.tails[members], 1, 0, 1, 1);
  for (auto _ : state) {
    // A follower that knows no link yet, as after a change of leader.
    lpl::RunnerTestAccess::SetTailLinkHash(*f.runner, "");
    lpl::RunnerTestAccess::WithMembership(*f.runner, [](lpl::Membership& m) {
      m.current() = std::make_shared<lpl::State>();
      m.users().clear();
    });
    const auto links = lpl::RunnerTestAccess::Apply(*f.runner, f.ctx, f.leader, hb,
                                                    lpl::Runner::MonotonicTimestampOptions::Skip);
    benchmark::DoNotOptimize(links.size());
  }
  if (lpl::RunnerTestAccess::CurrentPtr(*f.runner)->keyed.size() != members) {
    state.SkipWithError("not every member was applied");
  }
}
BENCHMARK(chain_apply)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
