/*
 * Drives a VxObService between a recording engine on one side and a recording sink on the other,
 * and checks what crosses in each direction. Host requests enter through the adapter's methods and
 * are read back from the engine's `calls`; results, messages and secret reads enter through the
 * two interfaces the engine is given in Init and are read back from the sink. Three tests share
 * one table of host requests: once with a working engine, once with none and once with an engine
 * that throws. Most tests begin with Start(), because without Init there is neither a sink nor an
 * engine. The remaining tests cover the order of shutdown, the conversion of records and the life
 * of the mail adapter.
 */
#include "host_module/service_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "host_module/mail_adapter.h"
#include "support/core/call_journal.h"
#include "support/foundation/scoped_env.h"
#include "support/host_module/fake_service_engines.h"
#include "support/host_module/service_sinks.h"
#include "support/host_module/values.h"

namespace halcyx {
namespace test {
namespace {

using VxObCryptoNS::CString;
using VxObCryptoNS::HostServiceUserRecord;
using VxObCryptoNS::VxObService;

// Members are destroyed in reverse order, so the adapter goes first, then both sinks, the engine
// factory and the journal. The adapter holds a bare pointer to a sink and may still reach its
// engine while it is destroyed, so a new member that the adapter uses must be declared above it.
class ServiceAdapterTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so the engine factory is already in place when
  // the adapter is made.
  ServiceAdapterTest() { adapter = std::make_unique<VxObService>(); }

  // Started: the adapter initialised with `sink` and its engine made.
  FakeServiceEngine& Start() {
    // Init must have produced an engine, since the next line dereferences the last one made. Tests
    // that set `no_engine` therefore call Init themselves.
    adapter->Init(&sink);
    return *engines.Last();
  }
  // App() and Store() show the adapter through the two interfaces the engine receives, so a test
  // can play the engine's part without going through the fake.
  IVexoAppService& App() { return *adapter; }
  ISecretStore& Store() { return *adapter; }

