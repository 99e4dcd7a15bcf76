// The own key pack's post on the test host: what is published and in which
// order, the attempts with their pauses, and how a post that fails for good
// reaches the host.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/errors.h"
#include "meeting/key_pack_poster.h"
#include "protocol/client/pkps.pb.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_seed/key_pack.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

using test::FakeKeyServer;
using test::ManualClock;
using test::MeetingBench;
using test::Member;
using test::TestHost;

using PostResult = ParticipantKeyPackPoster::PostResult;
using PostValue = AsyncValueReader<PostResult>;

constexpr char kMid[] = "m1";
constexpr char kHXDeviceText[] =
    "fillAnnex1: user has HXDeviceID but this is not a BUILD_FF_PHASE_2_MEETINGS build";

std::shared_ptr<Context> workerContext() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

std::vector<int64_t> pausesOf(std::vector<int64_t> ms) {
  for (int64_t& pause : ms) pause = MillisToNanos(pause);
  return ms;
}

// The pauses of a post that needs all eight attempts.
const std::vector<int64_t> kAllPauses = pausesOf({100, 200, 400, 800, 1600, 3200, 3200});

// failureOf is the text of the post's rejection, "" when it resolved.
std::string failureOf(PostValue& post) {
  try {
    post.waitForResolveAndGetWithTimeout(workerContext());
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string errorsText(const std::vector<ErrorDesc>& errors) {
  std::string text;
  for (const ErrorDesc& e : errors) text += e.printf() + ";";
  return text;
}

// PosterBench is one participant, alice, alone in meeting "m1", whose
// poster pauses on a clock of the test's.
class PosterBench {
 public:
  explicit PosterBench(bool auto_advance = true) : alice_(bench_.Add("alice")) {
    clock_.SetAutoAdvance(auto_advance);
    meeting_ = bench_.Join(alice_, desc_);
    if (meeting_ != nullptr) {
      MeetingTestAccess::KeyPackPoster(*meeting_).SetClockForTesting(&clock_);
    }
    RegisterDeviceKey();
  }

  MeetingBench& Bench() { return bench_; }
  Member& Alice() { return alice_; }
  Meeting& TheMeeting() { return *meeting_; }
  ManualClock& Clock() { return clock_; }
  FakeKeyServer& Keys() { return bench_.Keys(); }
  const MeetingDesc& Desc() const { return desc_; }

  // NameLeader makes alice the leader and waits until her post has begun,
  // or (`settled`) until it has settled.
  std::shared_ptr<PostValue> NameLeader(bool settled = true) {
    bench_.Host().Server().SetLeader(kMid, alice_.p->Record());
    EXPECT_TRUE(
        bench_.Host().PumpUntil([&] { return MeetingTestAccess::OwnPost(*meeting_) != nullptr; }));
    if (settled) {
      EXPECT_TRUE(bench_.Posted(*meeting_));
    }
    return MeetingTestAccess::OwnPost(*meeting_);
  }

  // Aborts are the reasons of the host's OnMeetingAborted calls.
  std::vector<std::string> Aborts() {
    std::vector<std::string> out;
    const std::string prefix = std::string("OnMeetingAborted(") + kMid + ",";
    for (const auto& call : bench_.Host().Journal().Calls(alice_.p->Name())) {
      if (call.rfind(prefix, 0) == 0)
        out.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 1));
    }
    return out;
  }

  // WaitForReport pumps until the host has had an error and an abort.
  bool WaitForReport() {
    return bench_.Host().PumpUntil(
        [&] { return !bench_.Errors(alice_).empty() && !Aborts().empty(); });
  }

  size_t BindingRequests() { return Keys().RequestsTo("signKeyForMeeting").size(); }

  // HoldPackEcho has alice's host hold back the echo of the pack's value,
  // stored under twenty hex digits, until the test lets it go.
  void HoldPackEcho() {
    alice_.p->SetNoticeHook([](const test::Notice& n) {
      const bool pack_key =
          n.key.size() == 20 && n.key.find_first_not_of("0123456789abcdef") == std::string::npos;
      return n.kind == test::NoticeKind::kMeetingValueChanged && pack_key
                 ? test::NoticeVerdict::kHold
                 : test::NoticeVerdict::kDeliver;
    });
  }
  // HeldEchoes is the number of notices alice's host holds back.
  size_t HeldEchoes() { return alice_.p->Notices().HeldCount(); }

 private:
  // RegisterDeviceKey has the canary look for the private halves of alice's
  // device key.
  void RegisterDeviceKey() {
    client::DeviceKey message;
    const std::vector<uint8_t> bytes = alice_.gctx->GetDeviceKey().Serialize();
    ASSERT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    bench_.Host().Canary().Register("signing private key", message.signing_private_key());
    bench_.Host().Canary().Register("encryption private key", message.encryption_private_key());
  }

  // The clock outlives the meeting whose poster waits on it.
  ManualClock clock_;
  MeetingBench bench_;
  Member& alice_;
  const MeetingDesc desc_ = TestHost::Meeting(kMid);
  std::shared_ptr<Meeting> meeting_;
};

