// The meeting's identity verifier against the test host's bulletin board
// (read through the task manager on a host main thread), the fake key
// server (through the real key-server client and web transport) and a
// provider manager whose attestation check the test decides: who is looked
// up and reported once, the batches of verification jobs, departures, the
// jobs' deadline on the user's clock and the ends of the manager.
#include "identity/meeting_identities_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/vexo_app_adapter.h"
#include "foundation/async_value.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/version_byte.h"
#include "identity/idp_world.h"
#include "identity/user_for_idp_verification.h"
#include "keys/device_key.h"
#include "keys/public_key_hex.h"
#include "protocol/halcyxd/v1/halcyxd_idp.pb.h"
#include "protocol/halcyxd/v1/idp.pb.h"
#include "protocol/local_records/identity_sharing_token.h"
#include "support/core/heartbeat_driver.h"
#include "support/core/idp_manager_double.h"
#include "support/core/task_pump.h"
#include "support/core/test_main_thread.h"

namespace halcyx {
namespace {

using identity::MeetingIdentitiesManager;
using ServerStep = test::FakeKeyServer::Step;

constexpr std::chrono::seconds kGuard{10};
constexpr int64_t kJobWaitMs = 300000;
constexpr char kIsk[] = "isk-canary-of-the-meeting-4f19a2";

// Report is one SendUserIdentity as the sender heard it.
struct Report {
  MeetingParticipant participant;
  ParticipantInfoUserIdentity identity;
  std::string error;
};

// ReportLog keeps the reports a double receives, in order, for the test
// thread to read and wait for.
template <typename Report>
class ReportLog {
 public:
  void Add(Report report) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
    cv_.notify_all();
  }
  std::vector<Report> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  // WaitUntil waits until `done` holds of the reports (a guard against a
  // hung test); WaitFor until there are `n`.
  bool WaitUntil(const std::function<bool(const std::vector<Report>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return done(reports_); });
  }
  bool WaitFor(size_t n) {
    return WaitUntil([n](const std::vector<Report>& r) { return r.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Report> reports_;  // guarded by mutex_
};

// RecordingSender is the participant-info sender as the manager sees it.
class RecordingSender : public identity::IUserUISender, public ReportLog<Report> {
 public:
  void SendUserIdentity(const std::shared_ptr<Context>& /*ctx*/,
                        const MeetingParticipant& participant,
                        const ParticipantInfoUserIdentity& identity,
                        const std::string& error) override {
    Add(Report{participant, identity, error});
  }
  // Of gives the reports of one participant, in order.
  std::vector<Report> Of(const MeetingParticipant& p) const {
    std::vector<Report> out;
    for (const auto& r : Reports()) {
      if (r.participant == p) out.push_back(r);
    }
    return out;
  }
  // WaitForOf waits until `p` has `n` reports.
  bool WaitForOf(const MeetingParticipant& p, size_t n) {
    return WaitUntil([&](const std::vector<Report>& reports) {
      return std::count_if(reports.begin(), reports.end(), [&](const Report& r) {
               return r.participant == p;
             }) >= static_cast<long>(n);
    });
  }
};

struct SelfReport {
  halcyxd::v1::IdentityVisibility visibility;
  ParticipantInfoUserIdentity identity;
  std::optional<ErrorDesc> error;
};

class RecordingSelf : public identity::ISelfIdentityCallback, public ReportLog<SelfReport> {
 public:
  void CurrentUserIdentityChanged(const std::shared_ptr<Context>& /*ctx*/,
                                  const halcyxd::v1::IdentityVisibility& visibility,
                                  const ParticipantInfoUserIdentity& identity,
                                  const std::optional<ErrorDesc>& error) override {
    Add(SelfReport{visibility, identity, error});
  }
};

// CheckDouble is the user's provider manager with an attestation check the
// test decides. The check can be held: it then waits until released or
// until its context is cancelled.
class CheckDouble : public test::IdpManagerDouble {
 public:
  struct Call {
    std::string uid;
    std::string idp_domain;
    std::string adn;
    std::string email;
    uint32_t cloud_id = 0;
    std::string device_key;      // 34 tagged bytes
    std::string attestation;     // serialised as received
    size_t finished_before = 0;  // checks ended when this one began
    std::shared_ptr<Context> ctx;
  };

  IdentityAttestationData VerifyIAT(const std::shared_ptr<Context>& ctx,
                                    const UserForIdpVerification& user) override {
    CancelWakeup wakeup(ctx, &mutex_, &cv_);
    std::unique_lock<std::mutex> lock(mutex_);
    Call call;
    call.uid = user.GetUserID();
    call.idp_domain = user.GetIdpDomain().ToString();
    call.adn = user.GetADN().ToString();
    call.email = user.GetEmail();
    call.cloud_id = user.GetCloudID();
    const auto key = user.GetDevicePublicKey().bytes();
    call.device_key.assign(reinterpret_cast<const char*>(key.data()), key.size());
    call.attestation = user.GetUnverifiedIDPAttestation().SerializeAsString();
    call.finished_before = finished_;
    call.ctx = ctx;
    calls_.push_back(call);
    ++in_flight_;
    most_in_flight_ = std::max(most_in_flight_, in_flight_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || ctx->IsCanceled(); });
    --in_flight_;
    ++finished_;
    const bool failing = failing_.count(call.uid) != 0;
    lock.unlock();
    wakeup.Disarm();
    ctx->ThrowOnCanceled();
    if (failing) {
      throw ClientException(1, "VerifyIAT: the provider's signature does not verify", 116);
    }
    IdentityAttestationData data;
    data.name = "Name of " + call.uid;
    data.email = call.email;
    data.iss = "https://issuer.example.test";
    data.iat = 11;
    data.exp = 22;
    data.idp_type = "oidc";
    return data;
  }

  void Hold(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    cv_.notify_all();
  }
  void Fail(const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(uid);
  }
  bool WaitForInFlight(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return in_flight_ >= n; });
  }
  bool WaitForCalls(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGuard, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t InFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_;
  }
  size_t MostInFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_in_flight_;
  }


 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::set<std::string> failing_;
  std::vector<Call> calls_;
  size_t in_flight_ = 0;
  size_t most_in_flight_ = 0;
  size_t finished_ = 0;
};

