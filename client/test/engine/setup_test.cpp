/*
 * Drives user set-up, logout, restart and identity-provider sharing of an engine against a
 * scripted key server. The fixture installs the fake server's routes into the host and starts one
 * participant; its SetUp(uid) helper then runs a set-up to its outcome text, where an empty text
 * means success. Tests that need a failure script the device-key answers first, since the set-up
 * uses them up as it posts. Results are read from the host's journal of callbacks, the requests
 * the fake recorded and the participant's stores. A last test without the fixture checks how the
 * proxy address is derived.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/halcyx.h"
#include "identity/idp_manager.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "support/core/fake_key_server.h"
#include "support/core/test_host.h"
#include "support/foundation/manual_clock.h"
#include "support/engine/engine_access.h"

namespace halcyx {
namespace {

using test::FakeKeyServer;
using test::Participant;
using test::TestHost;
using Step = FakeKeyServer::Step;
using ManualClockForSetUp = test::ManualClock;

TestHost::Options hostOptions() {
  TestHost::Options options;
  options.engine = test::HalcyxEngines();
  // The tests move the host on themselves, through Round and PumpUntil.
  options.start_driver = false;
  return options;
}

// Filling in these texts changes behaviour in two places below: a 401/8 answer is no longer
// retried as a guest, and unsharing or sharing an attestation gets past the "IDP init auth options
// are not set" error.
InitUserPersistentAuthOptions withIdpTexts() {
  InitUserPersistentAuthOptions options;
  options.login_email = "a@example.com";
  options.idp_domain = "idp.example.com";
  options.adn = "example.com";
  options.idp_extra = "extra";
  return options;
}

class SetUpTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: keys_, host_, then alice_, which host_.Add returns.
  // The routes go in from the body, once both the fake and the host exist and before the
  // participant starts.
  SetUpTest() : keys_(g_systemClock), host_(hostOptions()), alice_(host_.Add("alice")) {
    keys_.Install(&host_.Routes());
  }
  // The overload without arguments is the hook googletest runs before each test; if the start
  // fails here, the test body is skipped.
  void SetUp() override { ASSERT_TRUE(alice_.Start()); }

  Halcyx& Engine() { return test::EngineOf(alice_); }
  // The hardware ID is fixed to "hw-1", so the key lookups and logouts below must pass the same
  // one to ask about this device.
  std::optional<std::string> SetUp(const std::string& uid,
                                   const InitUserPersistentAuthOptions& options = {}) {
    return test::SetUpUser(host_, alice_, keys_, options, uid, "hw-1");
  }
  size_t Outcomes() { return host_.Journal().Count("alice", "OnInitUserPersistentAuthEx"); }
  std::vector<std::string> OutcomeCalls() {
    std::vector<std::string> found;
    for (const std::string& call : host_.Journal().Calls("alice")) {
      // The "(" in the prefix keeps out callbacks whose names merely begin with the same words.
      if (call.rfind("OnInitUserPersistentAuthEx(", 0) == 0) found.push_back(call);
    }
    return found;
  }

  // The fake outlives the engines, whose telemetry may still post to it.
  FakeKeyServer keys_;
  TestHost host_;
  Participant& alice_;
};

TEST_F(SetUpTest, ASuccessfulSetUpLeavesAKeyAProxyManagerAndOneOutcome) {
  EXPECT_FALSE(Engine().GetHasDeviceKeyInSecretStore(UserID("u1"), "hw-1"));
  ASSERT_EQ(SetUp("u1"), std::optional<std::string>(""));
  GlobalContext* gctx = Engine().getUserGCtx(UserID("u1"));
  EXPECT_TRUE(gctx->IsInited());
  EXPECT_TRUE(Engine().GetHasDeviceKeyInSecretStore(UserID("u1"), "hw-1"));
  ASSERT_TRUE(gctx->HasIdpManager());
  const auto idp = std::dynamic_pointer_cast<IdpManager>(gctx->GetIdpManager());
  ASSERT_NE(idp, nullptr);
  EXPECT_EQ(idp->GetProxyAddress().find("://proxy."), keys_.Address().find("://"));
  // A second set-up keeps the manager.
  ASSERT_EQ(SetUp("u1"), std::optional<std::string>(""));
  EXPECT_EQ(gctx->GetIdpManager(), idp);
  EXPECT_EQ(Outcomes(), 2u);
  // Logout forgets the cached secret and nothing else.
  Engine().Logout(UserID("u1"), "hw-1");
  EXPECT_TRUE(Engine().GetHasDeviceKeyInSecretStore(UserID("u1"), "hw-1"));
  // Other entries may stay in the memory store; only a key that begins with "dkc_u1_" fails the
  // check.
  for (const std::string& key : alice_.MemoryStore().Keys()) {
    EXPECT_NE(key.rfind("dkc_u1_", 0), 0u) << key;
  }
}

TEST_F(SetUpTest, AnonymousUsersGetAnIdentifierAndEphemeralNeedsAnonymous) {
  InitUserPersistentAuthOptions anonymous;
  anonymous.is_anonymous = true;
  ASSERT_EQ(SetUp("", anonymous), std::optional<std::string>(""));
  ASSERT_EQ(SetUp("", anonymous), std::optional<std::string>(""));
  const std::vector<std::string> calls = OutcomeCalls();
  ASSERT_EQ(calls.size(), 2u);
  // regex_match has to cover the whole call, hence the trailing ".*". Group 1 captures the
  // generated ID, "anon_" and eleven characters, which must differ between the two set-ups.
  const std::regex anon(R"(OnInitUserPersistentAuthEx\((anon_[A-Za-z0-9_-]{11}),hw-1,.*)");
  // The match results hold iterators into the strings of calls, so that vector must stay alive and
  // unchanged until the IDs are compared.
  std::smatch first;
  std::smatch second;
  ASSERT_TRUE(std::regex_match(calls[0], first, anon)) << calls[0];
  ASSERT_TRUE(std::regex_match(calls[1], second, anon)) << calls[1];
  EXPECT_NE(first[1].str(), second[1].str());

  InitUserPersistentAuthOptions ephemeral_only;
  ephemeral_only.is_ephemeral = true;
  ASSERT_EQ(SetUp("u2", ephemeral_only), std::optional<std::string>(""));
  // The set-up succeeds but the flag is dropped from the stored options, because is_anonymous was
  // not set with it.
  EXPECT_FALSE(Engine().getUserGCtx(UserID("u2"))->GetInitAuthOptions().is_ephemeral);
}

// What the key server answers to the device-key post decides the outcome,
// whether the set-up is retried as a guest and whether the cache goes.
TEST_F(SetUpTest, TheKeyServersAnswerDecidesOutcomeAndRetry) {
  // The client makes five attempts of each request, so one refused
  // attempt of the set-up is five refused posts.
  const auto refused = [](int times, int32_t code) {
    // refused(2, 8) yields ten answers: five use up the first set-up and five the guest retry.
    // With refused(1, 8) the retry's post finds the script used up and succeeds.
    return std::vector<Step>(5 * times, Step::Error(401, code, "no"));
  };
  struct Case {
    const char* name;
    std::vector<Step> answers;
    InitUserPersistentAuthOptions options;
    std::string outcome;
    // One in every case, retried or not: the host hears the final result and not the refusal that
    // led to the retry.
    size_t outcomes;  // callbacks the host hears in the end
  };
  InitUserPersistentAuthOptions ephemeral;
  ephemeral.is_anonymous = true;
  ephemeral.is_ephemeral = true;
  // Codes 8 and 9 end in success after one refused round, while 11 and 0 are final. Code 8 is
  // final too when identity-provider texts are given or the user is ephemeral.
  const std::vector<Case> cases = {
      {"401/8 retried as a guest that succeeds", refused(1, 8), {}, "", 1},
      {"401/8 twice: the guest fails too", refused(2, 8), {}, "error code: 1009(401,8)", 1},
      {"401/8 with identity-provider texts", refused(1, 8), withIdpTexts(),
       "error code: 1009(401,8)", 1},
      {"401/8 when ephemeral", refused(1, 8), ephemeral, "error code: 1009(401,8)", 1},
      {"401/9", refused(1, 9), {}, "", 1},
      {"401/11", refused(1, 11), {}, "error code: 1009(401,11)", 1},
      {"401/0", refused(1, 0), {}, "error code: 1009(401,0)", 1},
  };
  int n = 0;
  size_t successes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new user for each case, "case-1" onwards, so that no key from an earlier case can spare
    // the set-up its post; the growing request count below confirms the post took place.
    const std::string uid = "case-" + std::to_string(++n);
    // The journal keeps growing over the cases, so each one is measured against the count before
    // it.
    const size_t before = Outcomes();
    keys_.Script("deviceKey", c.answers);
    const size_t posts = keys_.RequestsTo("deviceKey").size();
    const auto outcome = SetUp(uid, c.options);
    EXPECT_GT(keys_.RequestsTo("deviceKey").size(), posts);

    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.outcome);
    // A retry is one more round away; give it time to arrive if it comes.
    for (int round = 0; round < 5; ++round) host_.Round();
    EXPECT_EQ(Outcomes() - before, c.outcomes);
    // Failed cases add no event. The expected total is 1 after the first case and 2 after the
    // 401/9 case.
    if (c.outcome.empty()) {
      // The guest retry's success is counted once at the key server.
      EXPECT_TRUE(keys_.WaitForEvents(++successes));
    }
  }
}

TEST_F(SetUpTest, AServerErrorClearsTheCacheAndATransportErrorNamesItsCode) {
  // Five steps use up all attempts of the request; with fewer, a later attempt would get past the
  // script and the set-up could succeed.
  keys_.Script("deviceKey", std::vector<Step>(5, Step::Error(500, 0, "down")));
  EXPECT_EQ(SetUp("u1"), std::optional<std::string>("error code: 1009(500,0)"));
  EXPECT_FALSE(Engine().GetHasDeviceKeyInSecretStore(UserID("u1"), "hw-1"));

  keys_.Script("deviceKey", std::vector<Step>(5, Step::TransportError("unreachable")));
  // An answered request fails as 1009 with the HTTP status and the server's code; one that got no
  // answer fails as 1010 with a single code.
  EXPECT_EQ(SetUp("u2"), std::optional<std::string>("error code: 1010(5001)"));
  // The options are stored whatever the outcome.
  EXPECT_TRUE(Engine().getUserGCtx(UserID("u2"))->IsInited());
}

// The first call lacks the token, the options and a joined meeting, and it reports the token.
// Unsharing takes no token, so it reports 1002 until the join and the missing options only after
// it.
TEST_F(SetUpTest, SharingChecksTokenOptionsAndMeetingInThatOrder) {
  ASSERT_EQ(SetUp("u1"), std::optional<std::string>(""));
  const MeetingDesc desc = TestHost::Meeting("m1");
  const auto share = Engine().ShareIDPAttestation(desc, true, true, "", "id");
  ASSERT_FALSE(share.HasResult());
  EXPECT_EQ(share.GetError().code, 30001);
  EXPECT_EQ(share.GetError().message,
            "internal error during handleIDPAttestationSharing: handleIDPAttestationSharing: "
            "idp_access_token cannot be empty");
  const auto not_joined = Engine().UnshareIDPAttestation(desc);
  ASSERT_FALSE(not_joined.HasResult());
  EXPECT_EQ(not_joined.GetError().code, 1002);

  Engine().JoinMeeting(UserID("u1"), "", desc, alice_.Record());
  const auto no_options = Engine().UnshareIDPAttestation(desc);
  ASSERT_FALSE(no_options.HasResult());
  EXPECT_EQ(no_options.GetError().code, 30001);
  EXPECT_NE(no_options.GetError().message.find("IDP init auth options are not set"),
            std::string::npos);

  // Setting up the same user again supplies the options while the meeting stays joined, so the
  // next share succeeds and leaves its access token in the user's IdpManager.
  ASSERT_EQ(SetUp("u1", withIdpTexts()), std::optional<std::string>(""));
  const auto shared = Engine().ShareIDPAttestation(desc, false, true, "idp-access", "idp-id");
  EXPECT_TRUE(shared.HasResult());
  const auto idp =
      std::dynamic_pointer_cast<IdpManager>(Engine().getUserGCtx(UserID("u1"))->GetIdpManager());
  ASSERT_NE(idp, nullptr);
  EXPECT_TRUE(idp->HasIdpAccessToken());
  // The refused calls above reported their errors through their results alone; none reached the
  // app's error list.
  EXPECT_TRUE(alice_.App().Errors().empty());
}

// Uninit deletes the engine's log sink. A restart in place (Uninit, Init,
// set-up again) must leave no per-user part logging through the deleted
// one: what logs afterwards reaches the host through the new sink.
TEST_F(SetUpTest, ARestartInPlaceLeavesNoPartLoggingThroughTheDeletedSink) {
  ASSERT_EQ(SetUp("u1"), std::optional<std::string>(""));
  GlobalContext* gctx = Engine().getUserGCtx(UserID("u1"));
  ASSERT_TRUE(gctx->HasServerKeys());
  Engine().Uninit();
  // The pointer taken before Uninit is still used here: Uninit drops the parts of the context but
  // keeps the context, and the next set-up fills the same one again.
  EXPECT_FALSE(gctx->HasServerKeys() || gctx->HasLog());
  ASSERT_TRUE(Engine().Init(&alice_.App(), &alice_.SecretStore(), &alice_.MemoryStore()));
  ASSERT_EQ(SetUp("u1"), std::optional<std::string>(""));
  ASSERT_EQ(Engine().getUserGCtx(UserID("u1")), gctx) << "the context itself stays";
  ASSERT_EQ(gctx->GetLog(), HalcyxTestAccess::LogSink(Engine()));

  // Server keys log each key they skip: here one whose fingerprint names no
  // chain, beside one that verifies.
  constexpr int64_t kDay = 86400LL * 1'000'000'000;
  // Both keys are valid from one day before to one day after now, in nanoseconds, so their dates
  // give no reason to skip either.
  const int64_t now = g_systemClock->UTCnow();
  google::protobuf::RepeatedPtrField<halcyxd::v1::ServerKey> offered;
  *offered.Add() = FakeKeyServer::SignedRecord(FakeKeyServer::MakeSigningKey(7, now - kDay, now + kDay));
  *offered.Add() = FakeKeyServer::SignedRecord(
      FakeKeyServer::MakeSigningKey(8, now - kDay, now + kDay, "fp-without-chain"));
  CertificateChainMap chains;
  // Only this fingerprint gets a chain, so key 8 is skipped and exactly one verified key remains.
  chains[FakeKeyServer::kFingerprint] = FakeKeyServer::GoodChain();
  gctx->GetServerKeys()->UpdateServerKeys(
      Context::NewWorkerThreadContext(Context::SourceApplication::kDefault), offered, nullptr,
      chains, MeetingDesc());
  EXPECT_EQ(gctx->GetServerKeys()->GetVerifiedServerSigningKeys().size(), 1u);
  // Rescans all log lines at each call, because the line may reach the host only after some
  // pumping. The fingerprint in the text ties the match to key 8.
  const auto logged = [&] {
    for (const auto& line : alice_.App().Logs()) {
      if (line.line.find("skipped server key of chain \"fp-without-chain\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(host_.PumpUntil(logged));
  EXPECT_TRUE(alice_.App().Errors().empty());
}

TEST_F(SetUpTest, NotRunningTheUserOperationsAnswerTheirDefaults) {
  Engine().Uninit();
  EXPECT_FALSE(Engine().GetHasDeviceKeyInSecretStore(UserID("u1"), "hw-1"));
  Engine().Logout(UserID("u1"), "hw-1");
  const auto share = Engine().ShareIDPAttestation(TestHost::Meeting("m1"), true, true, "t", "i");
  ASSERT_FALSE(share.HasResult());
  EXPECT_EQ(share.GetError().message, "not inited");
  // Without a running engine this creates no user context, which the UnknownUserError from the
  // next call shows.
  Engine().InitUserPersistentAuth(UserID("u1"), "hw-1", "t", keys_.Address(), {});
  EXPECT_THROW(Engine().getUserGCtx(UserID("u1")), UnknownUserError);
}

// A client the host put into the context before the set-up: the set-up
// hands it the token and the address instead of making its own.
class RecordingClient : public IHalcyxdClient {
 public:
  explicit RecordingClient(std::vector<std::string>* calls) : calls_(calls) {}
  void UpdateAccessToken(const std::string& token) override {
    // Only the length is recorded, so the token's text does not appear when the comparison fails.
    calls_->push_back("token of " + std::to_string(token.size()) + " bytes");
  }
  void UpdateAddress(const std::string& address) override { calls_->push_back("address " + address); }
  bool IsDev() const override { return true; }

 private:
  // Not owned: the vector has to outlive the last call made on the client, which the engine owns
  // once it is handed over.
  std::vector<std::string>* calls_;
};

TEST_F(SetUpTest, AClientAndAClockGivenBeforehandAreUsed) {
  std::vector<std::string> calls;
  ManualClockForSetUp clock;
  // The clock is put into a context of its own: the set-up's waits would
  // stand still on a clock nobody moves.
  Engine().SetClock(UserID("u2"), &clock);
  EXPECT_EQ(Engine().getUserGCtx(UserID("u2"))->GetClock(), &clock);
  Engine().setHalcyxdClient(UserID("u1"), std::make_unique<RecordingClient>(&calls));
  // The recording client cannot post a device key: its endpoints refuse.
  const auto outcome = SetUp("u1");
  ASSERT_TRUE(outcome.has_value());
  // Only the start is compared, which leaves the code inside the parentheses open.
  EXPECT_EQ(outcome->rfind("error code: 1010(", 0), 0u) << *outcome;
  // Comparing whole vectors also fixes order and number: the token comes first, then the address,
  // each exactly once.
  EXPECT_EQ(calls, (std::vector<std::string>{"token of 22 bytes", "address " + keys_.Address()}));
}

TEST_F(SetUpTest, TheKeyIsReportedOnlyOnceTheSetUpHasFinished) {
  // The slow answer keeps the set-up unfinished long enough to look at it. The SetUp helper would
  // return only with the outcome, so the steps are done by hand, with the user and the settings in
  // place before the start.
  keys_.Script("deviceKey", {Step::Slow(std::chrono::milliseconds(100))});
  keys_.AddUser("u1", "vak-engine-canary-51d0");
  Engine().SetKeyServerSettings(UserID("u1"), keys_.TrustingSettings());
  Engine().InitUserPersistentAuth(UserID("u1"), "hw-1", "vak-engine-canary-51d0", keys_.Address(),
                                  {});
  ASSERT_TRUE(host_.PumpUntil([&] { return !keys_.RequestsTo("deviceKey").empty(); }));
  EXPECT_FALSE(Engine().GetHasDeviceKeyInSecretStore(UserID("u1"), "hw-1"));
  ASSERT_TRUE(host_.PumpUntil([&] { return Outcomes() == 1; }));
  EXPECT_TRUE(Engine().GetHasDeviceKeyInSecretStore(UserID("u1"), "hw-1"));
}

// A secret store that answers a read with false fails the set-up and keeps
// the stored record.
TEST_F(SetUpTest, ARefusedStoreReadFailsTheSetUpAndKeepsTheRecord) {
  ASSERT_EQ(SetUp("u1"), std::optional<std::string>(""));
  // A copy, so the later comparison is against the contents from before the failure.
  const std::map<std::string, std::vector<uint8_t>> stored = alice_.SecretStore().Contents();
  ASSERT_FALSE(stored.empty());
  // A new process starts without the old one's memory, so the next set-up has to read the secret
  // store.
  ASSERT_TRUE(alice_.Restart(/*new_process=*/true));
  alice_.SecretStore().FailGet(test::GetFault::kNotFound);
  EXPECT_EQ(SetUp("u1"), std::optional<std::string>("error code: 1010(1)"));
  EXPECT_EQ(alice_.SecretStore().Contents(), stored);
  // The one post is from the first set-up: the failed read must not lead to registering a new key.
  EXPECT_EQ(keys_.RequestsTo("deviceKey").size(), 1u);
}

TEST(ProxyAddressTest, TheProxyIsTheKeyServersHostWithProxyInFront) {
  struct Case {
    const char* address;
    const char* proxy;
  };
  // An existing path and port are kept, a missing path becomes "/", and text that is not a URL
  // gives an empty proxy.
  for (const Case& c : {Case{"https://keys.example.com/api", "https://proxy.keys.example.com/api"},
                        Case{"https://keys.example.com:8443", "https://proxy.keys.example.com:8443/"},
                        Case{"not a url", ""}, Case{"", ""}}) {
    EXPECT_EQ(HalcyxTestAccess::ProxyAddress(c.address), c.proxy) << c.address;
  }
}

}  // namespace
}  // namespace halcyx