// The pack is published under the first 20 hex digits of its hash, without
// an annex for a user without identity provider, acknowledged before the
// mapping that names the hash goes to the board, and read back and verified
// in full by the meeting's store. The binding answer's identity sharing key
// reaches the result and no text the host sees.
TEST(KeyPackPosterThreadsTest, ThePackIsAcknowledgedBeforeItsMappingAndVerifiedBack) {
  PosterBench pb;
  const std::string isk = "identity-sharing-key-0123456789";
  pb.Keys().SetIdentitySharingKey(isk);
  pb.Bench().Host().Canary().Register("identity sharing key", isk);
  pb.HoldPackEcho();
  auto post = pb.NameLeader(/*settled=*/false);
  ASSERT_NE(post, nullptr);
  ASSERT_TRUE(pb.Bench().Host().PumpUntil([&] { return pb.HeldEchoes() == 1; }));
  // Two more rounds: nothing else of the post may reach the host yet.
  const uint64_t rounds = pb.Bench().Host().Driver().Rounds();
  pb.Bench().Host().PumpUntil([&] { return pb.Bench().Host().Driver().Rounds() >= rounds + 2; });
  EXPECT_EQ(pb.Bench().Host().Journal().Count(pb.Alice().p->Name(), "PostPKP"), 0u);
  EXPECT_FALSE(post->IsResolved());
  pb.Alice().p->ReleaseHeld();
  ASSERT_TRUE(pb.Bench().Posted(pb.TheMeeting()));
  ASSERT_EQ(failureOf(*post), "");

  const PostResult& posted = post->waitForResolveAndGetWithTimeout(workerContext());
  const client::ParticipantKeyPackP2& pack = posted.pack;
  EXPECT_FALSE(pack.has_annex_1());
  EXPECT_TRUE(pack.spare_bytes().empty());
  EXPECT_EQ(posted.identity_sharing_key.value(), isk);
  const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(pack);
  const std::string key = pkpHashToMeetingValueKey(hash);
  EXPECT_EQ(key, hexEncode(std::vector<uint8_t>(hash.begin(), hash.end())).substr(0, 20));
  const std::string bytes = pack.SerializeAsString();
  EXPECT_EQ(pb.Bench().Host().Server().Stored(kMid, key),
            test::Versioned(std::vector<uint8_t>(bytes.begin(), bytes.end())));

  // Written, then (after the echo) the mapping, exactly once.
  const std::string mapping = meeting_seed::MakeKeyPackMapping(hash).SerializeAsString();
  const std::string post_line =
      "PostPKP(m1,hw-alice," +
      hexEncode(test::Versioned(std::vector<uint8_t>(mapping.begin(), mapping.end()))) + ")";
  const std::string write_prefix = "SetMeetingValue(m1," + key + ",";
  std::vector<std::string> order;
  for (const auto& call : pb.Bench().Host().Journal().Calls(pb.Alice().p->Name())) {
    if (call == post_line) order.push_back("mapping");
    if (call.rfind(write_prefix, 0) == 0) order.push_back("value");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"value", "mapping"}));

  // The store holds the own pack, checked in full and named by participant.
  const ParticipantKeyPacks::PKP& own =
      MeetingTestAccess::KeyPacks(pb.TheMeeting())
          .GetForMeetingParticipant(workerContext(), pb.Alice().p->Record());
  EXPECT_EQ(own.hash, hash);
  EXPECT_EQ(own.device_signing_key.PublicKeyHex(),
            pb.Alice().gctx->GetDeviceKey().PublicSigningKeyHex());
  EXPECT_EQ(pb.BindingRequests(), 1u);
  EXPECT_TRUE(pb.Clock().TimedWaits().empty());
  EXPECT_TRUE(pb.Bench().Errors(pb.Alice()).empty()) << errorsText(pb.Bench().Errors(pb.Alice()));
  EXPECT_TRUE(pb.Aborts().empty());
}

