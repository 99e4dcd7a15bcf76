// The media crypto's whole per-frame path (schedule, frame-key table, IV
// counter, package) against the bare package writer and reader under the
// same frame key, in frames of one sender and key domain.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "meeting/meeting_crypto.h"
#include "tarnik/cpp/media_package.h"

namespace {

using halcyx::aesgcm::StandaloneE2EEMeetingCrypto;
namespace aesgcm = halcyx::tarnik::encryption::symmetric::aesgcm;

constexpr size_t kLengthField = 2;
constexpr size_t kPackages = 16;
const std::vector<uint8_t> kSender = {0x00, 'b', 'e', 'n', 'c', 'h'};

// A crypto with the meeting strings and one generation in use.
void Prepare(StandaloneE2EEMeetingCrypto* crypto) {
  const std::string number = "123456789";
  const std::string mid = "bench-meeting-id==";
  crypto->SetMeetingInfo(reinterpret_cast<const unsigned char*>(number.data()), number.size(),
                         reinterpret_cast<const unsigned char*>(mid.data()), mid.size());
  const std::vector<uint8_t> key(32, 0x42);
  crypto->Schedule(key.data(), key.size(), 256, 0);
}

bool Seal(StandaloneE2EEMeetingCrypto* crypto, const std::vector<uint8_t>& frame,
          std::vector<uint8_t>* out, size_t* len) {
  return crypto->Encrypt(out->data(), len, frame.data(), frame.size(), kSender.data(),
                         kSender.size(), 7, kLengthField);
}

void media_crypto_encrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  StandaloneE2EEMeetingCrypto crypto;
  Prepare(&crypto);
  const std::vector<uint8_t> frame(n, 0x5A);
  std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, n));
  for (auto _ : state) {
    size_t len = 0;
    if (!Seal(&crypto, frame, &out, &len)) {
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
  const std::vector<uint8_t> frame(n, 0x5A);
  std::vector<std::vector<uint8_t>> packages(kPackages);
  for (auto& package : packages) {
    package.resize(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, n));
    size_t len = 0;
    if (!Seal(&crypto, frame, &package, &len)) {
      state.SkipWithError("encryption");
      return;
    }
    package.resize(len);
  }
  std::vector<uint8_t> out(n + 16);
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& package = packages[next];
    next = (next + 1) % kPackages;
    size_t len = 0;
    if (!crypto.Decrypt(out.data(), &len, package.data(), package.size(), kSender.data(),
                        kSender.size(), 7, kLengthField)) {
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
