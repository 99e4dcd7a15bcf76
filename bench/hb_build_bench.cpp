// A leader's broadcast with no pending change (one signed heartbeat, no
// link) at 10, 100 and 1,000 keyed members, against one plain libsodium
// verify (baseline_crypto_sign_verify_detached, measured in the same run).
// The writes are acknowledged at once, so what is measured is the building,
// the signing and the bookkeeping.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/meeting_value_setter_interface.h"
#include "foundation/proto_bytes.h"
#include "keys/device_key.h"
#include "lpl/runner.h"
#include "support/lpl/runner_access.h"

namespace {

using namespace halcyx;

// InstantSetter acknowledges every write at once and keeps nothing.
class InstantSetter : public IMeetingValueSetter {
 public:
  void SetMeetingValue(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                       const std::vector<uint8_t>&) override {}
  void SetMeetingValue(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                       const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                       std::chrono::seconds) override {}
  bool SetMeetingValues(const std::shared_ptr<Context>&, const MeetingDesc&,
                        const std::vector<OutboundMeetingValue>&) override {
    return true;
  }
  void SetMeetingValueAsync(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                            const std::vector<uint8_t>&, const std::vector<uint8_t>&) override {}
  void SetMeetingValueAsync(const std::shared_ptr<Context>&, const MeetingDesc&, const std::string&,
                            const std::vector<uint8_t>&) override {}
  void SetMeetingValuesAsync(const std::shared_ptr<Context>&, const MeetingDesc&,
                             const std::vector<OutboundMeetingValue>&) override {}
  void OnMeetingValueChanged(const std::shared_ptr<Context>&, const MeetingDesc&,
                             const std::string&, const std::vector<uint8_t>&) override {}
  void Shutdown() override {}
};

// Both callbacks are empty, so a heartbeat failure or a rejected participant reported here leaves
// no trace in the benchmark's output.
class QuietListener : public lpl::IHeartbeatListener {
 public:
  void OnHeartbeatFailure(const std::shared_ptr<Context>&, const std::string&,
                          const std::vector<HeartbeatFailureServerReason>&) override {}
  void OnParticipantRejected(const std::shared_ptr<Context>&, const MeetingParticipant&) override {}
};

// Builds a member whose every identifier derives from n, so two records differ whenever their n
// does, up to 65535.
ParticipantInfoUser record(uint32_t n, const std::string& key_hex) {
  MeetingParticipant p;
  // Low byte first: n = 1000 (0x03e8) gives {0xe8, 0x03}. Only 16 bits are kept, so from 65536 on
  // these bytes, and those of the hash below, would repeat.
  p.u = MeetingUserID(std::vector<uint8_t>{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  p.uqid = n;
  p.hwid = "hw-" + std::to_string(n);
  p.profile.un = "member " + std::to_string(n);
  tarnik::Hash32 hash{};
  hash[0] = static_cast<uint8_t>(n);
  hash[1] = static_cast<uint8_t>(n >> 8);
  return ParticipantInfoUser(UserID("uid-" + std::to_string(n)), p, hashToProtoBytes(hash), key_hex,
                             false, HXDeviceID(), ParticipantInfoUserIdentity());
}

// Key generation, the runner and its member list are set up before the loop, and the shutdown
// comes after it, so only the broadcasts are timed.
void hb_build(benchmark::State& state) {
  const auto members = static_cast<uint32_t>(state.range(0));
  GlobalContext gctx;
  gctx.setDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
  const DeviceKey key = gctx.GetDeviceKey();
  const MeetingDesc meeting{"12345", "bench-meeting", MeetingTypeMaster};
  ParticipantKeyPacks packs(&gctx, meeting);
  InstantSetter setter;
  QuietListener listener;
  // 0xffff keeps the leader's ids apart from the members', which run from 0 to at most 999.
  const ParticipantInfoUser leader = record(0xffff, key.PublicSigningKeyHex());
  // The runner gets plain pointers to the locals above. Declared after them, it is destroyed
  // before them; keep that order.
  auto runner = std::make_unique<lpl::Runner>(nullptr, &gctx, &packs, &setter, &listener, nullptr,
                                              nullptr, leader.get_participant(), meeting);
  lpl::RunnerTestAccess::MakeLeader(
      *runner, lpl::LeaderInfo(leader, key.PublicEncryptionKey(), key.PublicSigningKey()));
  // The members are written straight into the first state and the second is left untouched, so no
  // join has to be played through.
  lpl::RunnerTestAccess::Edit(*runner, [&](lpl::State& current, lpl::State&) {
    for (uint32_t n = 0; n < members; ++n) {
      // All members share the leader's signing key, which spares up to 1,000 key generations; only
      // n tells them apart.
      current.addKeyedParticipant(record(n, key.PublicSigningKeyHex()), nullptr);
    }
  });
  const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  // One runner serves all iterations, so each broadcast starts from the state the previous one
  // left.
  for (auto _ : state) {
    lpl::RunnerTestAccess::Broadcast(*runner, ctx);
  }
  runner->Shutdown(ctx);
}
// The argument becomes part of the name, and main.cpp looks up hb_build/100 and hb_build/1000 by
// it; if either is missing, its ratios are silently skipped. Should 1,000 members cost ten times
// what 100 do, the growth printed is 10 / (1000 / 100) = 1.00, against a goal of 1.2.
BENCHMARK(hb_build)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
