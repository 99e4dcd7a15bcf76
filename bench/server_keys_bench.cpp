// Verifying a server signature through the user's store of server keys, as
// the key-pack verification does once per participant's pack: three stored
// keys, the one that verifies first, a fixed hash. The baseline is plain
// libsodium over the same 64-byte message: SHA-256 of the label followed by
// the hash.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "keyserver/server_keys.h"
#include "tarnik/cpp/sha256.h"
#include "tarnik/cpp/signing.h"
#include "support/lpl/trusted_server_keys.h"

namespace {

namespace signing = halcyx::tarnik::signing;
using halcyx::tarnik::Hash32;

constexpr char kLabel[] = "Halcyx-1-SharedServer-Sig-MeetingBinding";

struct Fixture {
  halcyx::test::TrustedServerKeys trusted;
  Hash32 hash{};
  signing::DetachedSig sig{};
  std::array<uint8_t, 64> message{};  // SHA-256(label) || hash
  halcyx::server_keys_api::HashForKey hash_for;
  bool ok = false;

  Fixture() {
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
    sig = signing::sign_hash(trusted.keys[0], kLabel, hash);
    const Hash32 label_hash = halcyx::tarnik::sha256::sha256(std::string(kLabel));
    std::memcpy(message.data(), label_hash.data(), label_hash.size());
    std::memcpy(message.data() + 32, hash.data(), hash.size());
    const Hash32 fixed = hash;
    hash_for = [fixed](const signing::PublicKey&) { return fixed; };
    ok = sodium_init() >= 0 && trusted.ok;
  }
};

const Fixture& TheFixture() {
  static const Fixture fixture;
  return fixture;
}

void server_signature_verify(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    f.trusted.store->VerifyServerSignature(f.trusted.ctx, kLabel, f.hash_for, f.sig, f.trusted.now);
  }
}
BENCHMARK(server_signature_verify);

void baseline_server_signature_crypto_sign_verify_detached(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const uint8_t* raw = f.trusted.keys[0].public_key.bytes().data() + 2;
  for (auto _ : state) {
    if (crypto_sign_verify_detached(f.sig.data(), f.message.data(), f.message.size(), raw) != 0) {
      state.SkipWithError("crypto_sign_verify_detached");
      break;
    }
  }
}
BENCHMARK(baseline_server_signature_crypto_sign_verify_detached);

}  // namespace
