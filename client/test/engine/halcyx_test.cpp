/*
 * These tests call one engine's public interface directly and check what comes back or reaches the
 * host: results, log lines, queued errors and journal entries. The fixture joins a fake key
 * server, a host without a driver thread and one participant, alice, whose application and stores
 * the engine is initialised with. Because the test thread plays the main thread, a reported error
 * reaches the host when a test calls Heartbeat or when Uninit flushes the queue. The usual order
 * is Start, AddUser, JoinAs and then the call under test, since a join needs a known user and a
 * set-up needs a running engine.
 */
#include "engine/halcyx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "identity/device_key_poster.h"
#include "keys/device_key.h"
#include "support/core/test_host.h"
#include "support/engine/engine_access.h"
#include "support/meeting/meeting_access.h"

namespace halcyx {
namespace {

using test::FakeHost;
using test::FakeKeyServer;
using test::HostIdentity;
using test::Participant;
using test::TestHost;

// A host whose application keeps the interface's GetConfigStr, which
// refuses: no engine can start over it.
class NoConfigHost : public FakeHost {
 public:
  using FakeHost::FakeHost;
  std::string GetConfigStr(const VexoAppConfigStrTyp& kind) override {
    // The qualified name switches off virtual dispatch, so the interface's own body runs and not
    // the override in FakeHost. The rest of the host behaves as usual, which leaves the
    // configuration as the one thing that can fail a start.
    return IAppCommon::GetConfigStr(kind);
  }
};

// CapturingLogger is a log sink the host hands the engine with setLogger.
class CapturingLogger : public ILogger {
 public:
  // The engine takes ownership of the logger itself, so the test reads the lines from a vector it
  // keeps. The logger borrows that vector, which must therefore stay alive for as long as the
  // engine may log.
  explicit CapturingLogger(std::vector<std::string>* lines) : lines_(lines) {}
  void Log(const std::shared_ptr<Context>&, const std::string& text, const LogLevel&) override {
    lines_->push_back(text);
  }

 private:
  std::vector<std::string>* lines_;
};

TestHost::Options hostOptions() {
  TestHost::Options options;
  options.engine = test::HalcyxEngines();
  // Without a driver thread nothing competes with the test for the engine, so a test can look at
  // the state between a call and the heartbeat that delivers its outcome.
  options.start_driver = false;
  return options;
}

// The engine under test is one participant's, called by the test thread,
// which is the main thread here; users are set up against the fake key
// server.
class EngineTest : public ::testing::Test {
 protected:
  // Members are built in declaration order: alice_ refers to a participant inside host_, and
  // Install needs the routes of a finished host_. Destruction runs the other way, which keeps the
  // key server alive until the host has gone.
  EngineTest() : keys_(g_systemClock), host_(hostOptions()), alice_(host_.Add("alice")) {
    keys_.Install(&host_.Routes());
  }

  // The engine is looked up on each call because Restart puts a new one in its place. A reference
  // kept from before a Restart must not be used after it, while Uninit followed by Init keeps the
  // same object.
  Halcyx& Engine() { return test::EngineOf(alice_); }
  // This calls Init on the existing engine object with alice's application and stores. Tests use
  // it for a second Init while running and for starting the same object again after Uninit.
  bool Init() { return Engine().Init(&alice_.App(), &alice_.SecretStore(), &alice_.MemoryStore()); }
  void Start() { ASSERT_TRUE(alice_.Start()); }
  // The set-up is complete when this returns, and an empty outcome text means success. The
  // hardware id is derived from the uid, so "uid-a" becomes "hw-uid-a" and two users do not share
  // one. The returned context belongs to the engine; a second call for the same uid yields the
  // same pointer.
  GlobalContext* AddUser(const std::string& uid = "uid-alice",
                         const InitUserPersistentAuthOptions& options = {}) {
    EXPECT_EQ(test::SetUpUser(host_, alice_, keys_, options, uid, "hw-" + uid),
              std::optional<std::string>(""))
        << uid;
    return Engine().getUserGCtx(UserID(uid));
  }
  // The participant is alice's record whichever uid is given, so the uid decides whose context the
  // meeting uses and nothing else changes.
  void JoinAs(const MeetingDesc& desc, const std::string& uid = "uid-alice") {
    Engine().JoinMeeting(UserID(uid), "", desc, alice_.Record());
  }
  // Errors wait in the engine's queue until a heartbeat, so reading them without one would make a
  // test for "no errors" pass too easily.
  std::vector<ErrorDesc> ErrorsAfterHeartbeat() {
    Engine().Heartbeat();
    return alice_.App().Errors();
  }
  // Lines are counted, not occurrences: a line that holds the text twice adds one.
  size_t LinesContaining(const std::string& text) const {
    size_t count = 0;
    for (const auto& line : alice_.App().Logs()) {
      if (line.line.find(text) != std::string::npos) ++count;
    }
    return count;
  }
  // This starts a separate engine over alice's application and stores, so its start-up line shows
  // up in alice's log. The tests that use it do not start alice's own engine, which keeps counts
  // such as one start-up line exact.
  bool StandaloneInit(Halcyx& engine) {
    return engine.Init(&alice_.App(), &alice_.SecretStore(), &alice_.MemoryStore());
  }