// A user with an identity provider and its options announces the cloud in
// a signed annex bound by field 15; the annex stays outside the pack's hash,
// and the store's full check (identity signature included) passes.
TEST(KeyPackPosterThreadsTest, WithAnIdentityProviderThePackCarriesASignedAnnexOutsideItsHash) {
  PosterBench pb;
  ASSERT_TRUE(pb.Alice().gctx->HasIdpManager());
  InitUserPersistentAuthOptions options = pb.Alice().gctx->GetInitAuthOptions();
  options.login_email = "alice@example.test";
  options.idp_domain = "idp.example.test";
  options.adn = "adn";
  options.idp_extra = "extra";
  pb.Alice().gctx->setInitAuthOptions(options);
  auto post = pb.NameLeader();
  ASSERT_NE(post, nullptr);
  ASSERT_EQ(failureOf(*post), "");
  const client::ParticipantKeyPackP2 pack =
      post->waitForResolveAndGetWithTimeout(workerContext()).pack;
  ASSERT_TRUE(pack.has_annex_1());
  const client::IdentityAnnouncement& announcement = pack.annex_1().identity_announcement();
  EXPECT_TRUE(announcement.sig_material().has_cloud_id());
  EXPECT_EQ(announcement.sig_material().cloud_id().value(),
            pb.Alice().gctx->GetHXClient()->GetCloudID());
  EXPECT_EQ(announcement.sig().size(), 64u);
  const tarnik::Hash32 annex_hash = key_pack_p2::AnnexHash(pack.annex_1());
  EXPECT_EQ(pack.spare_bytes(), std::string(annex_hash.begin(), annex_hash.end()));
  client::ParticipantKeyPackP2 bare = pack;
  bare.clear_annex_1();
  bare.clear_spare_bytes();
  EXPECT_EQ(ParticipantKeyPacks::MakeHash(bare), ParticipantKeyPacks::MakeHash(pack));
  const ParticipantKeyPacks::PKP& own =
      MeetingTestAccess::KeyPacks(pb.TheMeeting())
          .GetForMeetingParticipant(workerContext(), pb.Alice().p->Record());
  EXPECT_TRUE(own.identity_visibility.visible);
  EXPECT_TRUE(pb.Bench().Errors(pb.Alice()).empty()) << errorsText(pb.Bench().Errors(pb.Alice()));
}

// Seven refused bindings, then one given: each attempt waits its pause, the
// post resolves and the host hears nothing of the failures.
TEST(KeyPackPosterThreadsTest, SevenFailuresThenASuccessResolveQuietly) {
  PosterBench pb;
  pb.Keys().Script("signKeyForMeeting", std::vector<FakeKeyServer::Step>(
                                            7, FakeKeyServer::Step::Error(429, 56, "slow down")));
  auto post = pb.NameLeader();
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(failureOf(*post), "");
  EXPECT_EQ(pb.BindingRequests(), 8u);
  EXPECT_EQ(pb.Clock().TimedWaits(), kAllPauses);
  pb.Bench().Settle(pb.TheMeeting());
  EXPECT_TRUE(pb.Bench().Errors(pb.Alice()).empty()) << errorsText(pb.Bench().Errors(pb.Alice()));
  EXPECT_TRUE(pb.Aborts().empty());
}

// A key-server client that fails with an exception of no library kind.
class PlainFailingKeyServerClient : public IHalcyxdClient {
 public:
  void UpdateAccessToken(const std::string& /*access_token*/) override {}
  void UpdateAddress(const std::string& /*address*/) override {}
  bool IsDev() const override { return false; }
  halcyxd::v1::SignKeyForMeetingResponse SignKeyForMeeting(
      const std::shared_ptr<Context>& /*ctx*/,
      const halcyxd::v1::MeetingBindingRequestDIZU& /*request*/,
      const tarnik::signing::DetachedSig& /*sig*/, bool /*is_leader*/) const override {
    throw std::runtime_error("no answer");
  }
};

