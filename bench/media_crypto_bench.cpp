// The media crypto's whole per-frame path (schedule, frame-key table, IV
// counter, package) against the bare package writer and reader under the
// same frame key, in frames of one sender and key domain. Key, frame,
// buffers and packages are shared with the baselines (media_inputs.h).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "media_inputs.h"
#include "meeting/meeting_crypto.h"
#include "tarnik/cpp/media_package.h"

namespace {

using halcyx::aesgcm::StandaloneE2EEMeetingCrypto;
namespace aesgcm = halcyx::tarnik::encryption::symmetric::aesgcm;
namespace bench = halcyx::bench;

// A crypto with the meeting strings and one generation in use.
void Prepare(StandaloneE2EEMeetingCrypto* crypto) {
  const std::string& number = bench::MediaMeetingNumber();
  const std::string& mid = bench::MediaMeetingId();
  crypto->SetMeetingInfo(reinterpret_cast<const unsigned char*>(number.data()), number.size(),
                         reinterpret_cast<const unsigned char*>(mid.data()), mid.size());
  const std::vector<uint8_t>& key = bench::MediaMeetingKey();
  crypto->Schedule(key.data(), key.size(), bench::kMediaGeneration, 0);
}

bool Seal(StandaloneE2EEMeetingCrypto* crypto, size_t n, uint8_t* out, size_t* len) {
  const std::vector<uint8_t>& sender = bench::MediaSender();
  return crypto->Encrypt(out, len, bench::MediaFrame(), n, sender.data(), sender.size(),
                         bench::kMediaKeyDomain, bench::kMediaLengthField);
}

void media_crypto_encrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StandaloneE2EEMeetingCrypto crypto;
  Prepare(&crypto);
  uint8_t* out = bench::MediaPackageBuffer();
  // The baseline seals under MediaFrameKey: a package of the crypto's that
  // does not open under it would make the ratio compare different keys.
  size_t len = 0;
  std::vector<uint8_t> opened(n);
  size_t opened_len = 0;
  if (!Seal(&crypto, n, out, &len)) {
    state.SkipWithError("encryption");
    return;
  }
  try {
    aesgcm::decrypt_package(bench::kMediaLengthField, opened.data(), &opened_len, out, len,
                            bench::MediaFrameKey());
  } catch (const std::exception&) {
    state.SkipWithError("not the baseline's frame key");
    return;
  }
  for (auto _ : state) {
    if (!Seal(&crypto, n, out, &len)) {
      state.SkipWithError("encryption");
      break;
    }
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void media_crypto_decrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StandaloneE2EEMeetingCrypto crypto;
  Prepare(&crypto);
  // The baseline's packages: they open only under the same frame key.
  const auto& packages = bench::MediaPackages(n);
  const std::vector<uint8_t>& sender = bench::MediaSender();
  uint8_t* out = bench::MediaPackageBuffer();
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& package = packages[next];
    next = (next + 1) % packages.size();
    size_t len = 0;
    if (!crypto.Decrypt(out, &len, package.data(), package.size(), sender.data(), sender.size(),
                        bench::kMediaKeyDomain, bench::kMediaLengthField)) {
      state.SkipWithError("decryption");
      break;
    }
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void FrameSizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(1200); }

BENCHMARK(media_crypto_encrypt)->Apply(FrameSizes);
BENCHMARK(media_crypto_decrypt)->Apply(FrameSizes);

}  // namespace