  // The fake outlives the engines, whose telemetry may still post to it.
  FakeKeyServer keys_;
  TestHost host_;
  Participant& alice_;
};

// --- start-up and shutdown ---------------------------------------------------

TEST_F(EngineTest, InitHandsTheStartupLineToTheHostBeforeReturning) {
  Start();
  // The test calls no heartbeat before reading, so a line that was still waiting for one would
  // leave this list empty.
  const auto lines = alice_.App().LinesAt(LogLevel(2));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Halcyx::StartupLine());
  // regex_match has to cover the whole line, so text before or after the pattern fails the test.
  // The hash must be exactly 40 lowercase hexadecimal digits, and the parentheses are escaped to
  // be taken literally.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(R"(Halcyx::Init: git hash: [0-9a-f]{40} \(Release/NDEBUG/NO_LOG/HX/!HMK\))")));
  EXPECT_TRUE(Engine().IsInited());
  EXPECT_NE(HalcyxTestAccess::WorkerPool(Engine()), nullptr);
  EXPECT_NE(HalcyxTestAccess::DeviceSecretCache(Engine()), nullptr);
}

TEST_F(EngineTest, InitReadsTheConfigurationTextOfKindZero) {
  // Both kinds are set, with different texts and before Start, because the engine takes its copy
  // during start-up. Reading the wrong kind would give "config one".
  alice_.App().SetConfigStr(0, "config zero");
  alice_.App().SetConfigStr(1, "config one");
  Start();
  EXPECT_EQ(HalcyxTestAccess::ConfigStr(Engine()), "config zero");
}

TEST_F(EngineTest, RefusedStartsLeaveNothingBehind) {
  Halcyx engine;
  // A null secret store: false at once, nothing asked of the host.
  EXPECT_FALSE(engine.Init(&alice_.App(), nullptr, &alice_.MemoryStore()));
  EXPECT_FALSE(engine.IsInited());
  // Heartbeat and Uninit must also be harmless on an engine that did not start; the empty log and
  // the null task manager below cover both calls.
  engine.Heartbeat();
  engine.Uninit();
  EXPECT_TRUE(alice_.App().Logs().empty());
  EXPECT_EQ(HalcyxTestAccess::TaskManager(engine), nullptr);

  // A host that cannot give its configuration fails after the pool started:
  // the attempt is rolled back, silently.
  NoConfigHost no_config(&host_.Journal(), HostIdentity::FromName("nocfg", 99), &host_.Server(),
                         nullptr);
  EXPECT_FALSE(engine.Init(&no_config, &alice_.SecretStore(), &alice_.MemoryStore()));
  EXPECT_FALSE(engine.IsInited());
  // no_config is declared after engine and so is destroyed before it. An adapter or log sink left
  // over from the failed attempt would then point at a host that no longer exists, which is why
  // each part is checked for null.
  EXPECT_EQ(HalcyxTestAccess::WorkerPool(engine), nullptr);
  EXPECT_EQ(HalcyxTestAccess::TaskManager(engine), nullptr);
  EXPECT_EQ(HalcyxTestAccess::Adapter(engine), nullptr);
  EXPECT_EQ(HalcyxTestAccess::LogSink(engine), nullptr);
  EXPECT_TRUE(no_config.Logs().empty());

  // The same engine then starts over a proper host.
  EXPECT_TRUE(StandaloneInit(engine));
  engine.Uninit();
}

TEST_F(EngineTest, ASetUpBeforeInitMakesNoContextAndNoCallback) {
  Halcyx engine;
  engine.InitUserPersistentAuth(UserID("uid-alice"), "hw", "token", keys_.Address(), {});
  // The lookup of users works on an engine that is not running and throws for a user it does not
  // know, so this shows that the refused set-up did not leave a half-made context.
  EXPECT_THROW(engine.getUserGCtx(UserID("uid-alice")), UnknownUserError);
  EXPECT_FALSE(engine.GetHasDeviceKeyInSecretStore(UserID("uid-alice"), "hw"));
  EXPECT_TRUE(host_.Journal().Calls("alice").empty());
}

TEST_F(EngineTest, ASecondInitWhileRunningIsRefusedAndChangesNothing) {
  Start();
  // The two addresses are taken before the second Init. If they are equal afterwards, the refused
  // call did not replace the parts the running engine works with, and the single start-up line
  // shows that it did not announce itself again.
  VexoAppAdapter* adapter = HalcyxTestAccess::Adapter(Engine());
  Manager* manager = HalcyxTestAccess::TaskManager(Engine());
  EXPECT_FALSE(Init());
  EXPECT_TRUE(Engine().IsInited());
  EXPECT_EQ(HalcyxTestAccess::Adapter(Engine()), adapter);
  EXPECT_EQ(HalcyxTestAccess::TaskManager(Engine()), manager);
  EXPECT_EQ(alice_.App().LinesAt(LogLevel(2)).size(), 1u);
}

TEST_F(EngineTest, UninitBeforeInitAndTwiceDoesNothing) {
  Halcyx engine;
  engine.Uninit();
  EXPECT_FALSE(engine.IsInited());
  ASSERT_TRUE(StandaloneInit(engine));
  engine.Uninit();
  // The first shutdown may write to the journal itself, so the count is taken after it; any
  // difference then comes from the second Uninit alone.
  const size_t entries = host_.Journal().Entries().size();
  engine.Uninit();
  EXPECT_EQ(host_.Journal().Entries().size(), entries);
  EXPECT_FALSE(engine.IsInited());
  EXPECT_EQ(HalcyxTestAccess::WorkerPool(engine), nullptr);
}

TEST_F(EngineTest, TheHostsLoggerIsKeptThroughInitAndAcceptedAgainAfterUninit) {
  Halcyx engine;
  std::vector<std::string> lines;
  engine.setLogger(std::make_unique<CapturingLogger>(&lines));
  ASSERT_TRUE(StandaloneInit(engine));
  // The start-up line still goes to the host, through the task manager.
  EXPECT_EQ(alice_.App().LinesAt(LogLevel(2)).size(), 1u);
  // The engine's own lines go to the given sink.
  engine.reportErr(Context::NewMainThreadContext(Context::SourceApplication::kMeeting),
                     ErrorDesc{7, "seven", nullptr});
  // The sink has been in place since before Init, so one line in total also proves that the
  // start-up line did not go to it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Halcyx::reportErr:204: <error code:7>: seven"), std::string::npos);

  // A try block is used instead of EXPECT_THROW because the code and the text are both checked.
  // The text starts with the code, here 1, followed by a colon and the message.
  try {
    engine.setLogger(std::make_unique<CapturingLogger>(&lines));
    ADD_FAILURE() << "setLogger while running was accepted";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "1: setLogger: too late to set logger");
  }
  engine.Uninit();
  engine.setLogger(std::make_unique<CapturingLogger>(&lines));
  ASSERT_TRUE(StandaloneInit(engine));
  engine.Uninit();
}