// Posts that fail for good: a library error after all eight attempts, other
// failures at once. Each is reported once, to the error callback and as the
// meeting's abort, and the key server's refusals keep their code behind
// "unable to SignKeyForMeeting: ".
TEST(KeyPackPosterThreadsTest, APostThatFailsForGoodIsReportedOnceAndAbortsTheMeeting) {
  struct Row {
    const char* name;
    std::function<void(PosterBench&)> arrange;
    size_t binding_requests;
    std::vector<int64_t> pauses;
    int32_t code;
    std::string message;
  };
  const std::string not_found = "{\"code\":7,\"message\":\"no such meeting\"}";
  const std::vector<Row> rows = {
      {"an HX device id",
       [](PosterBench& pb) { pb.Alice().gctx->setHXDeviceID(HXDeviceID("hx-device-1")); }, 0,
       kAllPauses, 1, kHXDeviceText},
      {"a key server that keeps refusing",
       [](PosterBench& pb) {
         pb.Keys().Script(
             "signKeyForMeeting",
             std::vector<FakeKeyServer::Step>(8, FakeKeyServer::Step::Error(429, 56, "slow down")));
       },
       8, kAllPauses, 8005, "unable to SignKeyForMeeting: server error: slow down"},
      {"a key server that keeps answering 404",
       [](PosterBench& pb) {
         pb.Keys().Script("signKeyForMeeting",
                          std::vector<FakeKeyServer::Step>(
                              8, FakeKeyServer::Step::Error(404, 7, "no such meeting")));
       },
       8, kAllPauses, 5001,
       "http bad response code: 404 | unable to SignKeyForMeeting: http bad response code: 404 | " +
           not_found},
      {"a key-server client failing with a plain exception",
       [](PosterBench& pb) {
         pb.Alice().gctx->setHXClient(std::make_unique<PlainFailingKeyServerClient>());
       },
       0,
       {},
       1,
       "unable to SignKeyForMeeting: no answer"},
      // A server signature is exactly 64 bytes: neither cut nor padded.
      {"a 70-byte server signature",
       [](PosterBench& pb) { pb.Keys().SetBindingSignatureLength(70); },
       1,
       {},
       1,
       tarnik::CryptoException(tarnik::TarnikError::VERIFICATION_FAILED).what()},
      {"a 10-byte server signature",
       [](PosterBench& pb) { pb.Keys().SetBindingSignatureLength(10); },
       1,
       {},
       1,
       tarnik::CryptoException(tarnik::TarnikError::VERIFICATION_FAILED).what()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PosterBench pb;
    row.arrange(pb);
    auto post = pb.NameLeader();
    ASSERT_NE(post, nullptr);
    ASSERT_TRUE(pb.WaitForReport());
    pb.Bench().Settle(pb.TheMeeting());
    EXPECT_NE(failureOf(*post), "");
    EXPECT_EQ(pb.BindingRequests(), row.binding_requests);
    EXPECT_EQ(pb.Clock().TimedWaits(), row.pauses);
    const std::vector<ErrorDesc> errors = pb.Bench().Errors(pb.Alice());
    ASSERT_EQ(errors.size(), 1u) << errorsText(errors);
    EXPECT_EQ(errors[0].code, row.code);
    EXPECT_EQ(errors[0].message, row.message);
    EXPECT_EQ(pb.Aborts(), std::vector<std::string>{"failed to post pkp: " + errors[0].printf()});
    // Nothing was published.
    EXPECT_EQ(pb.Bench().Host().Journal().Count(pb.Alice().p->Name(), "PostPKP"), 0u);
  }
}

// ExpectTheLeaveReported checks that alice's host heard of a post the leave
// ended as such: one error and one abort, both "context canceled".
void ExpectTheLeaveReported(PosterBench& pb) {
  const std::vector<ErrorDesc> errors = pb.Bench().Errors(pb.Alice());
  ASSERT_EQ(errors.size(), 1u) << errorsText(errors);
  EXPECT_EQ(errors[0].code, 1);
  EXPECT_EQ(errors[0].message, "3: context canceled");
  EXPECT_EQ(pb.Aborts(),
            std::vector<std::string>{"failed to post pkp: <error code:1>: 3: context canceled"});
}

// Leaving the meeting while the post pauses ends the pause at once (the
// clock never moves) and makes no further attempt; the host still hears the
// report and the abort.
TEST(KeyPackPosterThreadsTest, LeavingCutsThePauseShortAndStopsTheAttempts) {
  PosterBench pb(/*auto_advance=*/false);
  pb.Keys().Script("signKeyForMeeting", {FakeKeyServer::Step::Error(429, 56, "slow down")});
  auto post = pb.NameLeader(/*settled=*/false);
  ASSERT_NE(post, nullptr);
  ASSERT_TRUE(pb.Clock().WaitForWaiters(1));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pb.Alice().p->Leave(kMid));
  ASSERT_TRUE(pb.Bench().Left(pb.Alice()));
  ASSERT_TRUE(post->IsResolved());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(failureOf(*post), "3: context canceled");
  ASSERT_TRUE(pb.WaitForReport());
  EXPECT_EQ(pb.BindingRequests(), 1u);
  EXPECT_EQ(pb.Clock().TimedWaits(), pausesOf({100}));
  ExpectTheLeaveReported(pb);
}