// Person is one participant of the meeting with its device key.
struct Person {
  std::string uid;
  MeetingParticipant mp;
  std::string device_key_hex;
  std::string device_key;  // 34 tagged bytes
  uint32_t cloud_id = 0;
  bool visible = true;

  ParticipantInfoUser Record() const {
    return ParticipantInfoUser(UserID(uid), mp, "", device_key_hex, false, HXDeviceID(),
                               ParticipantInfoUserIdentity(IdentityVisibility{visible, false},
                                                           IdentityInfo{cloud_id, "", "", ""}));
  }
};

Person MakePerson(int n) {
  Person p;
  p.uid = "user-" + std::to_string(n);
  p.mp.u = MeetingUserID({0x6d, 0x75, static_cast<uint8_t>(n)});
  p.mp.uqid = static_cast<uint64_t>(1000 + n);
  p.mp.hwid = "hw-" + std::to_string(n);
  p.mp.profile.un = "Person " + std::to_string(n);
  const DeviceKey key = DeviceKey::KeyGen();
  const tarnik::signing::PublicKey pub = key.PublicSigningKey();
  const tarnik::ByteSpan bytes = pub.bytes();
  p.device_key.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  p.device_key_hex = PublicKeyToHex(bytes);
  p.cloud_id = static_cast<uint32_t>(70 + n);
  return p;
}

ParticipantInfo Keyed(const std::vector<const Person*>& people) {
  ParticipantInfo info;
  for (const Person* p : people) info.keyed.push_back(p->Record());
  return info;
}

halcyxd::v1::VakInfo Account(const std::string& email, const std::string& adn,
                             const std::string& idp_domain) {
  halcyxd::v1::VakInfo info;
  info.set_email(email);
  info.set_adn(adn);
  info.set_idp_domain(idp_domain);
  return info;
}

std::string SomeAttestationBytes() {
  halcyxd::v1::SignedIDPAttestation attestation;
  attestation.mutable_sig()->set_value(std::string(64, '\x5a'));
  attestation.mutable_device_key()->set_value("tagged-key");
  return attestation.SerializeAsString();
}