TEST_F(EngineTest, RestartOverTheSameStoresIsClean) {
  Start();
  AddUser();
  JoinAs(TestHost::Meeting("m1"));
  Engine().Uninit();
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(Engine()), 0u);
  ASSERT_TRUE(Init());
  // The same application serves both starts, so its log holds the start-up lines of both.
  EXPECT_EQ(alice_.App().LinesAt(LogLevel(2)).size(), 2u);
  // The user's context outlived the shutdown but lost what the old start-up
  // owned; the next set-up binds it again.
  GlobalContext* gctx = AddUser();
  // The adapter belongs to one start-up and is gone after Uninit. A context that kept the old one
  // would reach the host through a destroyed object, so the repeated set-up must bind it to the
  // current adapter.
  EXPECT_EQ(gctx->GetVa(), HalcyxTestAccess::Adapter(Engine()));
  JoinAs(TestHost::Meeting("m1"));
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(Engine()), 1u);
  // A new engine over the same stores starts without meetings or users.
  ASSERT_TRUE(alice_.Restart());
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(Engine()), 0u);
  EXPECT_THROW(Engine().getUserGCtx(UserID("uid-alice")), UnknownUserError);
  AddUser();
  JoinAs(TestHost::Meeting("m1"));
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(Engine()), 1u);
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, ANotRunningEngineAnswersEveryCallWithItsDefault) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  Engine().Uninit();

  // The reference stays valid because Uninit stops the engine without destroying the object.
  Halcyx& engine = Engine();
  const MeetingParticipant bob = HostIdentity::FromName("bob", 2).Participant();
  // Calls without a result return at once and report nothing.
  engine.JoinMeeting(UserID("uid-alice"), "", desc, alice_.Record());
  engine.LeaveMeeting(desc);
  engine.SyncMeetingLockServerState(desc, true);
  engine.SetMeetingLock(desc, true);
  engine.OnParticipantJoin(desc, bob);
  engine.OnParticipantLeave(desc, bob, ParticipantLeftReasonLeft);
  engine.OnParticipantProfileUpdate(desc, bob);
  engine.SetMeetingOption(desc, MeetingOptionType_RATCHET, true);
  engine.SetLeader(desc, bob);
  engine.OnBulletinBoardItemsReady(desc, "pkp");
  engine.OnMeetingValueChanged(desc, "k", {1, 2});
  engine.OnMeetingValueDeleted(desc, "k");
  engine.Heartbeat();
  engine.WebServiceResponse("answer");
  EXPECT_EQ(engine.OnBulletinBoardPost(desc, BulletinBoardItem(bob, "pkp", {1, 2})), -1);
  EXPECT_TRUE(engine.GetParticipantInfo(desc).keyed.empty());
  EXPECT_EQ(engine.CreateE2EEMeetingCrypto(desc), nullptr);

  // The lambda is generic because the operations return results of different types. Code 1 instead
  // of 1002 shows that the check for a running engine comes before the search for the meeting,
  // which the shutdown has already removed.
  const auto expectNotInited = [](const auto& result, const char* name) {
    ASSERT_FALSE(result.HasResult()) << name;
    EXPECT_EQ(result.GetError().code, 1) << name;
    EXPECT_EQ(result.GetError().message, "not inited") << name;
    EXPECT_EQ(result.GetError().info, nullptr) << name;
  };
  expectNotInited(engine.GetMeetingLeaderSecurityCode(desc), "GetMeetingLeaderSecurityCode");
  expectNotInited(engine.GetLatestMeetingKeyGeneration(desc), "GetLatestMeetingKeyGeneration");
  expectNotInited(engine.GetMeetingKey(desc, 1), "GetMeetingKey");
  expectNotInited(engine.GetPairwiseMeetingKey(desc, bob), "GetPairwiseMeetingKey");
  expectNotInited(engine.GetLegacyEncryptionGeneration(desc), "GetLegacyEncryptionGeneration");
  expectNotInited(engine.GetLegacyDecryptionGeneration(desc), "GetLegacyDecryptionGeneration");
  unsigned char out[8] = {};
  unsigned long out_len = 0;
  const unsigned char in[4] = {1, 2, 3, 4};
  expectNotInited(engine.Encrypt(out, out_len, in, 4, desc, alice_.Record().u, 0, 1), "Encrypt");
  expectNotInited(engine.Decrypt(out, out_len, in, 4, desc, alice_.Record().u, 0, 1), "Decrypt");

  // Destroying a media crypto works whether or not the engine runs.
  aesgcm::IE2EEMeetingCrypto* crypto = new aesgcm::StandaloneE2EEMeetingCrypto();
  // The call takes the address of the host's pointer so that it can set it to null, which keeps
  // the host from using the destroyed object again.
  engine.DestroyE2EEMeetingCrypto(&crypto);
  EXPECT_EQ(crypto, nullptr);
  EXPECT_TRUE(alice_.App().Errors().empty());
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(engine), 0u);
}