// Leaving while the pack's write waits for its echo ends the post as
// leaving during a pause does: the setter, shut down under the write, fails
// it, and the host hears of the leave, not of the setter.
TEST(KeyPackPosterThreadsTest, LeavingWhileTheWriteAwaitsItsEchoIsReportedAsTheLeave) {
  PosterBench pb;
  // The echo of the pack's value never comes.
  pb.HoldPackEcho();
  auto post = pb.NameLeader(/*settled=*/false);
  ASSERT_NE(post, nullptr);
  ASSERT_TRUE(pb.Bench().Host().PumpUntil([&] { return pb.HeldEchoes() != 0; }));
  ASSERT_FALSE(post->IsResolved());
  ASSERT_TRUE(pb.Alice().p->Leave(kMid));
  ASSERT_TRUE(pb.Bench().Left(pb.Alice()));
  EXPECT_EQ(failureOf(*post), "3: context canceled");
  ASSERT_TRUE(pb.WaitForReport());
  ExpectTheLeaveReported(pb);
  EXPECT_EQ(pb.Bench().Host().Journal().Count(pb.Alice().p->Name(), "PostPKP"), 0u);
}

// IServerKeys that fails the key update as a proxy would.
class ProxyRefusingServerKeys : public IServerKeys {
 public:
  void UpdateServerKeys(const std::shared_ptr<Context>& /*ctx*/,
                        const google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey>& /*keys*/,
                        const halcyxd::v1::ServerKey* /*server_key*/,
                        const CertificateChainMap& /*chains*/,
                        const MeetingDesc& /*desc*/) override {
    throw ProxyException(9, "proxy authentication failed", 0);
  }
};

// A proxy failure is not retried: the host hears of it on its main thread
// (the fake host checks the thread of every call), then the report.
TEST(KeyPackPosterThreadsTest, AProxyFailureReachesTheHostOnItsMainThread) {
  PosterBench pb;
  pb.Alice().gctx->setServerKeys(std::make_unique<ProxyRefusingServerKeys>());
  auto post = pb.NameLeader();
  ASSERT_NE(post, nullptr);
  ASSERT_TRUE(pb.WaitForReport());
  EXPECT_EQ(failureOf(*post), "9: proxy authentication failed");
  EXPECT_EQ(pb.BindingRequests(), 1u);
  EXPECT_TRUE(pb.Clock().TimedWaits().empty());
  EXPECT_EQ(pb.Bench().Host().Journal().Count(pb.Alice().p->Name(), "OnProxyAuthFailed"), 1u);
  EXPECT_TRUE(pb.Bench().Host().Journal().Violations().empty());
  const std::vector<ErrorDesc> errors = pb.Bench().Errors(pb.Alice());
  ASSERT_EQ(errors.size(), 1u) << errorsText(errors);
  EXPECT_EQ(errors[0].code, 9);
  EXPECT_EQ(errors[0].message, "proxy authentication failed");
  EXPECT_EQ(pb.Aborts().size(), 1u);
}

// Without a store the pack is posted and nothing reads it back.
TEST(KeyPackPosterThreadsTest, WithoutAStoreThePackIsPostedWithoutTheSelfCheck) {
  PosterBench pb;
  Meeting& meeting = pb.TheMeeting();
  // A poster of its own over the meeting's setter, which the host's echoes
  // reach; no leader is named, so the meeting posts nothing itself.
  ParticipantKeyPackPoster poster(pb.Alice().gctx, &MeetingTestAccess::Setter(meeting), pb.Desc(),
                                  pb.Alice().p->Record(),
                                  tarnik::encryption::asymmetric::generate_keypair().public_key);
  WorkerThread worker(nullptr, ReportErrorCallback(), Context::SourceApplication::kDefault, 1);
  worker.Start("poster_test");
  auto post = poster.Post(workerContext(), worker, nullptr, false);
  ASSERT_TRUE(pb.Bench().Host().PumpUntil([&] { return post->IsResolved(); }));
  worker.Stop();
  EXPECT_EQ(failureOf(*post), "");
  const tarnik::Hash32 hash =
      ParticipantKeyPacks::MakeHash(post->waitForResolveAndGetWithTimeout(workerContext()).pack);
  EXPECT_FALSE(pb.Bench().Host().Server().Stored(kMid, pkpHashToMeetingValueKey(hash)).empty());
  ASSERT_TRUE(pb.Bench().Host().PumpUntil(
      [&] { return pb.Bench().Host().Journal().Count(pb.Alice().p->Name(), "PostPKP") == 1; }));
  EXPECT_EQ(pb.Bench().Host().Journal().Count(pb.Alice().p->Name(), "GetMeetingValues"), 0u);
  EXPECT_TRUE(pb.Bench().Errors(pb.Alice()).empty()) << errorsText(pb.Bench().Errors(pb.Alice()));
}

}  // namespace
}  // namespace halcyx
