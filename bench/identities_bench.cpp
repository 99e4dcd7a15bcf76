// One meeting's identities manager verifying every participant of a meeting
// of 10 and of 40: from handing it the participant list to the last report
// of the user-interface sender, with the real key-server client and the
// user's real identity-provider manager against the fake key server, DNS
// and provider of the identity tests, in process. identities_growth is the
// 40-participant time over the 10-participant one: about 4 when the cost
// grows linearly. A little over 4 is the manager's own shape: 40
// participants are four ticks of ten, and each tick waits for its last job
// before the next starts five afresh, a drain and refill (about half a
// millisecond here) that the 10, one tick, never pays inside its time.
//
// Each participant has its own user, device key, meeting user id and
// identity sharing key; its attestation (a provider token over its device
// key's snapshot, signed by the device as the own road signs it) is posted
// once, untimed, through the real client in the participant's name, and its
// "ist" post sits on the meeting's board. The delegation, the provider's
// client and its key set are cached by an untimed first pass, as they are
// for every participant but the meeting's first.
//
// The user's clock is a manual one that nobody moves. The worker's 100 ms
// tick is only its wait when idle: with a list queued or participants
// waiting its passes follow each other at once, so the time measured is the
// work (board reads, key-server fetches, verifications, reports) and the
// hand-offs between the threads, never a tick. A moving clock could only
// add the jobs' 5-minute deadline, which no run comes near. The board reads
// go to a host main thread that runs the tasks as they arrive rather than
// on a heartbeat period, so that they cost the hop and not a wait for the
// next round.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "foundation/records.h"
#include "foundation/version_byte.h"
#include "identity/identity_callbacks.h"
#include "identity/idp_world.h"
#include "identity/meeting_identities_manager.h"
#include "keys/device_key.h"
#include "keys/public_key_hex.h"
#include "keyserver/rest_halcyxd_client.h"
#include "protocol/idp/attestation.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "support/core/test_main_thread.h"

namespace {

namespace test = halcyx::test;
namespace v1 = ::halcyxd::v1;
using halcyx::identity::MeetingIdentitiesManager;

// A guard against a hung run, never reached by one that works.
constexpr std::chrono::seconds kGuard{30};
constexpr char kWorkerThread[] = "contact_manager";  // the worker's name, cut to 15 bytes

// CountingSender is the participant-info sender as the manager sees it:
// it counts the reports and the ones that are not a clean verification.
class CountingSender : public halcyx::identity::IUserUISender {
 public:
  void SendUserIdentity(const std::shared_ptr<halcyx::Context>& /*ctx*/,
                        const halcyx::MeetingParticipant& /*participant*/,
                        const halcyx::ParticipantInfoUserIdentity& identity,
                        const std::string& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reports_;
    if (identity.get_verification_status() != halcyx::ParticipantVerificationStatus::VERIFIED ||
        !error.empty()) {
      ++failures_;
    }
    cv_.notify_all();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_ = 0;
    failures_ = 0;
  }
  // WaitFor waits until `n` reports are in; false past the guard.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return reports_ >= n; });
  }
  size_t Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  size_t Failures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t reports_ = 0;   // guarded by mutex_
  size_t failures_ = 0;  // guarded by mutex_
};

// Meeting is one meeting of `size` remote participants, all posted and
// warmed, and the user's world that verifies them.
class Meeting {
 public:
  explicit Meeting(size_t size) : size_(size) {
    world_.dns.SetRecords(test::kAdn,
                          {"v=vexoadn net.vexo.id.commercial=" + world_.provider.Domain()});
    world_.gctx.setManager(main_.manager());
    main_.Start();
    me_.u = halcyx::MeetingUserID({0x6d, 0x65});
    me_.uqid = 1;
    me_.hwid = test::kIdpHardwareId;
    try {
      for (size_t i = 0; i < size_; ++i) Join(i);
      // The manager's timed waits must wait for their notifications.
      world_.clock.SetAutoAdvance(false);
      ok_ = Run(nullptr);
    } catch (const std::exception&) {
      ok_ = false;
    }
  }
  ~Meeting() { main_.Stop(); }

  bool ok() const { return ok_; }

  // Run lets a new manager verify the whole meeting; `elapsed`, when given,
  // receives the time from handing it the list to the last report. False
  // when a report is missing or is not a verification.
  bool Run(double* elapsed) {
    sender_.Reset();
    MeetingIdentitiesManager manager(&world_.gctx, sender_, nullptr, desc_, me_);
    // Timing starts with the worker idle, not while its thread starts.
    if (!world_.clock.WaitForWaiterOn(kWorkerThread)) return false;
    const auto start = std::chrono::steady_clock::now();
    manager.ProcessParticipantInfo(ctx_, list_);
    const bool all = sender_.WaitFor(size_);
    const auto end = std::chrono::steady_clock::now();
    manager.Shutdown(ctx_);
    if (elapsed != nullptr) *elapsed = std::chrono::duration<double>(end - start).count();
    return all && sender_.Reports() == size_ && sender_.Failures() == 0 &&
           world_.server.Violations().empty() && world_.provider.Violations().empty();
  }

