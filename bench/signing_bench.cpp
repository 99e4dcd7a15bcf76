// Signing and verifying a hash under a context against plain libsodium over
// the 64-byte message that the labelled form signs: SHA-256 of the context
// followed by the hash.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/symmetric.h"

namespace {

namespace signing = halcyx::tarnik::signing;
using halcyx::tarnik::Hash32;
using halcyx::tarnik::encryption::symmetric::SecretKey;

constexpr std::string_view kContext = "benchmark signature context";

// All four benchmarks share this one key pair, hash and prebuilt message, so the plain and the
// labelled calls work on the same input. The seed and the hash are fixed byte patterns, which
// keeps the input the same from run to run.
struct Fixture {
  signing::KeyPair pair;
  Hash32 hash{};
  std::array<uint8_t, 64> message{};  // SHA-256(context) || hash
  bool ok = false;

  Fixture() {
    SecretKey seed;
    for (size_t i = 0; i < SecretKey::kSize; ++i) seed.mutable_data()[i] = static_cast<uint8_t>(i);
    pair = signing::generate_keypair_from_seed(seed);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xC0 + i);
    unsigned int digest_len = 0;
    // The digest is written straight into the first 32 bytes of message, and the memcpy below
    // fills bytes 32 to 63 with the hash. sodium_init returns 0 on the first call and 1 when the
    // library is already set up, so only a negative result counts as failure.
    ok = EVP_Digest(kContext.data(), kContext.size(), message.data(), &digest_len, EVP_sha256(),
                    nullptr) == 1 &&
         digest_len == 32 && sodium_init() >= 0;
    std::memcpy(message.data() + 32, hash.data(), hash.size());
  }
};

// The static is built on the first call, which each benchmark makes before its loop, so key
// generation and hashing stay out of the timings.
const Fixture& TheFixture() {
  static const Fixture fixture;
  return fixture;
}

void baseline_crypto_sign_detached(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  signing::DetachedSig sig{};
  for (auto _ : state) {
    // The length pointer may be null because a detached Ed25519 signature has a fixed size of 64
    // bytes.
    if (crypto_sign_detached(sig.data(), nullptr, f.message.data(), f.message.size(),
                             f.pair.private_key.raw().data()) != 0) {
      state.SkipWithError("crypto_sign_detached");
      break;
    }
    benchmark::DoNotOptimize(sig);
  }
}

void sign_hash(benchmark::State& state) {
  const Fixture& f = TheFixture();
  signing::DetachedSig sig{};
  for (auto _ : state) {
    signing::sign_hash(f.pair, kContext, f.hash, sig);
    benchmark::DoNotOptimize(sig);
  }
}

void baseline_crypto_sign_verify_detached(benchmark::State& state) {
  const Fixture& f = TheFixture();
  // The signature comes from the labelled call but is checked by plain libsodium over message.
  // Should the two layouts ever differ, the check fails and the benchmark ends with an error
  // instead of timing unlike work.
  const signing::DetachedSig sig = signing::sign_hash(f.pair, kContext, f.hash);
  for (auto _ : state) {
    if (crypto_sign_verify_detached(sig.data(), f.message.data(), f.message.size(),
                                    f.pair.public_key.raw().data()) != 0) {
      state.SkipWithError("crypto_sign_verify_detached");
      break;
    }
  }
}

void verify_hash(benchmark::State& state) {
  const Fixture& f = TheFixture();
  const signing::DetachedSig sig = signing::sign_hash(f.pair, kContext, f.hash);
  for (auto _ : state) {
    signing::verify_hash(f.pair.public_key, kContext, f.hash, sig);
  }
}

BENCHMARK(baseline_crypto_sign_detached);
BENCHMARK(sign_hash);
BENCHMARK(baseline_crypto_sign_verify_detached);
BENCHMARK(verify_hash);

}  // namespace