// ManagerWorld: the user's context of IdpWorld (fake key server through the
// real client) with the check double for the provider manager, a host main
// thread whose task manager reads the test host's board, and one manager of
// meeting "m1". The user's clock moves only when a test moves it.
class ManagerWorld {
 public:
  ManagerWorld() {
    idp.clock.SetAutoAdvance(false);
    idp.gctx.setManager(main.manager());
    idp.gctx.setVa(&adapter);
    auto check = std::make_unique<CheckDouble>();
    this->check = check.get();
    idp.gctx.setIdpManager(std::move(check));
    for (int i = 0; i < 13; ++i) people.push_back(MakePerson(i));
    idp.canary.Register("identity sharing key", std::string(kIsk));
    driver.Add(&pump);
    driver.Start();
  }
  ~ManagerWorld() {
    manager.reset();
    driver.Stop();
  }

  const Person& Me() const { return people[0]; }

  MeetingIdentitiesManager& Make() {
    manager = std::make_unique<MeetingIdentitiesManager>(&idp.gctx, sender, &self, desc, Me().mp);
    return *manager;
  }
  void Hand(const ParticipantInfo& info) { manager->ProcessParticipantInfo(IdpWorldCtx(), info); }
  static std::shared_ptr<Context> IdpWorldCtx() { return test::IdpWorld::Worker(); }

  // Post puts an "ist" post of `author` on the board asking for an IdP
  // identity or not, and returns the token.
  client::IdentitySharingToken Post(const Person& author, bool share_attestation,
                                    bool show_email = false) {
    halcyxd::v1::IdentityVisibility visibility;
    visibility.set_share_attestation(share_attestation);
    if (show_email) visibility.mutable_identifier()->set_show_email(true);
    const client::IdentitySharingToken token =
        local_records::MakeIdentitySharingToken(visibility, std::string(kIsk));
    const std::string bytes = token.SerializeAsString();
    main.app().Server().PostPublic(
        desc,
        BulletinBoardItem(author.mp, "ist",
                          prependLatestVersion(std::vector<uint8_t>(bytes.begin(), bytes.end()))));
    return token;
  }

  // Answer scripts the key server's next `times` attestation answers.
  void Answer(const halcyxd::v1::GetIDPAttestationResponse& response, size_t times = 1) {
    idp.server.Script(
        "attestation",
        std::vector<ServerStep>(times, ServerStep::Raw(200, response.SerializeAsString())));
  }
  static halcyxd::v1::GetIDPAttestationResponse GoodAnswer(
      const std::string& adn = "example.test") {
    halcyxd::v1::GetIDPAttestationResponse response;
    response.mutable_signed_attestation()->set_attestation_bytes(SomeAttestationBytes());
    *response.mutable_info() = Account(test::kEmail, adn, "idp.example.test");
    return response;
  }

  // BoardReadsOf counts the board reads that named `p` as author.
  size_t BoardReadsOf(const Person& p) {
    const std::string line = "GetFromBoard(m1,ist," + p.mp.hwid + ")";
    size_t n = 0;
    for (const auto& call : main.app().Calls()) n += call == line ? 1 : 0;
    return n;
  }
  std::vector<halcyxd::v1::GetIDPAttestationRequest> AttestationRequests() const {
    std::vector<halcyxd::v1::GetIDPAttestationRequest> out;
    for (const auto& r : idp.server.RequestsTo("attestation")) {
      out.emplace_back();
      EXPECT_TRUE(out.back().ParseFromString(r.arg));
    }
    return out;
  }
  // Fence hands a list naming a participant without a token and waits for
  // its report: everything handed in before has been looked up by then.
  void Fence() {
    const Person& fence = people[12];
    const size_t before = sender.Of(fence.mp).size();
    Hand(Keyed({&fence}));
    ASSERT_TRUE(sender.WaitForOf(fence.mp, before + 1));
  }
  size_t Leaks(const std::vector<Report>& reports) const {
    std::vector<std::string> texts;
    for (const auto& r : reports) texts.push_back(r.error);
    return idp.LeakFindings(texts);
  }

  test::IdpWorld idp;
  test::TestMainThread main;
  VexoAppAdapter adapter{&main.app(), &main.app(), main.manager()};
  test::TaskPump pump{&adapter, main.manager(), main.ctx()};
  test::HeartbeatDriver driver{&main.app().Main()};
  CheckDouble* check = nullptr;  // owned by idp.gctx
  RecordingSender sender;
  RecordingSelf self;
  const MeetingDesc desc{"123", "m1", MeetingTypeMaster};
  std::vector<Person> people;
  std::unique_ptr<MeetingIdentitiesManager> manager;
};