  MainThread main;
  CallJournal journal{&main};
  // Declared before the adapter, so the adapter ends its engines first.
  ScopedServiceEngines engines;
  TestServiceSink sink{&journal, "host"};
  TestServiceSink second_sink{&journal, "host2"};
  std::unique_ptr<VxObService> adapter;
};

// --- lifecycle ---------------------------------------------------------------------------

TEST_F(ServiceAdapterTest, InitMakesOneEngineAndASecondInitOnlyReplacesTheSink) {
  FakeServiceEngine& engine = Start();
  // A repeated Init swaps the sink but keeps the running engine: the counts below stay at one
  // engine made and one Init call.
  adapter->Init(&second_sink);

  EXPECT_EQ(engines.MadeCount(), 1u);
  EXPECT_EQ(engine.calls.Count("Init"), 1u);
  // The casts pick the matching base inside the adapter. With two interface bases, the address of
  // each need not equal that of the adapter itself.
  EXPECT_EQ(engine.app, static_cast<IVexoAppService*>(adapter.get()));
  EXPECT_EQ(engine.secrets, static_cast<ISecretStore*>(adapter.get()));

  // The callback goes through the pointer the engine got in the first Init, yet it lands in the
  // second sink. The adapter looks up its sink at the time of the call, so the engine need not
  // hear about the change.
  engine.app->OnGenerateBackupKey("r", std::string("k"));
  EXPECT_TRUE(sink.Calls().empty());
  EXPECT_EQ(second_sink.Names(), std::vector<std::string>{"OnGenerateBackupKey"});
}

TEST_F(ServiceAdapterTest, WithoutAnEngineRequestsDoNothingButTheSinkStays) {
  // The factory now yields nothing. Init still has to store the sink and return normally, and the
  // requests that follow must cope with a missing engine.
  engines.no_engine = true;
  adapter->Init(&sink);
  adapter->DeviceIsProvisioned("r");
  adapter->Heartbeat();
  EXPECT_EQ(adapter->GetQuilloCrypto(), nullptr);
  EXPECT_TRUE(sink.Calls().empty());

  // The sink is kept: the secret store still reaches it.
  sink.PutSecret("k", "v");
  std::vector<uint8_t> value;
  EXPECT_TRUE(Store().Get("k", &value));

  // The next Init asks the factory again.
  engines.no_engine = false;
  adapter->Init(&sink);
  // One engine, not two: the attempt that yielded nothing is not counted.
  EXPECT_EQ(engines.MadeCount(), 1u);
  EXPECT_EQ(engines.Last()->calls.Count("Init"), 1u);
}

TEST_F(ServiceAdapterTest, UninitClearsTheSinkBeforeTheEngineShutsDownThenInitMakesANewEngine) {
  FakeServiceEngine& first = Start();
  sink.PutSecret("k", "v");
  // Starts as true so that the check for false proves two things: the hook ran, and the read
  // inside it failed.
  bool found_during_uninit = true;
  // Plays an engine that still reports a result and reads a secret while it shuts down. The sink
  // must already be detached by then, or the host would get a callback in the middle of its own
  // Uninit. The stored secret "k" makes sure that the read fails for want of a sink, not for want
  // of a value.
  first.uninit_hook = [&] {
    first.app->OnDeviceIsProvisioned("late", true);
    std::vector<uint8_t> value;
    found_during_uninit = first.secrets->Get("k", &value);
  };

  adapter->Uninit();
  EXPECT_EQ(first.calls.Count("Uninit"), 1u);
  // Uninit has to end the engine as well as shut it down; the two are checked apart.
  EXPECT_TRUE(engines.Ended(&first));
  EXPECT_FALSE(found_during_uninit);
  EXPECT_TRUE(sink.Calls().empty());

  adapter->DeviceIsProvisioned("after");
  // Still zero after Uninit: the adapter has let go of the old engine, so a later request is
  // dropped until Init makes a new one.
  EXPECT_EQ(first.calls.Count("DeviceIsProvisioned"), 0u);

  adapter->Init(&sink);
  ASSERT_EQ(engines.MadeCount(), 2u);
  EXPECT_NE(engines.Last(), &first);
  EXPECT_EQ(engines.Last()->calls.Count("Init"), 1u);
}

TEST_F(ServiceAdapterTest, DestructionReleasesTheMailAdapterThenEndsTheEngine) {
  FakeServiceEngine& engine = Start();
  ASSERT_NE(adapter->GetQuilloCrypto(), nullptr);
  std::vector<std::string> order;
  // The hook notes how many mail engines have ended at the moment the service engine shuts down. A
  // 1 in the text shows that the mail adapter went first; the reverse order would write 0.
  engine.uninit_hook = [&] {
    order.push_back("engine Uninit, mail ended: " + std::to_string(engines.EndedMail().size()));
  };

  // Destroyed here and not by the fixture, because the hook refers to `order`, a local that is
  // gone once the test body ends. Destruction releases the mail adapter, whereas a plain Uninit
  // leaves it alive.
  adapter.reset();
  EXPECT_EQ(order, std::vector<std::string>{"engine Uninit, mail ended: 1"});
  EXPECT_TRUE(engines.Ended(&engine));
}

TEST_F(ServiceAdapterTest, AnEngineThatThrowsOnInitOrUninitIsStillEnded) {
  // The failures are armed while the engine is being made, because Start() calls Init at once and
  // a test could not step in between.
  engines.prepare = [](FakeServiceEngine& engine) {
    engine.calls.ThrowOn("Init");
    engine.calls.ThrowOn("Uninit");
  };
  // Start() returns normally although the engine's Init throws, so the adapter has swallowed the
  // exception. The same holds for Uninit on the next line, which must still end the engine.
  FakeServiceEngine& engine = Start();
  adapter->Uninit();
  EXPECT_TRUE(engines.Ended(&engine));
}

// --- host requests -------------------------------------------------------------------------

// RequestCase is one host request, the engine call it must make and the
// sink result that answers the request when that call fails.
struct RequestCase {
  std::string name;
  std::function<void(VxObService&)> call;
  // The fake's record of the call, written as name(arguments). The failure test also parses this
  // text: the name up to the parenthesis is the operation to break, and for a request with a
  // result the first argument is the request id. Keep that shape when adding a case.
  std::string engine_line;
  std::string result_name{};  // empty: a failure is dropped
};

// The table serves three tests, so each entry has to be a request that succeeds with a working
// engine. Inputs that the adapter itself rejects belong in the device-id test.
std::vector<RequestCase> RequestCases() {
  // Static, so the lambdas can use it without a capture and it outlives this function; the adapter
  // takes it by reference when they run later.
  static const unsigned long long seqno = 5;
  return {
      {"InitUserPersistentAuth",
       [](VxObService& a) {
         // The expected line puts uid first, then text_1, the length of text_2 ("token" has 5
         // bytes) and text_3. The device name does not appear in it; it travels in the options,
         // which have a test of their own.
         HostServiceUserRecord user;
         user.text_1 = "hw";
         user.device_name = "laptop";
         user.uid = "u1";
         user.text_2 = "token";
         user.text_3 = "addr";
         a.InitUserPersistentAuth(user);
       },
       "InitUserPersistentAuth(u1,hw,5 bytes,addr)"},
      {"Heartbeat", [](VxObService& a) { a.Heartbeat(); }, "Heartbeat()"},
      {"IncomingIPCMessage bytes unchanged",
       [](VxObService& a) {
         // The zero in the middle must survive, since messages are bytes and not text: 'a', 0, 'b'
         // is recorded in hex as 610062.
         const uint8_t bytes[] = {'a', 0, 'b'};
         a.IncomingIPCMessage(seqno, bytes, 3);
       },
       "IncomingIPCMessage(5,610062)"},
      {"WebServiceResponse", [](VxObService& a) { a.WebServiceResponse("answer"); },
       "WebServiceResponse(answer)"},
      {"UpdateAccessToken cut at its zero byte",
       [](VxObService& a) { a.UpdateAccessToken(Bytes(std::string("tok\0en", 6))); },
       "UpdateAccessToken(3 bytes)"},
      {"DeviceIsProvisioned, converted text cut at its zero byte",
       [](VxObService& a) { a.DeviceIsProvisioned(Bytes(std::string("r1\0x", 4))); },
       "DeviceIsProvisioned(r1)", "OnDeviceIsProvisioned"},
      {"GetProvisioningIdentityChanges",
       [](VxObService& a) { a.GetProvisioningIdentityChanges("r2"); },
       "GetProvisioningIdentityChanges(r2)", "OnGetProvisioningIdentityChanges"},
      {"ProvisioningReviewIdentityChanges",
       [](VxObService& a) {
         // Three conversions show in the expected line: the id "0aFF" becomes the two bytes 0a ff,
         // which the fake prints in lower case, the 7 becomes the flag 1, and a device number of 0
         // is put in that the host did not give.
         a.ProvisioningReviewIdentityChanges("r3", "laptop", seqno, {"0aFF"}, 7);
       },
       "ProvisioningReviewIdentityChanges(r3,laptop,0,5,0aff,1)",
       "OnProvisioningReviewIdentityChanges"},
      {"GetIdentityChanges", [](VxObService& a) { a.GetIdentityChanges("r4"); },
       "GetIdentityChanges(r4)", "OnGetIdentityChanges"},
      {"ReviewIdentityChanges with no device ids",
       [](VxObService& a) { a.ReviewIdentityChanges("r5", seqno, {}, 0); },
       "ReviewIdentityChanges(r5,5,,0)", "OnReviewIdentityChanges"},
      {"GenerateBackupKey", [](VxObService& a) { a.GenerateBackupKey("r6"); },
       "GenerateBackupKey(r6)", "OnGenerateBackupKey"},
      {"ApproveFromBackupKey",
       [](VxObService& a) {
         // The key "backup" is recorded by its length, 6 bytes, and the two ids are joined with a
         // bar in the order they were given.
         a.ApproveFromBackupKey("r7", "backup", seqno, {"01", "a0b1"}, 1);
       },
       "ApproveFromBackupKey(r7,6 bytes,5,01|a0b1,1)", "OnApproveFromBackupKey"},
      {"OnVPNSConnect", [](VxObService& a) { a.OnVPNSConnect(); }, "OnVPNSConnect()"},
      {"OnVPNSDisconnect", [](VxObService& a) { a.OnVPNSDisconnect(); }, "OnVPNSDisconnect()"},
      {"OnVPNSPushData", [](VxObService& a) { a.OnVPNSPushData("push"); }, "OnVPNSPushData(push)"},
  };
}

TEST_F(ServiceAdapterTest, EachHostRequestReachesTheEngineConverted) {
  FakeServiceEngine& engine = Start();
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that comparing with a list of one line also proves that no second
    // engine call was made.
    engine.calls.Clear();
    c.call(*adapter);
    EXPECT_EQ(engine.calls.Lines(), std::vector<std::string>{c.engine_line});
  }
  // A request that reaches the engine yields nothing for the host by itself; its result comes
  // later, when the engine calls back.
  EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(ServiceAdapterTest, WithoutAnEngineNoHostRequestDoesAnything) {
  engines.no_engine = true;
  adapter->Init(&sink);
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    // Even requests that have a result stay unanswered here. With no engine the host gets neither
    // a success nor an error, unlike the case where the engine throws.
    c.call(*adapter);
  }
  EXPECT_TRUE(sink.Calls().empty());
  EXPECT_EQ(engines.MadeCount(), 0u);
}

TEST_F(ServiceAdapterTest, UserSetUpOptionsComeFromTheRecordWithADesktopDevice) {
  FakeServiceEngine& engine = Start();
  HostServiceUserRecord user;
  user.uid = "u";
  // Seven bytes with a zero after the third, so the engine must see "lap".
  user.device_name = Bytes(std::string("lap\0top", 7));
  // Any nonzero byte counts as true. 0x80 would be lost if the adapter looked at the lowest bit or
  // compared with 1.
  user.ephemeral = 0x80;
  user.anonymous = 0;
  user.hide_email = 1;
  adapter->InitUserPersistentAuth(user);

  const auto& options = engine.last_options;
  EXPECT_TRUE(options.is_ephemeral);
  EXPECT_FALSE(options.is_anonymous);
  // Nothing in the host's record sets this option or the two mail options below, so they must
  // arrive as false and empty.
  EXPECT_FALSE(options.is_guest_retry);
  EXPECT_TRUE(options.hide_email);
  EXPECT_EQ(options.device_name, "lap");
  EXPECT_EQ(options.device_type, DeviceTypeDesktop);
  EXPECT_EQ(options.email_opts, "");
  EXPECT_EQ(options.login_email, "");
}

TEST_F(ServiceAdapterTest, TheAccessTokenReachesTheEngineByteForByteUpToItsZeroByte) {
  FakeServiceEngine& engine = Start();
  // The nine bytes are t, a two-byte UTF-8 letter, k, a zero and "rest". The first four must
  // arrive as they are: the letter is not recoded, and the zero and what follows it are cut off.
  adapter->UpdateAccessToken(Bytes(std::string("t\xc3\xa9k\0rest", 9)));
  // Compared without printing: a token is a secret.
  EXPECT_TRUE(engine.last_token == std::string("t\xc3\xa9k"));
}

TEST_F(ServiceAdapterTest, TheHostsNumberReachesTheEngineAsTheSameReference) {
  FakeServiceEngine& engine = Start();
  // A named variable, because the test compares its address. The adapter forwards the host's
  // reference and does not copy the number, so an engine that wants the value after the call has
  // to copy it.
  const unsigned long long seqno = 42;
  adapter->ReviewIdentityChanges("r", seqno, {"00"}, 1);
  EXPECT_EQ(engine.last_seqno, &seqno);
  adapter->ProvisioningReviewIdentityChanges("r", "d", seqno, {"00"}, 1);
  EXPECT_EQ(engine.last_seqno, &seqno);
  // The host passes a device name but no device number, so the engine gets 0.
  EXPECT_EQ(engine.last_device.value, 0u);
  adapter->ApproveFromBackupKey("r", "k", seqno, {"00"}, 1);
  EXPECT_EQ(engine.last_seqno, &seqno);
}

// --- the device-id rule --------------------------------------------------------------------

// A review or approval request with its device ids, and the sink result that
// answers it.
struct DeviceIdOperation {
  std::string result_name;
  std::function<void(VxObService&, const std::vector<CString>&)> call;
};

TEST_F(ServiceAdapterTest, DeviceIdsAreDecodedAsHexAndOneThatIsNotIsAnsweredWithAnError) {
  // Static for the same reason as in the request table: the lambdas below use it without capturing
  // it.
  static const unsigned long long seqno = 9;
  const std::vector<DeviceIdOperation> operations = {
      {"OnProvisioningReviewIdentityChanges",
       [](VxObService& a, const std::vector<CString>& ids) {
         a.ProvisioningReviewIdentityChanges("req", "d", seqno, ids, 1);
       }},
      {"OnReviewIdentityChanges",
       [](VxObService& a, const std::vector<CString>& ids) {
         a.ReviewIdentityChanges("req", seqno, ids, 1);
       }},
      {"OnApproveFromBackupKey",
       [](VxObService& a, const std::vector<CString>& ids) {
         a.ApproveFromBackupKey("req", "k", seqno, ids, 1);
       }},
  };
  struct Case {
    std::string name;
    std::vector<CString> ids;
    // True when the whole list is acceptable. One bad id spoils the entire request, so there is no
    // outcome in which some of the ids get through.
    bool decodes;
    std::vector<std::string> bytes;  // the decoded ids, when they decode
  };
  // The edges of the rule: hex digits of either case pass, an empty list passes, and an empty id
  // passes as zero bytes. An odd number of digits, a letter beyond f and a blank are refused. "00"
  // decodes to one zero byte, which is why the expected text is built with a length.
  const std::vector<Case> cases = {
      {"lower and upper case",
       {"0aff", "0AFF", "00"},
       true,
       {"\x0a\xff", "\x0a\xff", std::string(1, '\0')}},
      {"empty list", {}, true, {}},
      {"empty id", {""}, true, {""}},
      {"odd length", {"abc"}, false, {}},
      {"not hex", {"zz"}, false, {}},
      {"second of three bad", {"00", "0g", "11"}, false, {}},
      {"a blank inside", {"0 "}, false, {}},
  };
  FakeServiceEngine& engine = Start();
  // Three operations times seven lists give 21 runs on one adapter, so the rule is shown to be the
  // same for each operation.
  for (const auto& operation : operations) {
    // The request's own name: its result's without the leading "On".
    const std::string operation_name = operation.result_name.substr(2);
    for (const auto& c : cases) {
      SCOPED_TRACE(operation.result_name + ": " + c.name);
      // Engine record, last ids and sink are all emptied before each run. Without that, ids left
      // from an earlier run could satisfy the checks of a later one.
      engine.calls.Clear();
      engine.last_ids.clear();
      sink.Clear();
      operation.call(*adapter, c.ids);
      if (c.decodes) {
        EXPECT_EQ(engine.calls.Lines().size(), 1u);
        // An assertion and not an expectation, since the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(engine.last_ids.size(), c.bytes.size());
        for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(engine.last_ids[i], c.bytes[i]);
        EXPECT_TRUE(sink.Calls().empty());
      } else {
        // The ids are checked before the engine is called, so a refused request leaves no trace
        // there.
        EXPECT_TRUE(engine.calls.Lines().empty());
        const auto answers = sink.CallsNamed(operation.result_name);
        ASSERT_EQ(answers.size(), 1u);
        // The error carries the caller's request id, which lets the host match it to the request
        // it made.
        EXPECT_EQ(answers[0].request, "req");
        EXPECT_EQ(answers[0].ok, 0u);
        // Library code 2 is what the adapter reports for a bad argument of this kind, and the type
        // bridge turns 2 into host code 5.
        EXPECT_EQ(answers[0].error.host_code, 5u);
        EXPECT_EQ(answers[0].error.library_code, 2u);
        EXPECT_EQ(answers[0].error.message.str(),
                  operation_name + ": device id is not hexadecimal");
      }
    }
  }
}

// --- engine failures -------------------------------------------------------------------------

TEST_F(ServiceAdapterTest, AnEngineThatThrowsIsAnsweredThroughTheRequestsResultOrDropped) {
  FakeServiceEngine& engine = Start();
  for (const auto& c : RequestCases()) {
    // The engine operation that throws is the engine call's name; the
    // request's id, for a request with a result, its first argument.
    const size_t open = c.engine_line.find('(');
    const std::string operation = c.engine_line.substr(0, open);
    SCOPED_TRACE(operation);
    // Each case names a different operation, so a failure armed for an earlier case cannot disturb
    // a later one.
    engine.calls.ThrowOn(operation);
    sink.Clear();
    // No exception may leave the adapter, whether or not the request has a result that could carry
    // the error.
    EXPECT_NO_THROW(c.call(*adapter));
    if (c.result_name.empty()) {
      EXPECT_TRUE(sink.Calls().empty());
      continue;
    }
    // Takes the text between the parenthesis and the next comma or closing parenthesis. In
    // "DeviceIsProvisioned(r1)" these are at 19 and 22, so 22 - 19 - 1 = 2 characters remain:
    // "r1".
    const std::string request =
        c.engine_line.substr(open + 1, c.engine_line.find_first_of(",)", open) - open - 1);
    const auto answers = sink.Calls();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].name, c.result_name);
    EXPECT_EQ(answers[0].request, request);
    EXPECT_EQ(answers[0].ok, 0u);
    // The engine's code 7 reaches the host twice: as 100, the host code for library codes without
    // an entry of their own, and unchanged beside it.
    EXPECT_EQ(answers[0].error.host_code, 100u);
    EXPECT_EQ(answers[0].error.library_code, 7u);
    EXPECT_NE(answers[0].error.message.str().find(operation + " failed"), std::string::npos);
  }
}

