// A media frame through the engine's Encrypt and Decrypt in a legacy
// meeting: the meeting lookup, the frame call and the media crypto behind
// it, against the bare package writer and reader of media_package_bench.cpp.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "meeting_fixture.h"
#include "tarnik/cpp/media_package.h"

namespace halcyx {
namespace bench {
namespace {

namespace aesgcm = tarnik::encryption::symmetric::aesgcm;

constexpr unsigned long kLengthField = 2;
constexpr unsigned int kKeyDomain = 7;
constexpr size_t kPackages = 16;

// Seal is `frame` sealed by participant `i`'s engine into `out`; false when
// the engine refuses it.
bool Seal(SharedMeetings& meeting, size_t i, const std::vector<uint8_t>& frame,
          std::vector<uint8_t>* out) {
  out->resize(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, frame.size()));
  unsigned long len = 0;
  const auto sealed = meeting.Engine(i).Encrypt(out->data(), len, frame.data(), frame.size(),
                                                meeting.Desc(), meeting.Sender(i), kKeyDomain,
                                                kLengthField);
  if (!sealed.HasResult()) return false;
  out->resize(len);
  return true;
}

// MeetingOrSkip is the shared meeting; null, with the benchmark skipped,
// when it could not be made.
SharedMeetings* MeetingOrSkip(benchmark::State& state) {
  SharedMeetings* meeting = SharedMeetings::Get();
  if (meeting == nullptr) state.SkipWithError("no meeting");
  return meeting;
}

void frame_encrypt(benchmark::State& state) {
  SharedMeetings* meeting = MeetingOrSkip(state);
  if (meeting == nullptr) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> frame(n, 0x5A);
  std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, n));
  Halcyx& engine = meeting->Engine(0);
  const MeetingUserID sender = meeting->Sender(0);
  for (auto _ : state) {
    unsigned long len = 0;
    if (!engine.Encrypt(out.data(), len, frame.data(), n, meeting->Desc(), sender, kKeyDomain,
                        kLengthField)
             .HasResult()) {
      state.SkipWithError("encryption");
      break;
    }
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Alice opens frames bob sealed, as a receiver does.
void frame_decrypt(benchmark::State& state) {
  SharedMeetings* meeting = MeetingOrSkip(state);
  if (meeting == nullptr) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> frame(n, 0x5A);
  std::vector<std::vector<uint8_t>> packages(kPackages);
  for (auto& package : packages) {
    if (!Seal(*meeting, 1, frame, &package)) {
      state.SkipWithError("encryption");
      return;
    }
  }
  std::vector<uint8_t> out(n + 16);
  Halcyx& engine = meeting->Engine(0);
  const MeetingUserID sender = meeting->Sender(1);
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& package = packages[next];
    next = (next + 1) % kPackages;
    unsigned long len = 0;
    if (!engine.Decrypt(out.data(), len, package.data(), package.size(), meeting->Desc(), sender,
                        kKeyDomain, kLengthField)
             .HasResult()) {
      state.SkipWithError("decryption");
      break;
    }
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void FrameSizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(1200); }

BENCHMARK(frame_encrypt)->Apply(FrameSizes);
BENCHMARK(frame_decrypt)->Apply(FrameSizes);

}  // namespace
}  // namespace bench
}  // namespace halcyx