bool Is(const Report& r, ParticipantVerificationStatus status) {
  return r.identity.get_verification_status() == status;
}

TEST(MeetingIdentitiesManagerThreadsTest, NoTokenAndHiddenAreReportedOncePerList) {
  ManagerWorld w;
  w.Make();
  Person hidden = w.people[2];
  hidden.visible = false;
  const Person& no_token = w.people[1];
  const Person& plain = w.people[3];
  w.Post(hidden, true);  // never read: its own record hides it
  w.Post(plain, false);

  const ParticipantInfo list = Keyed({&no_token, &hidden, &plain});
  w.Hand(list);
  w.Fence();
  for (const Person* p : std::vector<const Person*>{&no_token, &hidden, &plain}) {
    SCOPED_TRACE(p->uid);
    const auto reports = w.sender.Of(p->mp);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(Is(reports[0], ParticipantVerificationStatus::NO_IDENTITY));
    EXPECT_EQ(reports[0].error, "");
    EXPECT_EQ(reports[0].identity.get_contact_history().history_status,
              ContactHistoryStatus::NO_IDENTITY);
    EXPECT_FALSE(reports[0].identity.get_has_idp_attestation());
  }
  EXPECT_EQ(w.BoardReadsOf(hidden), 0u);
  EXPECT_EQ(w.BoardReadsOf(no_token), 1u);

  // Again: nothing was kept for the participants without a token or hidden,
  // while the unchanged token stands.
  w.Hand(list);
  w.Fence();
  EXPECT_EQ(w.sender.Of(no_token.mp).size(), 2u);
  EXPECT_EQ(w.sender.Of(hidden.mp).size(), 2u);
  EXPECT_EQ(w.sender.Of(plain.mp).size(), 1u);
  EXPECT_EQ(w.BoardReadsOf(plain), 2u) << "an unchanged token costs one board read";
  EXPECT_TRUE(w.AttestationRequests().empty());
  EXPECT_TRUE(w.self.Reports().empty());
}

TEST(MeetingIdentitiesManagerThreadsTest, TheHiddenLocalUserNeverReachesTheOwnIdentityCallback) {
  ManagerWorld w;
  w.Make();
  Person me = w.Me();
  me.visible = false;
  w.Post(me, true);
  w.Hand(Keyed({&me}));
  w.Fence();
  ASSERT_EQ(w.sender.Of(me.mp).size(), 1u);
  EXPECT_TRUE(Is(w.sender.Of(me.mp)[0], ParticipantVerificationStatus::NO_IDENTITY));
  EXPECT_TRUE(w.self.Reports().empty());
}