// --- engine callbacks ------------------------------------------------------------------------

TEST_F(ServiceAdapterTest, EachResultReachesTheSinkWithItsFlagValueAndError) {
  using Nothing = ErrorOrResult<std::nullptr_t, ErrorDesc>;
  struct Case {
    std::string name;
    std::function<void(IVexoAppService&)> call;
    std::string journal_line;
  };
  // Library code 1002 maps to host code 6, so each error line below ends in 6/1002/boom.
  const ErrorDesc boom = Error(1002, "boom");
  // A result line reads: request id, success flag, value if the result has one, then host
  // code/library code/message. A success ends in 0/0/ with no message. A failure has flag 0 and an
  // empty value, such as seqno 0 or "no key", so the host gets a defined value in both cases.
  const std::vector<Case> cases = {
      {"provisioned true", [](IVexoAppService& a) { a.OnDeviceIsProvisioned("r", true); },
       "OnDeviceIsProvisioned(r,1,1,0/0/)"},
      {"provisioned false", [](IVexoAppService& a) { a.OnDeviceIsProvisioned("r", false); },
       "OnDeviceIsProvisioned(r,1,0,0/0/)"},
      {"provisioned error", [&](IVexoAppService& a) { a.OnDeviceIsProvisioned("r", boom); },
       "OnDeviceIsProvisioned(r,0,0,6/1002/boom)"},
      {"provisioning changes",
       [](IVexoAppService& a) {
         IdentityChanges changes;
         changes.seqno = 3;
         a.OnGetProvisioningIdentityChanges("r", changes);
       },
       "OnGetProvisioningIdentityChanges(r,1,seqno 3,0/0/)"},
      {"provisioning changes error",
       [&](IVexoAppService& a) { a.OnGetProvisioningIdentityChanges("r", boom); },
       "OnGetProvisioningIdentityChanges(r,0,seqno 0,6/1002/boom)"},
      {"provisioning review",
       [](IVexoAppService& a) { a.OnProvisioningReviewIdentityChanges("r", Nothing(nullptr)); },
       "OnProvisioningReviewIdentityChanges(r,1,0/0/)"},
      {"provisioning review error",
       [&](IVexoAppService& a) { a.OnProvisioningReviewIdentityChanges("r", boom); },
       "OnProvisioningReviewIdentityChanges(r,0,6/1002/boom)"},
      {"changes",
       [](IVexoAppService& a) {
         IdentityChanges changes;
         changes.seqno = 4;
         a.OnGetIdentityChanges("r", changes);
       },
       "OnGetIdentityChanges(r,1,seqno 4,0/0/)"},
      {"changes error", [&](IVexoAppService& a) { a.OnGetIdentityChanges("r", boom); },
       "OnGetIdentityChanges(r,0,seqno 0,6/1002/boom)"},
      {"review", [](IVexoAppService& a) { a.OnReviewIdentityChanges("r", Nothing(nullptr)); },
       "OnReviewIdentityChanges(r,1,0/0/)"},
      {"review error", [&](IVexoAppService& a) { a.OnReviewIdentityChanges("r", boom); },
       "OnReviewIdentityChanges(r,0,6/1002/boom)"},
      {"backup key", [](IVexoAppService& a) { a.OnGenerateBackupKey("r", std::string("bk")); },
       "OnGenerateBackupKey(r,1,key,0/0/)"},
      {"backup key error", [&](IVexoAppService& a) { a.OnGenerateBackupKey("r", boom); },
       "OnGenerateBackupKey(r,0,no key,6/1002/boom)"},
      {"approval", [](IVexoAppService& a) { a.OnApproveFromBackupKey("r", Nothing(nullptr)); },
       "OnApproveFromBackupKey(r,1,0/0/)"},
      {"approval error", [&](IVexoAppService& a) { a.OnApproveFromBackupKey("r", boom); },
       "OnApproveFromBackupKey(r,0,6/1002/boom)"},
      {"set-up report",
       [](IVexoAppService& a) {
         // Both set-up reports end in the same sink call. The plain form has no fourth text, so
         // its line ends in an empty argument. The second text is recorded by its length alone.
         a.OnInitUserPersistentAuthEx(UserID("u"), "t1", "t2", "t3", true, "t4");
       },
       "OnUserSetUp(u,t1,2 bytes,t3,1,t4)"},
      {"set-up report, plain form",
       [](IVexoAppService& a) { a.OnInitUserPersistentAuth(UserID("u"), "t1", "t2", "t3", false); },
       "OnUserSetUp(u,t1,2 bytes,t3,0,)"},
      {"inter-process message",
       [](IVexoAppService& a) { a.SendIPCMessage(12, std::string("m\0n", 3)); },
       "SendIPCMessage(12,6d006e)"},
      {"web-service request", [](IVexoAppService& a) { a.WebServiceRequest("GET x"); },
       "WebServiceRequest(5 bytes)"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgotten before each case, so that the comparison with a single line also rules out a
    // second sink call.
    journal.Forget();
    c.call(App());
    EXPECT_EQ(journal.Calls("host"), std::vector<std::string>{c.journal_line});
  }
  // Without a sink none reaches a host.
  adapter->Init(nullptr);
  // Init was given a null sink, which detaches the host but keeps the engine. Forgetting the first
  // pass makes the final check speak for the second one alone.
  journal.Forget();
  for (const auto& c : cases) c.call(App());
  EXPECT_TRUE(journal.Entries().empty());
}

TEST_F(ServiceAdapterTest, CallbacksTheHostHasNoPlaceForAreDropped) {
  using Nothing = ErrorOrResult<std::nullptr_t, ErrorDesc>;
  Start();
  // Success and error are both tried, since a drop must not depend on the outcome. The results for
  // the other operations below are dropped in the same way.
  App().OnRevokeDevice("r", Nothing(nullptr));
  App().OnRevokeDevice("r", Error(1, "x"));
  App().OnRotateDeviceKey("r", Nothing(nullptr));
  App().OnRenameDevice("r", Nothing(nullptr));
  App().OnRotatePUK("r", Nothing(nullptr));
  App().OnApprovalModal(IdentityChanges());
  App().OnAccessLossWarning("w", AccessLossWarning());
  App().NotifyNeedBackupKey();
  App().OnHalcyxError(Error(1, "error"));
  App().OnHalcyxLog("line", LogLevel::kNormal);
  App().OnLogoutAndDeprovision(UserID("u"));
  // Nothing at all may reach the sink, not even in the form of some other result.
  EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(ServiceAdapterTest, ReferencesReachTheSinkUnchanged) {
  Start();
  // Named variables again, because the sink records addresses. These two callbacks hand the
  // engine's own objects to the host, while the results of requests are converted into host
  // records first.
  const unsigned long long peer = 77;
  App().SendIPCMessage(peer, "m");
  const std::string request = "req";
  App().WebServiceRequest(request);
  const auto calls = sink.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].address, &peer);
  EXPECT_EQ(calls[1].address, &request);
}