TEST_F(EngineTest, ReportErrDropsMeetingNotFoundAndQueuesEveryOtherError) {
  Start();
  const auto ctx = Context::NewMainThreadContext(Context::SourceApplication::kMeeting);
  // Code 1002 is what the meeting lookup throws, and a host may well call for a meeting it has
  // just left. Such an error is dropped before both the log and the queue, while 42 below goes to
  // both.
  Engine().reportErr(ctx, ErrorDesc{1002, "gone", nullptr});
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
  EXPECT_EQ(LinesContaining("gone"), 0u);

  Engine().reportErr(ctx, ErrorDesc{42, "broken", nullptr});
  // The error waits for the queue; the log line is written at once.
  EXPECT_TRUE(alice_.App().Errors().empty());
  EXPECT_EQ(LinesContaining("Halcyx::reportErr:204: <error code:42>: broken"), 1u);
  const auto errors = ErrorsAfterHeartbeat();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 42);
  EXPECT_EQ(errors[0].message, "broken");
}

TEST_F(EngineTest, AnErrorQueuedBeforeUninitReachesTheHostInItsLastFlush) {
  Start();
  Engine().reportErr(Context::NewMainThreadContext(Context::SourceApplication::kMeeting),
                     ErrorDesc{42, "late", nullptr});
  // No heartbeat runs between the report and the shutdown, so the error can reach the host only
  // through the flush inside Uninit.
  Engine().Uninit();
  ASSERT_EQ(alice_.App().Errors().size(), 1u);
  // After the shutdown nothing is queued and nothing is logged.
  Engine().reportErr(Context::NewMainThreadContext(Context::SourceApplication::kMeeting),
                     ErrorDesc{43, "after", nullptr});
  EXPECT_EQ(LinesContaining("after"), 0u);
}

