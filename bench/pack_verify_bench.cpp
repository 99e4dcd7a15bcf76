// One full check of a participant's key pack with its identity annex, as the
// store makes it for every pack it admits in full mode: the pack hash, the
// device key's signature on the binding request, the key server's signature
// through the user's store of server keys, the lifespan, the encryption-key
// and identity signatures, and the annex hash. Four signature checks and a
// few hashes; the baseline is one plain libsodium Ed25519 verify of a
// 64-byte message, measured in the same run.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "lpl/participant_key_packs.h"
#include "protocol/dizu/dizu.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/pkps/announcements.h"
#include "protocol/signed_material/signed_material.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"
#include "support/lpl/trusted_server_keys.h"

namespace {

namespace signing = halcyx::tarnik::signing;
namespace constants = halcyx::constants;
using halcyx::ParticipantKeyPacks;

constexpr int64_t kDay = 86400LL * 1'000'000'000;

struct Fixture {
  halcyx::test::TrustedServerKeys trusted;
  halcyx::MeetingDesc meeting;
  std::unique_ptr<ParticipantKeyPacks> store;
  client::ParticipantKeyPackP2 pack;
  signing::KeyPair baseline_key;
  std::array<uint8_t, 64> baseline_message{};
  signing::DetachedSig baseline_sig{};
  bool ok = false;

  Fixture() {
    meeting.meeting_number = "123456789";
    meeting.mid = "meeting-uuid-1";
    store = std::make_unique<ParticipantKeyPacks>(&trusted.gctx, meeting);

    halcyx::MeetingParticipant self;
    const std::string u = "mu-bench";
    self.u = halcyx::MeetingUserID(std::vector<uint8_t>(u.begin(), u.end()));
    self.uqid = 7;
    self.hwid = "hw-bench";
    const signing::KeyPair device = signing::generate_keypair();
    const auto request = halcyx::meetingBindingRequestDizu(halcyx::UserID("uid-bench"), self,
                                                           device.public_key, meeting);
    const signing::DetachedSig user_sig =
        halcyx::meeting_binding::SignBindingRequest(device, request);
    const signing::KeyPair& server = trusted.keys[0];
    const int64_t start = trusted.now;
    const signing::DetachedSig server_sig =
        signing::sign_hash(server, constants::kLabel1SharedServerSigMeetingBinding,
                           dizu::DizuHash(halcyx::meetingBindingDizu(
                               request, user_sig, start, start + kDay, server.public_key)));
    const auto dka = halcyx::pkps::MakeDeviceKeyAnnouncement(
        "uid-bench", device.public_key, user_sig, server_sig, start, start + kDay);
    const auto encryption = halcyx::tarnik::encryption::asymmetric::generate_keypair();
    const auto eka = halcyx::pkps::MakeEncryptionKeyAnnouncement(
        encryption.public_key,
        signing::sign_hash(device, constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
                           halcyx::encKeyAnnounceAssociatedHash(meeting, self, device.public_key,
                                                                encryption.public_key)));
    pack = halcyx::key_pack_p2::MakeParticipantKeyPack(
        dka, eka, self, halcyx::key_pack_p2::MakeIdentityAnnex(device, 42));

    baseline_key = signing::generate_keypair();
    for (size_t i = 0; i < baseline_message.size(); ++i) {
      baseline_message[i] = static_cast<uint8_t>(i);
    }
    try {
      store->IncomingPKPData(trusted.ctx, pack, halcyx::PKPVerifyMode_Full);
      ok =
          sodium_init() >= 0 && trusted.ok &&
          crypto_sign_detached(baseline_sig.data(), nullptr, baseline_message.data(),
                               baseline_message.size(), baseline_key.private_key.raw().data()) == 0;
    } catch (...) {
      ok = false;
    }
  }
};

const Fixture& TheFixture() {
  static const Fixture fixture;
  return fixture;
}

// A store that holds a participant's pack does not verify it again, so each
// round offers the pack to a store of its own, made and dropped untimed.
void pack_verify(benchmark::State& state) {
  Fixture& f = const_cast<Fixture&>(TheFixture());
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<ParticipantKeyPacks>(&f.trusted.gctx, f.meeting);
    state.ResumeTiming();
    store->IncomingPKPData(f.trusted.ctx, f.pack, halcyx::PKPVerifyMode_Full);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(pack_verify);

void baseline_pack_verify_crypto_sign_verify_detached(benchmark::State& state) {
  const Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    if (crypto_sign_verify_detached(f.baseline_sig.data(), f.baseline_message.data(),
                                    f.baseline_message.size(),
                                    f.baseline_key.public_key.raw().data()) != 0) {
      state.SkipWithError("crypto_sign_verify_detached");
      break;
    }
  }
}
BENCHMARK(baseline_pack_verify_crypto_sign_verify_detached);

}  // namespace
