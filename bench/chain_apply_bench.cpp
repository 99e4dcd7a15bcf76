// A follower applying a coalesced chain (links of 101 members) of 10, 100
// and 1,000 keyed members, from an empty tail link hash, with every member's
// key pack already fully verified in the store: the walk, the inflation, the
// link checks, the conversion and the commit. Compared with one libsodium
// Ed25519 verify (signing_bench.cpp) as the growth and per-member ratios.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/meeting_finder.h"
#include "core/vexo_app_adapter.h"
#include "foundation/compression.h"
#include "keyserver/server_keys.h"
#include "lpl/participant_key_packs.h"
#include "lpl/runner.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/lpl/heartbeat.h"
#include "protocol/lpl/state.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/pkps/announcements.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/signed_material/signed_material.h"
#include "support/lpl/chain_writer.h"
#include "support/lpl/quiet_listener.h"
#include "support/lpl/runner_access.h"
#include "tarnik/cpp/constants.h"
#include "trusted_server_keys.h"

namespace {

using namespace halcyx;  // NOLINT: the benchmark reads as library code
namespace signing = tarnik::signing;

constexpr int64_t kDay = 86400LL * 1'000'000'000;
constexpr char kUid[] = "bench-user";
constexpr size_t kMaxMembers = 1000;
constexpr int kLinkMembers = 101;

// StoredValues stands in for the host's meeting-value store.
class StoredValues : public VexoAppAdapter {
 public:
  StoredValues() : VexoAppAdapter(nullptr, nullptr, nullptr) {}
  std::vector<uint8_t> GetMeetingValue(const std::shared_ptr<Context>& /*ctx*/,
                                       const MeetingDesc& /*desc*/,
                                       const std::string& key) override {
    const auto found = values.find(key);
    return found == values.end() ? std::vector<uint8_t>() : found->second;
  }
  std::map<std::string, std::vector<uint8_t>> values;  // without the version byte
};

class NoMeetings : public IMeetingFinder {
 public:
  std::shared_ptr<Meeting> GetMeeting(const MeetingDesc& /*desc*/) override { return nullptr; }
  std::shared_ptr<Meeting> GetMeeting(const std::string& /*id*/,
                                      const MeetingType& /*type*/) override {
    return nullptr;
  }
  std::vector<ParticipantInfoUser> GetKeyedParticipants(const std::string& /*id*/,
                                                        const MeetingType& /*type*/) override {
    return {};
  }
};


struct Fixture {
  bench::TrustedServerKeys trusted;
  GlobalContext& gctx = trusted.gctx;
  StoredValues store;
  NoMeetings finder;
  lpl::test::QuietListener listener;
  MeetingDesc meeting{"123456789", "bench-meeting", MeetingTypeMaster};
  std::shared_ptr<Context> ctx =
      Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  std::unique_ptr<ParticipantKeyPacks> packs;
  std::unique_ptr<lpl::Runner> runner;
  std::vector<tarnik::Hash32> hashes;  // one per member
  lpl::LeaderInfo leader;              // the first member
  std::map<size_t, std::string> tails;  // members -> tail of its chain
  signing::KeyPair leader_device;       // the first member's device key
  // The leader's heartbeats, each naming the one before.
  std::unique_ptr<lpl::test::HeartbeatWriter> writer;
  bool ok = false;

  Fixture() {
    try {
      setUp();
      ok = true;
    } catch (const std::exception&) {
      ok = false;
    }
  }
  ~Fixture() {
    runner.reset();
    packs.reset();
  }

