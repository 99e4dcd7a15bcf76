/*
 * Makes real key pairs and signatures for 1,000 members, verifies each pack as it enters the
 * store, and writes the chains a follower later reads back. The order is fixed: the leader's
 * record is looked up by the first pack's hash, the heartbeat writer needs that leader, and the
 * chains name members by the hashes collected on the way. A standard exception leaves the ok flag
 * false instead of escaping, so a benchmark can check it and skip.
 */
#include "follower_fixture.h"

#include <stdexcept>

#include "keyserver/server_keys.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/lpl/state.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/pkps/announcements.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/signed_material/signed_material.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace bench {

namespace {

namespace signing = tarnik::signing;

// In nanoseconds: 86,400 s times 10^9 is 8.64 * 10^13, past 32 bits, hence the LL.
constexpr int64_t kDay = 86400LL * 1'000'000'000;
constexpr char kUid[] = "bench-user";

}  // namespace

FollowerFixture::FollowerFixture() {
  try {
    setUp();
    ok = true;
  } catch (const std::exception&) {
    // Construction still completes, so the shared static is not built again on the next call.
    ok = false;
  }
}

FollowerFixture::~FollowerFixture() {
  // The runner was given a raw pointer to the packs, so it goes first.
  runner.reset();
  packs.reset();
}

client::ParticipantKeyPackP2 FollowerFixture::makePack(size_t i, const signing::KeyPair& server,
                                                       int64_t now) {
  MeetingParticipant self;
  // Two bytes, high one first, keep the ids distinct past 255: member 999 gets {3, 231}.
  self.u = MeetingUserID(
      std::vector<uint8_t>{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)});
  self.uqid = i + 1;
  self.hwid = "hw-" + std::to_string(i);
  const signing::KeyPair device = signing::generate_keypair();
  // Each call makes a fresh key pair, so the one that will sign heartbeats is kept here.
  if (i == 0) leader_device = device;
  const auto request = meetingBindingRequestDizu(UserID(kUid), self, device.public_key, meeting);
  const signing::DetachedSig user_sig = meeting_binding::SignBindingRequest(device, request);
  // The server signs over the device's signature, which must therefore exist first. The two times
  // must equal those given to the announcement below, or the signature would cover a different
  // binding.
  const signing::DetachedSig server_sig = signing::sign_hash(
      server, constants::kLabel1SharedServerSigMeetingBinding,
      dizu::DizuHash(meetingBindingDizu(request, user_sig, now, now + kDay, server.public_key)));
  const auto dka = pkps::MakeDeviceKeyAnnouncement(
      kUid, device.public_key, user_sig,
      pkps::ReadSignatureField(std::string(server_sig.begin(), server_sig.end())), now, now + kDay);
  const auto encryption = tarnik::encryption::asymmetric::generate_keypair();
  const auto eka = pkps::MakeEncryptionKeyAnnouncement(
      encryption.public_key,
      signing::sign_hash(
          device, constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
          encKeyAnnounceAssociatedHash(meeting, self, device.public_key, encryption.public_key)));
  return key_pack_p2::MakeParticipantKeyPack(dka, eka, self,
                                             key_pack_p2::MakeIdentityAnnex(device, 42));
}

void FollowerFixture::setUp() {
  if (!trusted.ok) throw std::runtime_error("server keys not trusted");
  gctx.setVa(&store);
  const int64_t now = trusted.now;
  const signing::KeyPair& server = trusted.keys[0];
  packs = std::make_unique<ParticipantKeyPacks>(&gctx, meeting);
  for (size_t i = 0; i < kMaxMembers; ++i) {
    const client::ParticipantKeyPackP2 pack = makePack(i, server, now);
    packs->IncomingPKPData(ctx, pack, PKPVerifyMode_Full);
    // Kept in member order, so that hashes[i] names member i when the links are built.
    hashes.push_back(ParticipantKeyPacks::MakeHash(pack));
  }
  leader.record = makeParticipantInfoUserFromPKP(
      packs->GetWithPKPHash(ctx, hashes.front(), PKPVerifyMode_Full), ParticipantProfile());
  leader.signing_key = leader_device.public_key;
  writer = std::make_unique<lpl::test::HeartbeatWriter>(meeting, leader, leader_device);
  MeetingParticipant me;
  me.u = MeetingUserID(std::vector<uint8_t>{0xff, 0xff});
  runner = std::make_unique<lpl::Runner>(nullptr, &gctx, packs.get(), nullptr, &listener, &finder,
                                         nullptr, me, meeting);
  // The benchmarks call the runner's operations themselves, on their own
  // thread; its worker, sender and identity threads would only go on waking
  // (taking the runner's mutex, comparing the sent list) beside every later
  // benchmark of the process, so they are stopped at once.
  runner->Shutdown(ctx);
  for (const size_t members : {size_t(10), size_t(100), kMaxMembers}) {
    std::vector<client::LPLState> states;
    // For 1,000 members the links start at 0, 101 and so on to 909: nine full ones and a last of
    // 91. Chains of 10 and 100 fit in one link.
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
    // The last link's hash is what a heartbeat announces to have this chain applied.
    tails[members] = lpl::test::WriteChain(states).back().hash;
  }
}

FollowerFixture& TheFollowerFixture() {
  static FollowerFixture fixture;
  return fixture;
}

}  // namespace bench
}  // namespace halcyx
