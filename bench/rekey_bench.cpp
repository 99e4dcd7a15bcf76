// The leader's cost of one full rekey in a legacy meeting whose key packs
// are all cached and whose host answers at once, at 100 and 1,000 boxed
// participants, against the bare box of one seed: X25519, HKDF-SHA256 and
// an XChaCha20-Poly1305 seal with the plain libraries. A cold rekey makes
// every exchange anew; a rekey whose exchanges are kept, and a follower's
// opening of a box from a leader it knows, are set against bare X25519.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "meeting_fixture.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "support/meeting/meeting_access.h"

namespace halcyx {
namespace bench {
namespace {

// rekeyCrowded runs full rekeys of the crowded meeting of state.range(0)
// participants; `cold` wipes the kept exchanges before each, untimed.
void rekeyCrowded(benchmark::State& state, bool cold) {
  SharedMeetings* shared = SharedMeetings::Get();
  const std::shared_ptr<Meeting> meeting =
      shared != nullptr ? shared->Crowded(static_cast<size_t>(state.range(0))) : nullptr;
  if (!meeting) {
    state.SkipWithError("no meeting");
    return;
  }
  const auto ctx = test::WorkerContext();
  SeedBoxExchanges& exchanges = MeetingTestAccess::Exchanges(*meeting);
  try {
    // The warm rekeys start with every exchange kept.
    if (!cold) meeting->Rekey(ctx);
    for (auto _ : state) {
      if (cold) {
        state.PauseTiming();
        exchanges.ForgetAll();
        state.ResumeTiming();
      }
      meeting->Rekey(ctx);
    }
  } catch (const std::exception&) {
    state.SkipWithError("rekey");
  }
}

void rekey(benchmark::State& state) { rekeyCrowded(state, /*cold=*/true); }
void rekey_cached(benchmark::State& state) { rekeyCrowded(state, /*cold=*/false); }

// A follower opens the leader's latest box to it, the leader's exchange
// already kept from the box that keyed it.
void seed_open_cached(benchmark::State& state) {
  SharedMeetings* shared = SharedMeetings::Get();
  const std::vector<uint8_t> box = shared != nullptr ? shared->LastBox(1) : std::vector<uint8_t>();
  if (box.empty()) {
    state.SkipWithError("no box");
    return;
  }
  Meeting& bob = *shared->MeetingOf(1);
  const MeetingParticipant alice = shared->Participant(0);
  const auto ctx = test::WorkerContext();
  try {
    MeetingTestAccess::OpenSeedBox(bob, ctx, alice, box);
    for (auto _ : state) {
      const meeting_seed::OpenedSeed opened = MeetingTestAccess::OpenSeedBox(bob, ctx, alice, box);
      benchmark::DoNotOptimize(opened.generation);
    }
  } catch (const std::exception&) {
    state.SkipWithError("open");
  }
}

// One bare X25519 exchange with the plain library.
void baseline_x25519(benchmark::State& state) {
  std::array<uint8_t, crypto_scalarmult_SCALARBYTES> own{};
  std::array<uint8_t, crypto_scalarmult_SCALARBYTES> peer_secret{};
  std::array<uint8_t, crypto_scalarmult_BYTES> peer{};
  randombytes_buf(own.data(), own.size());
  randombytes_buf(peer_secret.data(), peer_secret.size());
  crypto_scalarmult_base(peer.data(), peer_secret.data());
  for (auto _ : state) {
    std::array<uint8_t, crypto_scalarmult_BYTES> shared{};
    if (crypto_scalarmult(shared.data(), own.data(), peer.data()) != 0) {
      state.SkipWithError("x25519");
      break;
    }
    benchmark::DoNotOptimize(shared.data());
    benchmark::ClobberMemory();
    sodium_memzero(shared.data(), shared.size());
  }
}

// One box as a plain program would make it: the shared secret with the
// recipient's key, a key drawn from it by HKDF (zero salt, a label), and the
// seed message sealed under a random nonce with 32 bytes of associated data.
void baseline_seed_box(benchmark::State& state) {
  std::array<uint8_t, crypto_scalarmult_SCALARBYTES> own{};
  std::array<uint8_t, crypto_scalarmult_BYTES> peer{};
  randombytes_buf(own.data(), own.size());
  std::array<uint8_t, crypto_scalarmult_SCALARBYTES> peer_secret{};
  randombytes_buf(peer_secret.data(), peer_secret.size());
  crypto_scalarmult_base(peer.data(), peer_secret.data());
  // HKDF's expand input: the label and the one block counter.
  static const uint8_t kInfo[] = {'b', 'e', 'n', 'c', 'h', ' ', 's', 'e', 'e', 'd', ' ', 'b', 'o',
                                  'x', ' ', 'k', 'e', 'y', 0x01};
  const std::array<uint8_t, 32> salt{};
  const std::array<uint8_t, 32> associated{};
  std::vector<uint8_t> message(40, 0x33);
  std::vector<uint8_t> out(message.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  for (auto _ : state) {
    std::array<uint8_t, crypto_scalarmult_BYTES> shared{};
    if (crypto_scalarmult(shared.data(), own.data(), peer.data()) != 0) {
      state.SkipWithError("x25519");
      break;
    }
    std::array<uint8_t, 32> prk{};
    std::array<uint8_t, 32> key{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), salt.data(), salt.size(), shared.data(), shared.size(), prk.data(), &len);
    HMAC(EVP_sha256(), prk.data(), prk.size(), kInfo, sizeof(kInfo), key.data(), &len);
    std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &sealed, message.data(), message.size(),
                                               associated.data(), associated.size(), nullptr,
                                               nonce.data(), key.data());
    sodium_memzero(shared.data(), shared.size());
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(key.data(), key.size());
    benchmark::DoNotOptimize(sealed);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(rekey)->Arg(100)->Arg(1000);
BENCHMARK(rekey_cached)->Arg(1000);
BENCHMARK(seed_open_cached);
BENCHMARK(baseline_seed_box);
BENCHMARK(baseline_x25519);

}  // namespace
}  // namespace bench
}  // namespace halcyx
