// The per-frame path against plain EVP AES-256-GCM doing the same work: one
// cipher context keyed once, only the IV changed per frame, the 4-byte
// generation as additional data. Every frame of a stream uses one key, as a
// sender's frames do. Key, frame, buffers and packages are the ones the
// media-crypto benchmarks use (media_inputs.h), so that the package writer and
// reader measured here are a fair baseline for those too.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media_inputs.h"
#include "tarnik/cpp/media_package.h"

namespace {

namespace aesgcm = halcyx::tarnik::encryption::symmetric::aesgcm;
using halcyx::bench::kMediaGeneration;
using halcyx::bench::kMediaLengthField;
using halcyx::bench::MediaFrame;
using halcyx::bench::MediaFrameKey;
using halcyx::bench::MediaPackageBuffer;
using halcyx::bench::MediaPackages;
using halcyx::bench::NextMediaIv;

// Where the ciphertext starts in a package with H = 2 and A = 4; the baseline
// writes to the same offset so that both see the same alignment.
constexpr size_t kCiphertextOffset = kMediaLengthField + 18;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key is set once, before the timed loop, and each round passes only a new IV, so the key
// schedule is not part of the measured time. No IV length is set because 12 bytes is the GCM
// default in EVP.
void baseline_evp_encrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* frame = MediaFrame();
  uint8_t* out = MediaPackageBuffer();
  // The generation in big-endian order: 256 becomes 00 00 01 00.
  const uint8_t aad[4] = {static_cast<uint8_t>(kMediaGeneration >> 24),
                          static_cast<uint8_t>(kMediaGeneration >> 16),
                          static_cast<uint8_t>(kMediaGeneration >> 8),
                          static_cast<uint8_t>(kMediaGeneration)};
  uint8_t tag[16];
  aesgcm::InitializationVector iv{};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, MediaFrameKey().data(),
                                 nullptr) != 1) {
    state.SkipWithError("cipher context");
    return;
  }
  for (auto _ : state) {
    NextMediaIv(iv);
    int len = 0;
    int final_len = 0;
    uint8_t* ct = out + kCiphertextOffset;
    // GCM needs this order: IV, then additional data (a null output marks it as such), then the
    // frame, then the final step, and only then can the tag be read. The second update overwrites
    // len, so ct + len is the end of the ciphertext and not 4 bytes into it.
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, frame, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
      state.SkipWithError("encryption");
      break;
    }
    benchmark::DoNotOptimize(tag);
    benchmark::ClobberMemory();
  }
  // Throughput counts frame bytes only, without header or tag, in all four benchmarks, so their
  // rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Starts from the same zero IV as the baseline and advances it inside the timed loop too, so both
// sides pay for the counter step and seal under the same IV sequence.
void encrypt_and_package_e2ee(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* frame = MediaFrame();
  uint8_t* out = MediaPackageBuffer();
  aesgcm::InitializationVector iv{};
  for (auto _ : state) {
    NextMediaIv(iv);
    size_t len = 0;
    aesgcm::encrypt_and_package_e2ee(kMediaLengthField, out, &len, frame, n, MediaFrameKey(), iv,
                                     kMediaGeneration);
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void baseline_evp_decrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& packages = MediaPackages(n);
  uint8_t* out = MediaPackageBuffer();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The cipher has to be chosen before its IV length can be set, and the key follows in a third
  // call; the IV itself comes with each package.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, MediaFrameKey().data(), nullptr) != 1) {
    state.SkipWithError("cipher context");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& package = packages[next];
    next = (next + 1) % packages.size();
    // With a length field of 2, the IV is bytes 3 to 14, byte 15 is skipped, the additional data
    // is bytes 16 to 19 and the ciphertext starts at 20.
    const uint8_t* iv = package.data() + kMediaLengthField + 1;
    const uint8_t* aad = iv + 13;
    const uint8_t* ct = package.data() + kCiphertextOffset;
    uint8_t tag[16];
    // The tag follows the n ciphertext bytes, at 120 to 135 for n = 100. It is copied because the
    // ctrl call takes a non-const pointer and the package is const.
    for (size_t i = 0; i < sizeof tag; ++i) tag[i] = ct[n + i];
    int len = 0;
    int final_len = 0;
    // The expected tag must be set before the final step, which is where it is checked. The
    // plaintext is already in out by then, so only a final result of 1 shows that the package was
    // authentic.
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, 4) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, ct, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) != 1) {
      state.SkipWithError("decryption");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void decrypt_package(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& packages = MediaPackages(n);
  uint8_t* out = MediaPackageBuffer();
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& package = packages[next];
    // Cycles through the packages, from the last index 15 back to 0, so successive rounds open
    // different IVs and ciphertexts under one key.
    next = (next + 1) % packages.size();
    size_t len = 0;
    aesgcm::decrypt_package(kMediaLengthField, out, &len, package.data(), package.size(),
                            MediaFrameKey());
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// 16384 equals kMediaMaxFrame; a larger size here would read past the frame buffer.
void FrameSizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(1200)->Arg(16384); }

BENCHMARK(baseline_evp_encrypt)->Apply(FrameSizes);
BENCHMARK(encrypt_and_package_e2ee)->Apply(FrameSizes);
BENCHMARK(baseline_evp_decrypt)->Apply(FrameSizes);
BENCHMARK(decrypt_package)->Apply(FrameSizes);

}  // namespace