TEST(MeetingIdentitiesManagerThreadsTest, AChangedVisibilityIsVerifiedWithTheNewestPost) {
  ManagerWorld w;
  w.Make();
  const Person& b = w.people[4];
  w.Post(b, false);
  w.Hand(Keyed({&b}));
  ASSERT_TRUE(w.sender.WaitForOf(b.mp, 1));
  EXPECT_TRUE(Is(w.sender.Of(b.mp)[0], ParticipantVerificationStatus::NO_IDENTITY));

  // b turns sharing on: its newer post is the one that counts.
  const client::IdentitySharingToken token = w.Post(b, true, true);
  w.Answer(ManagerWorld::GoodAnswer("Example.TEST"));
  w.Hand(Keyed({&b}));
  ASSERT_TRUE(w.sender.WaitForOf(b.mp, 2));
  const Report verified = w.sender.Of(b.mp)[1];
  EXPECT_TRUE(Is(verified, ParticipantVerificationStatus::VERIFIED)) << verified.error;
  EXPECT_EQ(verified.error, "");
  EXPECT_TRUE(verified.identity.get_has_idp_attestation());
  const VerifiedIdentityAttestationData& data = verified.identity.get_identity_attestation_data();
  EXPECT_EQ(data.name, "Name of " + b.uid);
  EXPECT_EQ(data.email, test::kEmail);
  EXPECT_EQ(data.adn, "example.test") << "the normalised form of the key server's ADN";
  EXPECT_EQ(data.iss, "https://issuer.example.test");
  EXPECT_EQ(data.idp_type, "oidc");
  EXPECT_EQ(verified.identity.get_contact_history().history_status,
            ContactHistoryStatus::NO_IDENTITY);

  // The request, byte for byte, against one built here from its parts.
  const auto requests = w.AttestationRequests();
  ASSERT_EQ(requests.size(), 1u);
  halcyxd::v1::GetIDPAttestationRequest expected;
  expected.mutable_uid()->set_value(b.uid);
  expected.mutable_device_key()->set_value(b.device_key);
  expected.mutable_meeting_token()->set_token(hexEncode(token.visibility_hmac()));
  expected.mutable_meeting_token()->set_token_type(halcyxd::v1::SigchainToken::MEETING_TOKEN);
  *expected.mutable_id_visibility() = token.id_visibility();
  expected.mutable_meeting_user_id()->set_value(b.mp.u.toString());
  EXPECT_EQ(requests[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(requests[0].meeting_token().token().size(), 64u);

  // What the check was given.
  const auto calls = w.check->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].uid, b.uid);
  EXPECT_EQ(calls[0].idp_domain, "idp.example.test");
  EXPECT_EQ(calls[0].adn, "example.test");
  EXPECT_EQ(calls[0].email, test::kEmail);
  EXPECT_EQ(calls[0].cloud_id, b.cloud_id);
  EXPECT_EQ(calls[0].device_key, b.device_key);
  EXPECT_EQ(calls[0].attestation, SomeAttestationBytes());

  // The same token again: no second verification.
  w.Hand(Keyed({&b}));
  w.Fence();
  EXPECT_EQ(w.sender.Of(b.mp).size(), 2u);
  EXPECT_EQ(w.AttestationRequests().size(), 1u);
  EXPECT_TRUE(w.self.Reports().empty());
  EXPECT_EQ(w.idp.LeakFindings(), 0u);
}

TEST(MeetingIdentitiesManagerThreadsTest, TwelveWaitingRunTenThenTwoTheLocalUserFirst) {
  ManagerWorld w;
  w.Make();
  std::vector<const Person*> twelve;
  for (int i = 0; i < 12; ++i) {
    twelve.push_back(&w.people[static_cast<size_t>(i)]);
    w.Post(w.people[static_cast<size_t>(i)], true);
  }
  w.Answer(ManagerWorld::GoodAnswer(), 12);
  w.check->Hold(true);
  w.Hand(Keyed(twelve));

  // Held, the first five jobs are all that run; the local user is among
  // them since its job starts first.
  ASSERT_TRUE(w.check->WaitForInFlight(5));
  auto calls = w.check->Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [&](const CheckDouble::Call& c) { return c.uid == w.Me().uid; }));

  w.check->Hold(false);
  ASSERT_TRUE(w.sender.WaitFor(12));
  calls = w.check->Calls();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(w.check->MostInFlight(), 5u);
  // The first tick's ten began before all of them had ended; the last two
  // only once the tick was over.
  for (size_t i = 0; i < 10; ++i) EXPECT_LT(calls[i].finished_before, 10u) << i;
  EXPECT_GE(calls[10].finished_before, 10u);
  EXPECT_GE(calls[11].finished_before, 10u);
  std::set<std::string> uids;
  for (const auto& c : calls) uids.insert(c.uid);
  EXPECT_EQ(uids.size(), 12u);
  for (const auto& r : w.sender.Reports()) {
    EXPECT_TRUE(Is(r, ParticipantVerificationStatus::VERIFIED)) << r.error;
  }
  // The local user's own outcome also went to the own-identity callback.
  ASSERT_TRUE(w.self.WaitFor(1));
  const auto own = w.self.Reports();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].identity.get_verification_status(), ParticipantVerificationStatus::VERIFIED);
  EXPECT_TRUE(own[0].visibility.share_attestation());
  EXPECT_FALSE(own[0].error.has_value());
}

