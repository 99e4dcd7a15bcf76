// The per-frame path against plain EVP AES-256-GCM doing the same work: one
// cipher context keyed once, only the IV changed per frame, the 4-byte
// generation as additional data. Every frame of a stream uses one key, as a
// sender's frames do.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tarnik/cpp/media_package.h"

namespace {

namespace aesgcm = halcyx::tarnik::encryption::symmetric::aesgcm;
using halcyx::tarnik::encryption::symmetric::SecretKey;

constexpr size_t kLengthField = 2;
constexpr uint32_t kGeneration = 7;
// Where the ciphertext starts in a package with H = 2 and A = 4; the baseline
// writes to the same offset so that both see the same alignment.
constexpr size_t kCiphertextOffset = kLengthField + 18;
// Packages made ahead for the decryption runs, each with its own IV.
constexpr size_t kPackages = 16;

const SecretKey& BenchKey() {
  static const SecretKey key = [] {
    SecretKey k;
    for (size_t i = 0; i < SecretKey::kSize; ++i)
      k.mutable_data()[i] = static_cast<uint8_t>(7 * i + 1);
    return k;
  }();
  return key;
}

// A sender's IV advances as a counter in its last bytes.
void NextIv(aesgcm::InitializationVector& iv) {
  for (size_t i = iv.size(); i-- > 8;) {
    if (++iv[i] != 0) break;
  }
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

void baseline_evp_encrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> frame(n, 0x5A);
  std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, n));
  const uint8_t aad[4] = {0, 0, 0, kGeneration};
  uint8_t tag[16];
  aesgcm::InitializationVector iv{};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, BenchKey().data(), nullptr) != 1) {
    state.SkipWithError("cipher context");
    return;
  }
  for (auto _ : state) {
    NextIv(iv);
    int len = 0;
    int final_len = 0;
    uint8_t* ct = out.data() + kCiphertextOffset;
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, sizeof aad) != 1 ||
        EVP_EncryptUpdate(ctx.get(), ct, &len, frame.data(), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), ct + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) != 1) {
      state.SkipWithError("encryption");
      break;
    }
    benchmark::DoNotOptimize(tag);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void encrypt_and_package_e2ee(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> frame(n, 0x5A);
  std::vector<uint8_t> out(aesgcm::ciphertext_size_estimate_e2ee(kLengthField, n));
  aesgcm::InitializationVector iv{};
  for (auto _ : state) {
    NextIv(iv);
    size_t len = 0;
    aesgcm::encrypt_and_package_e2ee(kLengthField, out.data(), &len, frame.data(), n, BenchKey(),
                                     iv, kGeneration);
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

std::vector<std::vector<uint8_t>> MakePackages(size_t n) {
  std::vector<std::vector<uint8_t>> packages(kPackages);
  const std::vector<uint8_t> frame(n, 0x5A);
  aesgcm::InitializationVector iv{};
  for (auto& package : packages) {
    NextIv(iv);
    aesgcm::encrypt_and_package_e2ee(kLengthField, package, frame, BenchKey(), iv, kGeneration);
  }
  return packages;
}

void baseline_evp_decrypt(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto packages = MakePackages(n);
  std::vector<uint8_t> out(n + 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, BenchKey().data(), nullptr) != 1) {
    state.SkipWithError("cipher context");
    return;
  }
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& package = packages[next];
    next = (next + 1) % kPackages;
    const uint8_t* iv = package.data() + kLengthField + 1;
    const uint8_t* aad = iv + 13;
    const uint8_t* ct = package.data() + kCiphertextOffset;
    uint8_t tag[16];
    for (size_t i = 0; i < sizeof tag; ++i) tag[i] = ct[n + i];
    int len = 0;
    int final_len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, 4) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) != 1) {
      state.SkipWithError("decryption");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void decrypt_package(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto packages = MakePackages(n);
  std::vector<uint8_t> out(n + 16);
  size_t next = 0;
  for (auto _ : state) {
    const std::vector<uint8_t>& package = packages[next];
    next = (next + 1) % kPackages;
    size_t len = 0;
    aesgcm::decrypt_package(kLengthField, out.data(), &len, package.data(), package.size(),
                            BenchKey());
    benchmark::DoNotOptimize(len);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void FrameSizes(benchmark::internal::Benchmark* b) { b->Arg(100)->Arg(1200)->Arg(16384); }

BENCHMARK(baseline_evp_encrypt)->Apply(FrameSizes);
BENCHMARK(encrypt_and_package_e2ee)->Apply(FrameSizes);
BENCHMARK(baseline_evp_decrypt)->Apply(FrameSizes);
BENCHMARK(decrypt_package)->Apply(FrameSizes);

}  // namespace