  // makePack is the pack of member `i`, bound by `server` for a day.
  client::ParticipantKeyPackP2 makePack(size_t i, const signing::KeyPair& server, int64_t now) {
    MeetingParticipant self;
    self.u = MeetingUserID(std::vector<uint8_t>{static_cast<uint8_t>(i >> 8),
                                                static_cast<uint8_t>(i & 0xff)});
    self.uqid = i + 1;
    self.hwid = "hw-" + std::to_string(i);
    const signing::KeyPair device = signing::generate_keypair();
    if (i == 0) leader_device = device;
    const auto request = meetingBindingRequestDizu(UserID(kUid), self, device.public_key, meeting);
    const signing::DetachedSig user_sig = meeting_binding::SignBindingRequest(device, request);
    const signing::DetachedSig server_sig = signing::sign_hash(
        server, constants::kLabel1SharedServerSigMeetingBinding,
        dizu::DizuHash(meetingBindingDizu(request, user_sig, now, now + kDay, server.public_key)));
    const auto dka = pkps::MakeDeviceKeyAnnouncement(
        kUid, device.public_key, user_sig,
        pkps::ReadSignatureField(std::string(server_sig.begin(), server_sig.end())), now,
        now + kDay);
    const auto encryption = tarnik::encryption::asymmetric::generate_keypair();
    const auto eka = pkps::MakeEncryptionKeyAnnouncement(
        encryption.public_key,
        signing::sign_hash(device, constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
                           encKeyAnnounceAssociatedHash(meeting, self, device.public_key,
                                                        encryption.public_key)));
    return key_pack_p2::MakeParticipantKeyPack(dka, eka, self,
                                               key_pack_p2::MakeIdentityAnnex(device, 42));
  }

  void setUp() {
    if (!trusted.ok) throw std::runtime_error("server keys not trusted");
    gctx.setVa(&store);
    const int64_t now = trusted.now;
    const signing::KeyPair& server = trusted.keys[0];
    packs = std::make_unique<ParticipantKeyPacks>(&gctx, meeting);
    for (size_t i = 0; i < kMaxMembers; ++i) {
      const client::ParticipantKeyPackP2 pack = makePack(i, server, now);
      packs->IncomingPKPData(ctx, pack, PKPVerifyMode_Full);
      hashes.push_back(ParticipantKeyPacks::MakeHash(pack));
    }
    leader.record = makeParticipantInfoUserFromPKP(
        packs->GetWithPKPHash(ctx, hashes.front(), PKPVerifyMode_Full), ParticipantProfile());
    leader.signing_key = leader_device.public_key;
    writer = std::make_unique<lpl::test::HeartbeatWriter>(meeting, leader, leader_device);
    MeetingParticipant me;
    me.u = MeetingUserID(std::vector<uint8_t>{0xff, 0xff});
    runner = std::make_unique<lpl::Runner>(nullptr, &gctx, packs.get(), nullptr, &listener,
                                           &finder, nullptr, me, meeting);
    for (const size_t members : {size_t(10), size_t(100), kMaxMembers}) {
      std::vector<client::LPLState> states;
      for (size_t first = 0; first < members; first += kLinkMembers) {
        client::LPLState state;
        state.set_v(static_cast<uint32_t>(members));
        for (size_t i = first; i < members && i < first + kLinkMembers; ++i) {
          ParticipantProfile profile;
          profile.un = "member " + std::to_string(i);
          *state.add_keyed() = lpl::MakeMember(hashes[i], profile);
        }
        lpl::AttachStateAnnex(lpl::StateCounters{}, &state);
        states.push_back(state);
      }
      for (const auto& link : lpl::test::WriteChain(states)) {
        // The host hands values over without their version byte.
        store.values[link.key] = std::vector<uint8_t>(link.value.begin() + 1, link.value.end());
      }
      tails[members] = lpl::test::WriteChain(states).back().hash;
    }
  }
};

Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

void chain_apply(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (!f.ok) {
    state.SkipWithError("fixture");
    return;
  }
  const size_t members = static_cast<size_t>(state.range(0));
  // Applied again and again to an emptied list: the same heartbeat each
  // time, which its previous-heartbeat check takes as seen before.
  const client::LPLHeartbeat hb = f.writer->Next(f.tails[members], 1, 0, 1, 1);
  for (auto _ : state) {
    // A follower that knows no link yet, as after a change of leader.
    lpl::RunnerTestAccess::SetTailLinkHash(*f.runner, "");
    lpl::RunnerTestAccess::WithMembership(*f.runner, [](lpl::Membership& m) {
      m.current() = std::make_shared<lpl::State>();
      m.users().clear();
    });
    const auto links = lpl::RunnerTestAccess::Apply(*f.runner, f.ctx, f.leader, hb,
                                                    lpl::Runner::MonotonicTimestampOptions::Skip);
    benchmark::DoNotOptimize(links.size());
  }
  if (lpl::RunnerTestAccess::CurrentPtr(*f.runner)->keyed.size() != members) {
    state.SkipWithError("not every member was applied");
  }
}
BENCHMARK(chain_apply)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