TEST_F(ServiceAdapterTest, IdentityChangesAreConvertedFieldByField) {
  IdentityChanges changes;
  changes.seqno = 0x1122334455667788ull;
  IdentityChangeDevice device;
  // Three bytes with a zero at the end. The id is written as hex, so nothing is cut and the host
  // sees "01ab00".
  device.device_id = std::string("\x01\xab\x00", 3);
  device.number_1 = 11;
  device.text = "phone";
  device.reserved = {1, 2, 3, 4, 5, 6, 7, 8};
  device.number_2 = 22;
  // Sixteen different values, f0 to ff, so a block that was shifted, shortened or reversed would
  // not compare equal.
  for (uint8_t i = 0; i < 16; ++i) device.block[i] = static_cast<uint8_t>(0xf0 + i);
  device.flag_1 = 1;
  // 0xff and not 1, to show that the flag bytes are copied as they are and not reduced to 0 or 1.
  device.flag_2 = 0xff;
  // The second device has default values only. It shows that the list length is kept and that an
  // empty id becomes an empty text.
  changes.devices = {device, IdentityChangeDevice()};
  changes.list_1 = {{"a", 1}, {"b", 2}};
  changes.list_2 = {{"c", 3}};
  changes.bytes = std::string("\xde\xad", 2);
  changes.fingerprint = "fp";

  // Calls the conversion directly first, so that a wrong field shows up here without the adapter
  // or the sink being involved.
  const auto host = VxObCryptoNS::toHostIdentityChanges(changes);
  EXPECT_EQ(host.seqno, changes.seqno);
  ASSERT_EQ(host.devices.size(), 2u);
  EXPECT_EQ(host.devices[0].device_id.str(), "01ab00");
  EXPECT_EQ(host.devices[0].number_1, 11u);
  EXPECT_EQ(host.devices[0].text.str(), "phone");
  EXPECT_EQ(host.devices[0].number_2, 22u);
  EXPECT_EQ(host.devices[0].block, device.block);
  EXPECT_EQ(host.devices[0].flag_1, 1u);
  EXPECT_EQ(host.devices[0].flag_2, 0xffu);
  EXPECT_EQ(host.devices[1].device_id.str(), "");
  ASSERT_EQ(host.list_1.size(), 2u);
  EXPECT_EQ(host.list_1[1].text.str(), "b");
  EXPECT_EQ(host.list_1[1].number, 2u);
  ASSERT_EQ(host.list_2.size(), 1u);
  EXPECT_EQ(host.list_2[0].text.str(), "c");
  EXPECT_EQ(host.list_2[0].number, 3u);
  EXPECT_EQ(host.hex.str(), "dead");

  // The same record reaches the sink through a result.
  Start();
  // The two checks after this call are enough to show that the callback delivers the converted
  // record; the single fields were compared above.
  App().OnGetIdentityChanges("r", changes);
  const auto answers = sink.CallsNamed("OnGetIdentityChanges");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].changes.devices.size(), 2u);
  EXPECT_EQ(answers[0].changes.hex.str(), "dead");
}