 private:
  // Join makes participant `i`: its account at the key server, its
  // attestation posted there in its name, its "ist" post on the board and
  // its record in the list.
  void Join(size_t i) {
    const std::string n = std::to_string(i);
    const std::string uid = "participant-" + n;
    const std::string hwid = "hw-p" + n;
    const std::string email = "participant." + n + "@" + test::kAdn;
    const std::string access_token = "vak-participant-" + n;
    const std::string isk = "isk-of-participant-" + n;
    halcyx::MeetingParticipant mp;
    mp.u =
        halcyx::MeetingUserID({0x70, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)});
    mp.uqid = 1000 + i;
    mp.hwid = hwid;
    mp.profile.un = "Participant " + n;

    const halcyx::DeviceKey device = halcyx::DeviceKey::KeyGen();
    const halcyx::tarnik::signing::PublicKey pub = device.PublicSigningKey();
    const std::string key_bytes(reinterpret_cast<const char*>(pub.bytes().data()),
                                pub.bytes().size());
    world_.server.AddUser(uid, access_token);
    test::FakeKeyServer::DeviceRecord record;
    record.device_key = key_bytes;
    world_.server.PutDevice(uid, hwid, record);
    v1::VakInfo account;
    account.set_email(email);
    account.set_adn(test::kAdn);
    account.set_idp_domain(world_.provider.Domain());
    world_.server.SetAccount(uid, account);

    // What the participant's own road would post: the provider's token
    // over its snapshot, signed by its device for the account's domain.
    Json::Value claims(Json::objectValue);
    claims["email"] = email;
    claims["name"] = mp.profile.un;
    v1::IDPAttestation attestation;
    attestation.set_jwt(world_.provider.Attestation(
        halcyx::hexEncode(halcyx::protoSerializeToString(halcyx::idp::MakeIdentitySnapshot(pub))),
        claims));
    const v1::SignedIDPAttestation envelope = halcyx::idp::MakeSignedAttestation(
        device.GetSigningKeyPair().GetKeyPair(), attestation, test::kAdn);
    v1::IdentityVisibility visibility;
    visibility.set_share_attestation(true);
    visibility.mutable_identifier()->set_show_email(true);
    visibility.mutable_identifier()->set_show_name(true);

    halcyx::GlobalContext poster;
    poster.setClock(&world_.clock);
    poster.SetLog(&world_.log);
    poster.setUID(halcyx::UserID(uid));
    poster.setHardwareID(hwid);
    poster.SetKeyServerSettings(world_.server.TrustingSettings());
    poster.setDeviceKey(std::make_unique<halcyx::DeviceKey>(device));
    const halcyx::RESTHalcyxdClient client(&poster, world_.server.Address(), access_token,
                                           &world_.curly);
    client.PostIDPAttestation(test::IdpWorld::Worker(), mp, isk,
                              world_.clock.UTCnow() + 3'600'000'000'000, true, true,
                              halcyx::protoSerializeToString(envelope));

    const std::string token =
        halcyx::local_records::MakeIdentitySharingToken(visibility, isk).SerializeAsString();
    main_.app().Server().PostPublic(
        desc_, halcyx::BulletinBoardItem(
                   mp, "ist",
                   halcyx::prependLatestVersion(std::vector<uint8_t>(token.begin(), token.end()))));
    list_.keyed.emplace_back(
        halcyx::UserID(uid), mp, "", halcyx::PublicKeyToHex(pub.bytes()), false,
        halcyx::HXDeviceID(),
        halcyx::ParticipantInfoUserIdentity(halcyx::IdentityVisibility{true, false},
                                            halcyx::IdentityInfo{0, "", "", ""}));
  }

  const size_t size_;
  test::IdpWorld world_;
  test::TestMainThread main_;
  CountingSender sender_;
  const halcyx::MeetingDesc desc_{"123", "m1", halcyx::MeetingTypeMaster};
  halcyx::MeetingParticipant me_;  // the user, not among the verified
  halcyx::ParticipantInfo list_;
  const std::shared_ptr<halcyx::Context> ctx_ = test::IdpWorld::Worker();
  bool ok_ = false;
};

Meeting& TheMeeting(size_t size) {
  static Meeting ten(10);
  static Meeting forty(40);
  return size == 10 ? ten : forty;
}

void identities(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Meeting& meeting = TheMeeting(size);
  if (!meeting.ok()) {
    state.SkipWithError("fixture");
    return;
  }
  for (auto _ : state) {
    double elapsed = 0;
    if (!meeting.Run(&elapsed)) {
      state.SkipWithError("a participant was not verified");
      break;
    }
    state.SetIterationTime(elapsed);
  }
}

BENCHMARK(identities)->Arg(10)->Arg(40)->UseManualTime();

}  // namespace