TEST_F(EngineTest, UnknownUsersAreNamedWithTheNumberOfKnownOnes) {
  Start();
  AddUser("uid-a");
  AddUser("uid-b");
  // Setting up "uid-a" again reuses its context, so three set-ups leave two users and the message
  // below says 2.
  AddUser("uid-a");
  try {
    Engine().getUserGCtx(UserID("uid-c"));
    ADD_FAILURE() << "an unknown user was found";
  } catch (const UnknownUserError& e) {
    EXPECT_EQ(e.code(), 1006);
    EXPECT_STREQ(e.what(),
                 "1006: unknown user when fetching global context: uid-c gctxs_.size()=2");
  }
  // The two arguments may be evaluated in either order. The result is the same, since the user is
  // already known and the set-up returns the existing context.
  EXPECT_EQ(Engine().getUserGCtx(UserID("uid-a")), AddUser("uid-a"));
}

// --- meetings ----------------------------------------------------------------

TEST_F(EngineTest, AMeetingIsJoinedOnceWhateverTheSecondCallSays) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  // The copy keeps the meeting's id and number and differs in type alone. The second join is still
  // taken as a repeat, and the stored type stays master, so neither a new type nor a new
  // participant can alter a meeting already joined.
  MeetingDesc other_type = desc;
  other_type.type = MeetingTypeBreakoutRoom;
  Engine().JoinMeeting(UserID("uid-alice"), "", other_type,
                       HostIdentity::FromName("bob", 2).Participant());
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(Engine()), 1u);
  EXPECT_EQ(LinesContaining("joining meeting: mid:m1"), 1u);
  EXPECT_EQ(Engine().GetMeeting(desc)->GetMeetingDesc().type, MeetingTypeMaster);
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, JoiningForAnUnknownUserIsReportedAsCode1006) {
  Start();
  JoinAs(TestHost::Meeting("m1"), "uid-nobody");
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(Engine()), 0u);
  const auto errors = ErrorsAfterHeartbeat();
  ASSERT_EQ(errors.size(), 1u);
  // JoinMeeting returns nothing, so the exception for the unknown user is turned into an error in
  // the queue and keeps its code.
  EXPECT_EQ(errors[0].code, 1006);
}