TEST_F(ServiceAdapterTest, AnErrorResultCarriesAnEmptyIdentityChangesRecord) {
  Start();
  App().OnGetIdentityChanges("r", Error(1, "x"));
  const auto answers = sink.CallsNamed("OnGetIdentityChanges");
  ASSERT_EQ(answers.size(), 1u);
  // A failed result still hands the host a record, and each part of it must be empty so that
  // nothing in it can be taken for an answer.
  EXPECT_EQ(answers[0].changes.seqno, 0u);
  EXPECT_TRUE(answers[0].changes.devices.empty());
  EXPECT_TRUE(answers[0].changes.list_1.empty());
  EXPECT_TRUE(answers[0].changes.list_2.empty());
  EXPECT_TRUE(answers[0].changes.hex.empty());
}

class ServiceAdapterConfigTest : public ServiceAdapterTest {
 protected:
  // SetUp runs after the fixture's members are constructed, so `env_` has already saved the old
  // value when this line replaces it.
  void SetUp() override { ScopedEnv::Set("XDG_DATA_HOME", "/srv/halcyx-data"); }
  // Puts the caller's data home back when the test ends.
  ScopedEnv env_{"XDG_DATA_HOME"};
};

TEST_F(ServiceAdapterConfigTest, ConfigurationTextsAreAnsweredWithoutTheSink) {
  // Asked before Start(): the answer comes from the environment and needs neither a sink nor an
  // engine.
  EXPECT_EQ(App().GetConfigStr(VexoAppConfigStrTyp_Default), "/srv/halcyx-data");
  Start();
  EXPECT_EQ(App().GetConfigStr(VexoAppConfigStrTyp_Default), "/srv/halcyx-data");
  // A kind of text other than the default one yields an empty string, not an error.
  EXPECT_EQ(App().GetConfigStr(static_cast<VexoAppConfigStrTyp>(1)), "");
  EXPECT_TRUE(sink.Calls().empty());
}

