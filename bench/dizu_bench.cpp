// The canonical hash of a message the size of a leader heartbeat's payload
// (a list of server keys: nested records, byte strings, a repeated field)
// against plain SHA-256 over the same message's serialised bytes, which is
// what hashing would cost without a canonical encoding.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>

#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/types.pb.h"

namespace {

std::string Filled(size_t size, uint8_t first) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(first + i);
  return out;
}

// Six keys as the key server sends them: a 34-byte tagged key with its
// lifespan, a 64-byte signature, a fingerprint and a DER P-256 signature.
halcyxd::v1::ServerKeys HeartbeatSized() {
  halcyxd::v1::ServerKeys keys;
  for (int i = 0; i < 6; ++i) {
    halcyxd::v1::ServerKey* k = keys.add_keys();
    k->mutable_key()->mutable_key()->set_value(Filled(34, static_cast<uint8_t>(i)));
    k->mutable_key()->mutable_lifespan()->mutable_start()->set_unix_nanos(
        1'700'000'000'000'000'000 + i);
    k->mutable_key()->mutable_lifespan()->mutable_end()->set_unix_nanos(1'702'592'000'000'000'000 +
                                                                        i);
    k->mutable_sig()->set_value(Filled(64, static_cast<uint8_t>(0x40 + i)));
    k->set_fingerprint("sha256:" + Filled(32, static_cast<uint8_t>('a' + i)));
    k->mutable_keyserver_binding_bundle()->mutable_sig()->set_value(
        Filled(71, static_cast<uint8_t>(0x80 + i)));
  }
  return keys;
}

const halcyxd::v1::ServerKeys& Message() {
  static const halcyxd::v1::ServerKeys message = HeartbeatSized();
  return message;
}

void dizu_hash_heartbeat(benchmark::State& state) {
  const halcyxd::v1::ServerKeys& m = Message();
  for (auto _ : state) {
    std::array<uint8_t, 32> digest = dizu::DizuHash(m);
    benchmark::DoNotOptimize(digest);
  }
}

void baseline_sha256_serialized(benchmark::State& state) {
  std::string bytes;
  if (!Message().SerializeToString(&bytes)) {
    state.SkipWithError("serialise");
    return;
  }
  const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, md, nullptr) != 1) {
      state.SkipWithError("EVP_Digest");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_free(const_cast<EVP_MD*>(md));
}

BENCHMARK(dizu_hash_heartbeat);
BENCHMARK(baseline_sha256_serialized);

}  // namespace