TEST_F(EngineTest, CallsForMeetingsNotJoinedChangeNothingAndReportNothing) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("never");
  const MeetingParticipant bob = HostIdentity::FromName("bob", 2).Participant();
  Engine().LeaveMeeting(desc);
  Engine().SetLeader(desc, bob);
  Engine().OnParticipantLeave(desc, bob, ParticipantLeftReasonKicked);
  Engine().OnMeetingValueDeleted(desc, "k");
  Engine().OnMeetingValueChanged(desc, "k", {1, 2});
  // A call that returns something still tells the caller: -1, a null pointer or a result with code
  // 1002. The calls without a result have no such way and stay silent, because 1002 is not
  // reported to the host.
  EXPECT_EQ(Engine().OnBulletinBoardPost(desc, BulletinBoardItem(bob, "pkp", {1, 2})), -1);
  EXPECT_EQ(Engine().CreateE2EEMeetingCrypto(desc), nullptr);
  const auto key = Engine().GetMeetingKey(desc, 256);
  ASSERT_FALSE(key.HasResult());
  EXPECT_EQ(key.GetError().code, 1002);
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, TheFinderMatchesMeetingNumberAndType) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  EXPECT_EQ(Engine().GetMeeting(desc.meeting_number, MeetingTypeMaster)->GetMeetingDesc().mid,
            "m1");
  try {
    // The number exists but the type does not match, so this must throw and not fall back to the
    // master meeting. The text names the number, "n-m1", whereas a search by description names the
    // id, as in "mid:m2" below.
    Engine().GetMeeting(desc.meeting_number, MeetingTypeBreakoutRoom);
    ADD_FAILURE() << "a meeting of another type was found";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1002);
    EXPECT_STREQ(e.what(), "1002: getMeetingLocked: meeting not found: id: n-m1 typ: boroom");
  }
  try {
    Engine().GetMeeting(TestHost::Meeting("m2"));
    ADD_FAILURE() << "an unknown meeting was found";
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "1002: getMeetingLocked: meeting not found mid:m2 typ: master");
  }
}

// A breakout room's list asks for its master meeting's keyed participants
// through the finder; the meeting's type picks the meeting as GetMeeting does.
TEST_F(EngineTest, TheFinderAnswersTheKeyedParticipantsOfTheMeetingItFinds) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  const std::vector<ParticipantInfoUser> keyed =
      Engine().GetKeyedParticipants(desc.meeting_number, MeetingTypeMaster);
  // The finder's answer is held against the meeting's own list by size. For a type that does not
  // match, the call throws instead of returning an empty list, so a caller can tell "no meeting"
  // from "nobody keyed".
  EXPECT_EQ(keyed.size(), Engine().GetMeeting(desc)->GetKeyedParticipants().size());
  try {
    Engine().GetKeyedParticipants(desc.meeting_number, MeetingTypeBreakoutRoom);
    ADD_FAILURE() << "a meeting of another type answered";
  } catch (const ClientException& e) {
    EXPECT_STREQ(e.what(), "1002: getMeetingLocked: meeting not found: id: n-m1 typ: boroom");
  }
}