// --- the secret store ------------------------------------------------------------------------

TEST_F(ServiceAdapterTest, TheSecretStoreIsTheSinksByteForByte) {
  Start();
  // A zero inside the key and zeros inside the value. Neither may be cut as texts are, or two keys
  // with the same beginning would share one entry.
  const std::string key("k\0ey", 4);
  const std::vector<uint8_t> value = {0, 1, 0, 2};
  Store().Set(key, value);
  EXPECT_EQ(sink.Secret(key), std::string("\0\1\0\2", 4));

  // Filled with a 9 beforehand here and below, so that a read that empties the vector can be told
  // from one that leaves it alone.
  std::vector<uint8_t> read = {9};
  EXPECT_TRUE(Store().Get(key, &read));
  EXPECT_EQ(read, value);
  // A null output is accepted. The answer says that the store could be read, not that the key
  // exists, since a missing key also gives true.
  EXPECT_TRUE(Store().Get(key, nullptr));

  Store().Delete(key);
  EXPECT_FALSE(sink.HasSecret(key));
  // Nothing stored is an answer of the store, not a failure.
  read = {9};
  EXPECT_TRUE(Store().Get(key, &read));
  EXPECT_TRUE(read.empty());

  sink.PutSecret("empty", "");
  read = {9};
  // A stored empty value and a missing key look the same to the caller: true, and an empty vector.
  EXPECT_TRUE(Store().Get("empty", &read));
  EXPECT_TRUE(read.empty());

  // A store that fails answers 0: the read fails and leaves the bytes.
  sink.PutSecret(key, "x");
  sink.FailSecretReads(true);
  read = {9};
  EXPECT_FALSE(Store().Get(key, &read));
  EXPECT_EQ(read, std::vector<uint8_t>{9});
}