TEST(MeetingIdentitiesManagerThreadsTest, AParticipantWhoLeavesWhileQueuedIsNeverVerified) {
  ManagerWorld w;
  w.Make();
  const Person& x = w.people[1];
  const Person& y = w.people[2];
  const Person& z = w.people[3];
  for (const Person* p : {&x, &y, &z}) w.Post(*p, true);
  w.Answer(ManagerWorld::GoodAnswer(), 4);

  // x's job holds the worker; meanwhile y and z are handed in, and y
  // leaves before the worker comes back to the queue.
  w.check->Hold(true);
  w.Hand(Keyed({&x}));
  ASSERT_TRUE(w.check->WaitForInFlight(1));
  w.Hand(Keyed({&y, &z}));
  ParticipantInfo gone;
  gone.left.push_back(y.Record());
  w.Hand(gone);
  const auto queued = w.manager->PendingInfos();
  ASSERT_EQ(queued.size(), 2u) << "y's look-up is superseded by its departure";
  ASSERT_EQ(queued[0].keyed.size(), 1u);
  EXPECT_EQ(queued[0].keyed[0].get_uid(), z.uid);
  ASSERT_EQ(queued[1].left.size(), 1u);
  w.check->Hold(false);
  ASSERT_TRUE(w.sender.WaitForOf(z.mp, 1));
  w.Fence();
  EXPECT_TRUE(w.sender.Of(y.mp).empty());
  EXPECT_EQ(w.BoardReadsOf(y), 0u);

  // One list that keys y and names it as left: y waits for a job after the
  // look-up and is dropped before the jobs start.
  ParticipantInfo both = Keyed({&y});
  both.left.push_back(y.Record());
  w.Hand(both);
  w.Fence();
  EXPECT_EQ(w.BoardReadsOf(y), 1u);
  EXPECT_TRUE(w.sender.Of(y.mp).empty());
  EXPECT_EQ(w.check->Calls().size(), 2u) << "x and z only";

  // Back with the same token, y is looked up afresh and verified; having
  // left and come back, z is verified again although its token is the same.
  ParticipantInfo z_left;
  z_left.left.push_back(z.Record());
  w.Hand(z_left);
  w.Hand(Keyed({&y}));
  w.Hand(Keyed({&z}));
  ASSERT_TRUE(w.sender.WaitForOf(y.mp, 1));
  ASSERT_TRUE(w.sender.WaitForOf(z.mp, 2));
  EXPECT_TRUE(Is(w.sender.Of(y.mp)[0], ParticipantVerificationStatus::VERIFIED));
  EXPECT_TRUE(Is(w.sender.Of(z.mp)[1], ParticipantVerificationStatus::VERIFIED));
}

TEST(MeetingIdentitiesManagerThreadsTest, JobsPastTheirDeadlineAreCancelledAndTriedAgainNextTick) {
  ManagerWorld w;
  w.Make();
  const Person& x = w.people[5];
  w.Post(x, true);
  w.Answer(ManagerWorld::GoodAnswer(), 3);
  w.check->Hold(true);
  w.Hand(Keyed({&x}));
  ASSERT_TRUE(w.check->WaitForCalls(1));
  // The worker waits for the job on the user's clock.
  ASSERT_TRUE(w.idp.clock.WaitForWaiters(1));
  w.idp.clock.AdvanceMs(kJobWaitMs - 1);
  EXPECT_EQ(w.check->InFlight(), 1u) << "not before the deadline";
  w.idp.clock.AdvanceMs(1);

  // The cancelled job ends unreported, and the next tick tries x again on a
  // context of its own.
  ASSERT_TRUE(w.check->WaitForCalls(2));
  auto calls = w.check->Calls();
  EXPECT_TRUE(calls[0].ctx->IsCanceled());
  EXPECT_FALSE(calls[1].ctx->IsCanceled());
  EXPECT_TRUE(w.sender.Of(x.mp).empty());
  w.check->Hold(false);
  ASSERT_TRUE(w.sender.WaitForOf(x.mp, 1));
  EXPECT_TRUE(Is(w.sender.Of(x.mp)[0], ParticipantVerificationStatus::VERIFIED));

  // Later participants are verified as ever.
  const Person& y = w.people[6];
  w.Post(y, true);
  w.Hand(Keyed({&y}));
  ASSERT_TRUE(w.sender.WaitForOf(y.mp, 1));
  EXPECT_TRUE(Is(w.sender.Of(y.mp)[0], ParticipantVerificationStatus::VERIFIED));
  EXPECT_EQ(w.sender.Of(x.mp).size(), 1u);
}