TEST_F(EngineTest, NoticesWithoutTheVersionByteAreDroppedSilently) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  const MeetingParticipant bob = HostIdentity::FromName("bob", 2).Participant();
  struct Case {
    std::vector<uint8_t> payload;
    int answer;
  };
  // The first byte alone decides the answer: an empty payload and one starting with 0x02 give -1,
  // while 0x01 gives 0 whether or not anything follows it. A 0 therefore says that the notice was
  // accepted, not that its content was of use.
  for (const Case& c :
       std::vector<Case>{{{}, -1}, {{0x02, 0xaa}, -1}, {{0x01}, 0}, {{0x01, 0xaa}, 0}}) {
    EXPECT_EQ(Engine().OnBulletinBoardPost(desc, BulletinBoardItem(bob, "pkp", c.payload)),
              c.answer)
        << c.payload.size();
  }
  Engine().OnMeetingValueChanged(desc, "hb", {});
  Engine().OnMeetingValueChanged(desc, "hb", {0x07, 1});
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, ResultOperationsNameThemselvesInTheirErrors) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  const auto key = Engine().GetMeetingKey(desc, 256);
  ASSERT_FALSE(key.HasResult());
  EXPECT_EQ(key.GetError().code, 3005);
  EXPECT_NE(key.GetError().message.find("generation=256"), std::string::npos);
  // No leader has been set in this meeting, so the security code has nobody to be computed for.
  // The error travels in the result, with the operation's name in its text.
  const auto code = Engine().GetMeetingLeaderSecurityCode(desc);
  ASSERT_FALSE(code.HasResult());
  EXPECT_EQ(code.GetError().code, 3002);
  EXPECT_EQ(code.GetError().message,
            "internal error during GetMeetingLeaderSecurityCode: leader is null");
  // Nothing of these reaches the host's error callback.
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, AFrameForAMeetingNotJoinedLeavesTheOutputUntouched) {
  Start();
  AddUser();
  JoinAs(TestHost::Meeting("m1"));
  unsigned char out[64];
  // The buffer is filled with a pattern and the length starts at an odd value, so even a partial
  // write before the refusal would show. The two refusals come from different places: m2 is not
  // found at all, and m1 is found but has no key.
  std::memset(out, 0xaa, sizeof out);
  unsigned long out_len = 12345;
  const unsigned char in[16] = {};
  const auto result = Engine().Encrypt(out, out_len, in, sizeof in, TestHost::Meeting("m2"),
                                       alice_.Record().u, 0, 1);
  ASSERT_FALSE(result.HasResult());
  EXPECT_EQ(result.GetError().code, 1002);
  EXPECT_EQ(out_len, 12345u);
  for (unsigned char byte : out) ASSERT_EQ(byte, 0xaa);
  // A joined meeting without a key refuses the frame the same way.
  const auto keyless = Engine().Encrypt(out, out_len, in, sizeof in, TestHost::Meeting("m1"),
                                        alice_.Record().u, 0, 1);
  ASSERT_FALSE(keyless.HasResult());
  EXPECT_EQ(keyless.GetError().message, "internal error during Encrypt: failed to encrypt");
  EXPECT_EQ(out_len, 12345u);
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, AHostHeldMediaCryptoAnswersFalseOnceItsMeetingIsGone) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  aesgcm::IE2EEMeetingCrypto* crypto = Engine().CreateE2EEMeetingCrypto(desc);
  ASSERT_NE(crypto, nullptr);
  // The interface does not show what the object is bound to, so the test casts to the concrete
  // class to read the meeting's number and id.
  auto* bound = dynamic_cast<aesgcm::E2EEMeetingCrypto*>(crypto);
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->MeetingInfo1(), desc.meeting_number);
  EXPECT_EQ(bound->MeetingInfo2(), desc.mid);
  // The meeting holds no seed yet: whatever key bytes come with it, the
  // schedule is refused.
  const std::vector<uint8_t> key(32, 7);
  EXPECT_FALSE(crypto->Schedule(key.data(), key.size(), 256, 0));
  EXPECT_FALSE(bound->HasMeetingKey(256));

  // The shared pointer GetMeeting returns dies at the end of this statement, leaving just the weak
  // one. That it has expired after LeaveMeeting proves that the crypto object does not keep the
  // meeting alive, so its later calls really run without one.
  std::weak_ptr<Meeting> watch = Engine().GetMeeting(desc);
  Engine().LeaveMeeting(desc);
  ASSERT_TRUE(watch.expired());

  // Every call after the meeting went answers false and touches nothing of
  // it (a use of the freed meeting would show under the address sanitizer).
  unsigned char out[128];
  std::memset(out, 0xaa, sizeof out);
  size_t out_len = 99;
  const unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const MeetingUserID sender = alice_.Record().u;
  crypto->SetMeetingInfo(in, 2, in, 3);
  EXPECT_EQ(bound->MeetingInfo1(), desc.meeting_number);
  EXPECT_FALSE(crypto->Schedule(key.data(), key.size(), 256, 0));
  EXPECT_FALSE(crypto->Encrypt(out, &out_len, in, sizeof in, sender.data(), sender.size(), 0, 1));
  EXPECT_FALSE(crypto->Decrypt(out, &out_len, in, sizeof in, sender.data(), sender.size(), 0, 1));
  // The generation getters cannot answer false, so 0 stands for "no generation" here.
  EXPECT_EQ(crypto->GetEncryptGeneration(), 0u);
  EXPECT_EQ(crypto->GetLatestGeneration(), 0u);
  EXPECT_EQ(out_len, 99u);
  for (unsigned char byte : out) ASSERT_EQ(byte, 0xaa);
  Engine().DestroyE2EEMeetingCrypto(&crypto);
  EXPECT_EQ(crypto, nullptr);
}