TEST_F(ServiceAdapterTest, WithoutASinkTheSecretStoreFindsNothing) {
  std::vector<uint8_t> read = {9};
  // Init has not been called, so there is no sink. This is reported like a failing store: false,
  // with the vector left as it was.
  EXPECT_FALSE(Store().Get("k", &read));
  EXPECT_EQ(read, std::vector<uint8_t>{9});
  // Set and Delete return no answer, so without a sink the call is simply lost.
  Store().Set("k", {1});
  Store().Delete("k");
  EXPECT_TRUE(sink.Calls().empty());
}

// --- the mail adapter on demand --------------------------------------------------------------

TEST_F(ServiceAdapterTest, TheMailAdapterIsMadeOnceAndReplacedWhenItLostItsEngine) {
  FakeServiceEngine& engine = Start();
  VxObCryptoNS::IVxObQuilloCrypto* mail = adapter->GetQuilloCrypto();
  ASSERT_NE(mail, nullptr);
  EXPECT_FALSE(mail->IsEmpty());
  // The second request returns the same object and does not ask the engine again.
  EXPECT_EQ(adapter->GetQuilloCrypto(), mail);
  EXPECT_EQ(engine.calls.Count("CreateQuillo"), 1u);

  // Ends the mail engine but leaves the adapter object in place, now empty. The next
  // GetQuilloCrypto sees that and makes a replacement, so from then on the test uses `second` and
  // no longer `mail`.
  mail->Uninit();
  EXPECT_EQ(engines.EndedMail().size(), 1u);
  VxObCryptoNS::IVxObQuilloCrypto* second = adapter->GetQuilloCrypto();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->IsEmpty());
  EXPECT_EQ(engine.calls.Count("CreateQuillo"), 2u);

  adapter->ReleaseQuilloCrypto();
  EXPECT_EQ(engines.EndedMail().size(), 2u);
  // Releasing twice is allowed: the count of ended mail engines stays at 2.
  adapter->ReleaseQuilloCrypto();
  EXPECT_EQ(engines.EndedMail().size(), 2u);
}