TEST(MeetingIdentitiesManagerThreadsTest, FailedVerificationsAreReportedWithTheirError) {
  struct Case {
    const char* name;
    std::function<void(ManagerWorld&)> answer;
    std::string error_part;
    bool backs_off = false;  // the client waits before it gives up
  };
  const Case cases[] = {
      {"no attestation",
       [](ManagerWorld& w) {
         auto response = ManagerWorld::GoodAnswer();
         response.mutable_signed_attestation()->clear_attestation_bytes();
         w.Answer(response);
       },
       "processRemoteNoSigchain: need_idp is true but KeyServer didn't return an attestation"},
      {"no account info: the domain fails first",
       [](ManagerWorld& w) {
         auto response = ManagerWorld::GoodAnswer();
         response.clear_info();
         w.Answer(response);
       },
       "participant's IDP domain is invalid: "},
      {"bad ADN",
       [](ManagerWorld& w) {
         auto response = ManagerWorld::GoodAnswer("bad..name");
         w.Answer(response);
       },
       "participant's ADN is invalid: "},
      {"unparsable attestation",
       [](ManagerWorld& w) {
         auto response = ManagerWorld::GoodAnswer();
         response.mutable_signed_attestation()->set_attestation_bytes("\xff\xff\xff");
         w.Answer(response);
       },
       "parsing message error: halcyxd.v1.SignedIDPAttestation"},
      {"the check fails",
       [](ManagerWorld& w) {
         w.check->Fail(w.Me().uid);
         w.Answer(ManagerWorld::GoodAnswer());
       },
       "VerifyIAT: the provider's signature does not verify"},
      {"the key server has none", [](ManagerWorld&) {}, "no attestation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerWorld w;
    w.Make();
    const Person& me = w.Me();
    w.Post(me, true);
    c.answer(w);
    w.Hand(Keyed({&me}));
    if (c.backs_off) {
      // The worker waits for the job, the job for the client's back-off.
      ASSERT_TRUE(w.idp.clock.WaitForWaiters(2));
      w.idp.clock.AdvanceMs(100);
    }
    ASSERT_TRUE(w.sender.WaitForOf(me.mp, 1));
    const Report r = w.sender.Of(me.mp)[0];
    EXPECT_TRUE(Is(r, ParticipantVerificationStatus::FAILED_VERIFICATION));
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
    EXPECT_EQ(r.error.rfind("<error code:", 0), 0u) << r.error;
    EXPECT_FALSE(r.identity.get_has_idp_attestation());
    ASSERT_TRUE(w.self.WaitFor(1));
    const auto own = w.self.Reports();
    ASSERT_EQ(own.size(), 1u);
    ASSERT_TRUE(own[0].error.has_value());
    EXPECT_EQ(own[0].error->printf(), r.error);
    EXPECT_EQ(w.Leaks(w.sender.Reports()), 0u);
    // A failed verification stands until the token changes.
    w.Hand(Keyed({&me}));
    w.Fence();
    EXPECT_EQ(w.sender.Of(me.mp).size(), 1u);
  }
}

TEST(MeetingIdentitiesManagerThreadsTest, AFailedBoardReadIsAFailedVerificationTriedAgainNextList) {
  ManagerWorld w;
  w.Make();
  const Person& b = w.people[7];
  w.Post(b, false);
  std::atomic<bool> fail{true};
  w.main.app().OnCall([&](const std::string& call) {
    if (fail && call.rfind("GetFromBoard(m1,ist," + b.mp.hwid, 0) == 0) {
      throw std::runtime_error("board unavailable");
    }
  });
  w.Hand(Keyed({&b}));
  ASSERT_TRUE(w.sender.WaitForOf(b.mp, 1));
  const Report failed = w.sender.Of(b.mp)[0];
  EXPECT_TRUE(Is(failed, ParticipantVerificationStatus::FAILED_VERIFICATION));
  EXPECT_NE(failed.error, "");

  fail = false;
  w.Hand(Keyed({&b}));
  ASSERT_TRUE(w.sender.WaitForOf(b.mp, 2));
  EXPECT_TRUE(Is(w.sender.Of(b.mp)[1], ParticipantVerificationStatus::NO_IDENTITY));
}

TEST(MeetingIdentitiesManagerThreadsTest, ABoardReadThatTimesOutIsAFailedVerification) {
  ManagerWorld w;
  w.main.manager()->SetHostReadTimeoutForTesting(std::chrono::milliseconds(20));
  w.Make();
  const Person& b = w.people[7];
  w.Post(b, true);
  w.pump.run_tasks = false;
  w.Hand(Keyed({&b}));
  ASSERT_TRUE(w.sender.WaitForOf(b.mp, 1));
  const Report failed = w.sender.Of(b.mp)[0];
  EXPECT_TRUE(Is(failed, ParticipantVerificationStatus::FAILED_VERIFICATION));
  EXPECT_NE(failed.error.find("GetFromBoard timed out"), std::string::npos) << failed.error;
  EXPECT_TRUE(w.AttestationRequests().empty());

  // Nothing was kept: the next list looks b up again.
  w.pump.run_tasks = true;
  w.Answer(ManagerWorld::GoodAnswer());
  w.Hand(Keyed({&b}));
  ASSERT_TRUE(w.sender.WaitForOf(b.mp, 2));
  EXPECT_TRUE(Is(w.sender.Of(b.mp)[1], ParticipantVerificationStatus::VERIFIED))
      << w.sender.Of(b.mp)[1].error;
}

TEST(MeetingIdentitiesManagerThreadsTest, ASlowBoardNeverHoldsUpTheListsHandedIn) {
  ManagerWorld w;
  w.Make();
  const Person& b = w.people[8];
  w.Post(b, false);
  w.pump.run_tasks = false;  // the host's main thread is busy elsewhere
  const uint64_t pushes = w.main.Pushes();
  w.Hand(Keyed({&b}));
  // The worker now waits for its board read...
  const auto guard = std::chrono::steady_clock::now() + kGuard;
  while (w.main.Pushes() == pushes && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(w.main.Pushes(), pushes);
  // ...and lists are still taken at once.
  for (int i = 0; i < 20; ++i) w.Hand(Keyed({&w.people[9]}));
  EXPECT_EQ(w.BoardReadsOf(b), 0u);
  EXPECT_EQ(w.manager->PendingInfos().size(), 1u) << "the same participant is queued once";
  w.pump.run_tasks = true;
  ASSERT_TRUE(w.sender.WaitForOf(b.mp, 1));
  ASSERT_TRUE(w.sender.WaitForOf(w.people[9].mp, 1));
  w.Fence();
  EXPECT_EQ(w.sender.Of(w.people[9].mp).size(), 1u);
}

TEST(MeetingIdentitiesManagerThreadsTest, ShutdownCancelsAJobWaitingForTheKeyServerAndJoins) {
  ManagerWorld w;
  auto& manager = w.Make();
  const Person& x = w.people[1];
  w.Post(x, true);
  w.idp.server.Script("attestation", {ServerStep::Drop()});
  w.Hand(Keyed({&x}));
  ASSERT_TRUE(w.idp.server.WaitForRequests(1));
  manager.Shutdown(ManagerWorld::IdpWorldCtx());
  EXPECT_EQ(w.idp.clock.Waiters(), 0u) << "the worker has ended";
  manager.Shutdown(ManagerWorld::IdpWorldCtx());  // returns at once
  EXPECT_TRUE(w.sender.Reports().empty());
  EXPECT_TRUE(w.check->Calls().empty());

  // Lists handed in afterwards stay queued.
  w.Hand(Keyed({&x}));
  EXPECT_EQ(manager.PendingInfos().size(), 1u);
}

TEST(MeetingIdentitiesManagerThreadsTest, TheDestructorStopsAndJoinsWithoutShutdown) {
  ManagerWorld w;
  w.Make();
  const Person& x = w.people[1];
  w.Post(x, true);
  w.Answer(ManagerWorld::GoodAnswer());
  w.check->Hold(true);
  w.Hand(Keyed({&x}));
  ASSERT_TRUE(w.check->WaitForInFlight(1));
  w.manager.reset();
  EXPECT_EQ(w.check->InFlight(), 0u);
  EXPECT_TRUE(w.check->Calls()[0].ctx->IsCanceled());
  EXPECT_TRUE(w.sender.Reports().empty());
  EXPECT_EQ(w.idp.clock.Waiters(), 0u);
}

}  // namespace
}  // namespace halcyx