TEST_F(EngineTest, InARatchetMeetingTheMeetingsOwnFramePathDoesNothing) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  // The flag is set directly on the meeting, so the test depends on neither the option call nor
  // its rule about when it may be made.
  MeetingTestAccess::Flags(*Engine().GetMeeting(desc)).ratchet.setForTest(true);
  unsigned char out[64];
  std::memset(out, 0xaa, sizeof out);
  unsigned long out_len = 12345;
  const unsigned char in[16] = {};
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    const auto result =
        encrypt ? Engine().Encrypt(out, out_len, in, sizeof in, desc, alice_.Record().u, 0, 1)
                : Engine().Decrypt(out, out_len, in, sizeof in, desc, alice_.Record().u, 0, 1);
    // Unlike the keyless meeting, which refuses a frame with an error, this path reports success
    // and writes nothing. A result without an error therefore does not mean that a frame was
    // produced; the unchanged length and buffer show it.
    ASSERT_TRUE(result.HasResult());
    EXPECT_EQ(out_len, 12345u);
    for (unsigned char byte : out) ASSERT_EQ(byte, 0xaa);
  }
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, AMeetingLeftCanBeJoinedAgainUnderItsId) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  // Holding the first meeting keeps its memory in use, so the second cannot be given the same
  // address and the comparison below is meaningful.
  const std::shared_ptr<Meeting> first = Engine().GetMeeting(desc);
  Engine().LeaveMeeting(desc);
  EXPECT_EQ(HalcyxTestAccess::MeetingCount(Engine()), 0u);
  JoinAs(desc);
  const std::shared_ptr<Meeting> second = Engine().GetMeeting(desc);
  EXPECT_NE(first, second);
  EXPECT_EQ(LinesContaining("joining meeting: mid:m1"), 2u);
  // The new meeting is served: its calls work and report nothing.
  Engine().SetLeader(desc, alice_.Record());
  EXPECT_TRUE(second->isLeader());
  EXPECT_TRUE(Engine().GetParticipantInfo(desc).keyed.empty());
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, LeavingClearsTheKeyOfEphemeralAndAnonymousUsersOnly) {
  struct Case {
    const char* name;
    bool anonymous;
    bool ephemeral;
    bool guest_retry;
    bool cleared;
  };
  // The key is cleared for a user who is anonymous and not a guest retry. "guest-retry" has both
  // other flags set and still keeps its key, and "ephemeral-only" keeps it because its flag did
  // not survive the set-up, which the check on the stored options confirms.
  const Case cases[] = {
      {"persistent", false, false, false, false},
      {"anonymous", true, false, false, true},
      {"anonymous-ephemeral", true, true, false, true},
      // Without the anonymous flag the set-up drops the ephemeral one.
      {"ephemeral-only", false, true, false, false},
      {"guest-retry", true, true, true, false},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitUserPersistentAuthOptions options;
    options.is_anonymous = c.anonymous;
    options.is_ephemeral = c.ephemeral;
    options.is_guest_retry = c.guest_retry;
    // A separate user and meeting for each case keep a key cleared in one row from affecting the
    // next.
    const std::string uid = std::string("uid-") + c.name;
    GlobalContext* gctx = AddUser(uid, options);
    ASSERT_TRUE(gctx->HasDeviceKey());
    EXPECT_EQ(gctx->GetInitAuthOptions().is_ephemeral, c.anonymous && c.ephemeral);
    const MeetingDesc desc = TestHost::Meeting(std::string("m-") + c.name);
    JoinAs(desc, uid);
    Engine().LeaveMeeting(desc);
    EXPECT_EQ(gctx->HasDeviceKey(), !c.cleared);
  }
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
}

TEST_F(EngineTest, TheRatchetOptionIsTakenOnlyBetweenJoinAndTheFirstLeader) {
  Start();
  AddUser();
  const MeetingDesc desc = TestHost::Meeting("m1");
  JoinAs(desc);
  Engine().SetMeetingOption(desc, MeetingOptionType_RATCHET, true);
  EXPECT_TRUE(ErrorsAfterHeartbeat().empty());
  Engine().SetLeader(desc, alice_.Record());
  // The same call succeeded before SetLeader, so the leader is the only thing that changed.
  // SetMeetingOption returns nothing, which is why the refusal arrives through the error callback,
  // and exactly one error shows that the first call added none.
  Engine().SetMeetingOption(desc, MeetingOptionType_RATCHET, true);
  const auto errors = ErrorsAfterHeartbeat();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 1);
  EXPECT_EQ(errors[0].message,
            "internal error during SetMeetingOption: MeetingOptionType_RATCHET must be set after "
            "JoinMeeting, and before the first call to SetLeader()");
}

}  // namespace
}  // namespace halcyx
