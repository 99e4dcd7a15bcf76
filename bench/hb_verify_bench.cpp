// A follower's verify-and-apply of a heartbeat that changes no chain, at
// 10, 100 and 1,000 keyed members: the previous-heartbeat link, the annex
// and signature checks, the counters, the elapsed time and the commit of
// the list. Compared with one libsodium Ed25519 verify
// (baseline_crypto_sign_verify_detached, signing_bench.cpp).

#include <benchmark/benchmark.h>

#include <memory>

#include "follower_fixture.h"
#include "lpl/runner.h"
#include "support/lpl/runner_access.h"

namespace {

using namespace halcyx;  // NOLINT: the benchmark reads as library code

void hb_verify(benchmark::State& state) {
  bench::FollowerFixture& f = bench::TheFollowerFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const size_t members = static_cast<size_t>(state.range(0));
  const std::string& tail = f.tails[members];
  // The follower holds the list of `members` under `tail`.
  lpl::RunnerTestAccess::SetTailLinkHash(*f.runner, "");
  lpl::RunnerTestAccess::WithMembership(*f.runner, [](lpl::Membership& m) {
    m.current() = std::make_shared<lpl::State>();
    m.users().clear();
  });
  lpl::RunnerTestAccess::Apply(*f.runner, f.ctx, f.leader, f.writer->Next(tail, 1, 0, 0, 1),
                               lpl::Runner::MonotonicTimestampOptions::Skip);
  // The leader's next heartbeat, stamped with the one clock both share. It
  // is offered again and again with the list's t put back, so each round
  // runs every check.
  const client::LPLHeartbeat hb = f.writer->Next(tail, 2, 0, f.gctx.GetClock()->MonotonicTime(), 1);
  // A follower drops a heartbeat it applied last: the one before is put
  // back as the last verified too.
  const auto before = lpl::RunnerTestAccess::LastVerifiedHeartbeat(*f.runner);
  for (auto _ : state) {
    lpl::RunnerTestAccess::EditCurrent(*f.runner, [](lpl::State& s) { s.t = 1; });
    lpl::RunnerTestAccess::SetLastVerifiedHeartbeat(*f.runner, before);
    const auto links = lpl::RunnerTestAccess::Apply(*f.runner, f.ctx, f.leader, hb);
    benchmark::DoNotOptimize(links.size());
  }
  const auto current = lpl::RunnerTestAccess::CurrentPtr(*f.runner);
  if (current->keyed.size() != members || current->t != 2) {
    state.SkipWithError("the heartbeat was not applied");
  }
}
BENCHMARK(hb_verify)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