TEST_F(ServiceAdapterTest, AMailAdapterWithoutAMailEngineIsReplacedOnTheNextRequest) {
  FakeServiceEngine& engine = Start();
  // The service engine works but hands out no mail engine.
  engine.make_mail = [] { return nullptr; };
  VxObCryptoNS::IVxObQuilloCrypto* mail = adapter->GetQuilloCrypto();
  ASSERT_NE(mail, nullptr);
  // The caller gets an object here, not null. Checking the pointer is therefore not enough;
  // IsEmpty tells whether there is a mail engine behind it.
  EXPECT_TRUE(mail->IsEmpty());
  // Clearing the hook makes the fake produce mail engines again, so the next request tries once
  // more and succeeds.
  engine.make_mail = nullptr;
  VxObCryptoNS::IVxObQuilloCrypto* second = adapter->GetQuilloCrypto();
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(second->IsEmpty());
  EXPECT_EQ(engine.calls.Count("CreateQuillo"), 2u);
}

TEST_F(ServiceAdapterTest, WithoutAServiceEngineTheMailAdapterIsNeitherMadeNorTouched) {
  Start();
  VxObCryptoNS::IVxObQuilloCrypto* mail = adapter->GetQuilloCrypto();
  ASSERT_NE(mail, nullptr);
  adapter->Uninit();  // the mail adapter outlives the engine
  // Null although a mail adapter still exists: without a service engine the call neither hands out
  // the old one nor makes a new one.
  EXPECT_EQ(adapter->GetQuilloCrypto(), nullptr);
  EXPECT_TRUE(engines.EndedMail().empty());
  EXPECT_FALSE(mail->IsEmpty());
  // Releasing works without a service engine, and this is the point at which the mail engine ends.
  adapter->ReleaseQuilloCrypto();
  EXPECT_EQ(engines.EndedMail().size(), 1u);
}

TEST_F(ServiceAdapterTest, AFailingCreateQuilloGivesNoMailAdapter) {
  FakeServiceEngine& engine = Start();
  // A throwing engine gives null, while an engine that returns no mail engine gives an empty
  // adapter. Callers have to handle both.
  engine.calls.ThrowOn("CreateQuillo");
  EXPECT_EQ(adapter->GetQuilloCrypto(), nullptr);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
