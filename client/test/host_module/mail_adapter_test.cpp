/*
 * Exercises VxObQuilloCrypto, which sits between a host's sink and a mail engine, with a scripted
 * engine on one side and a recording sink on the other. Host requests are made on the adapter and
 * checked as the engine's call lines; engine callbacks are made through its IQuilloApp interface
 * and checked as sink calls. Both directions are driven mostly by case tables, which also show
 * which texts are cut at a zero byte and which cross whole. Further tests cover a missing engine,
 * a missing sink, an engine that throws, and the user-keys request that a key-access error sets
 * off.
 */
#include "host_module/mail_adapter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "support/core/call_journal.h"
#include "support/host_module/fake_service_engines.h"
#include "support/host_module/service_sinks.h"
#include "support/host_module/values.h"

namespace halcyx {
namespace test {
namespace {

using VxObCryptoNS::CString;
using VxObCryptoNS::HostError;
using VxObCryptoNS::HostKeyResolutionOptions;
using VxObCryptoNS::HostManifestEntry;
using VxObCryptoNS::VxObQuilloCrypto;

// Builds an adapter that has an engine but is not yet initialised. Tests that need the sink and
// the init text call Start first; those about a missing sink or a failed Init leave it out.
class MailAdapterTest : public ::testing::Test {
 protected:
  MailAdapterTest() {
    // The raw pointer is kept beside the adapter so that tests can script answers and read the
    // recorded calls. It stays usable after the adapter ends the engine, because the ended engine
    // is kept by engines.
    engine = new FakeMailEngine();
    mail = std::make_unique<VxObQuilloCrypto>(engine);
  }

  // Started: initialised with the sink and the init text "opts".
  void Start() { ASSERT_TRUE(mail->Init(&sink, "opts")); }
  // The engine's view of the adapter. Callbacks are made through this interface, as the engine
  // would make them.
  quillo::IQuilloApp& App() { return *mail; }

  MainThread main;
  CallJournal journal{&main};
  // Declared before the adapter: it ends the adapter's mail engine.
  ScopedServiceEngines engines;
  TestMailSink sink{&journal, "host"};
  // Tells which of two Init calls is in force.
  TestMailSink second_sink{&journal, "host2"};
  FakeMailEngine* engine = nullptr;  // owned by `mail`, then kept by `engines`
  // Declared last and so destroyed first, while the sinks and engines it uses still exist.
  std::unique_ptr<VxObQuilloCrypto> mail;
};

// --- lifecycle ---------------------------------------------------------------------------

TEST_F(MailAdapterTest, InitHandsTheAdapterToTheEngineOnEveryCall) {
  EXPECT_FALSE(mail->IsEmpty());
  Start();
  // A base class may lie at another address than the whole adapter, so the expected pointers are
  // cast to the same base types before they are compared.
  EXPECT_EQ(engine->app, static_cast<quillo::IQuilloApp*>(mail.get()));
  EXPECT_EQ(engine->secrets, static_cast<ISecretStore*>(mail.get()));
  // The engine's answer (false here) is not looked at.
  EXPECT_TRUE(mail->Init(&second_sink, "other"));
  // The second Init reaches the engine as well; it is not skipped because the adapter is already
  // set up.
  EXPECT_EQ(engine->calls.Count("Init"), 2u);

  // After the second Init the callback goes to the new sink alone, and the label request carries
  // the new text, "other". The label "l" is logged in hex as 6c.
  App().OnLabelEncrypted("r", std::string("x"));
  EXPECT_TRUE(sink.Calls().empty());
  EXPECT_EQ(second_sink.Names(), std::vector<std::string>{"OnLabelEncrypted"});
  mail->EncryptLabel("r", "l");
  EXPECT_EQ(engine->calls.Lines().back(), "EncryptLabel(r,other,6c)");
}

TEST_F(MailAdapterTest, WithoutAnEngineInitChangesNothing) {
  VxObQuilloCrypto empty(nullptr);
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.Init(&sink, "opts"));
  // Neither the sink nor the text were stored.
  static_cast<quillo::IQuilloApp&>(empty).OnLabelEncrypted("r", std::string("x"));
  // Neither a callback with a request id nor a plain message may fail when there is no sink to
  // pass it to.
  static_cast<quillo::IQuilloApp&>(empty).WebServiceRequest("GET x");
  EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(MailAdapterTest, AnInitWhoseEngineThrowsKeepsNeitherTheSinkNorTheText) {
  // The first Init fails: the adapter has still no sink and no text.
  engine->calls.ThrowOn("Init");
  EXPECT_FALSE(mail->Init(&sink, "opts"));
  App().OnLabelEncrypted("r", std::string("x"));
  EXPECT_TRUE(sink.Calls().empty());
  // The request still reaches the engine after the failed Init, with an empty text in second place
  // where the init text would be.
  mail->EncryptLabel("r", "l");
  EXPECT_EQ(engine->calls.Lines().back(), "EncryptLabel(r,,6c)");

  // A later one fails after one that worked: the earlier sink and text stay.
  FakeMailEngine* second = new FakeMailEngine();
  VxObQuilloCrypto other(second);
  ASSERT_TRUE(other.Init(&sink, "opts"));
  second->calls.ThrowOn("Init");
  // Sink and text must change together or not at all: after this failure the callback still goes
  // to the first sink and the label request still carries "opts".
  EXPECT_FALSE(other.Init(&second_sink, "other"));
  static_cast<quillo::IQuilloApp&>(other).OnLabelEncrypted("r", std::string("x"));
  EXPECT_EQ(sink.Names(), std::vector<std::string>{"OnLabelEncrypted"});
  EXPECT_TRUE(second_sink.Calls().empty());
  other.EncryptLabel("r", "l");
  EXPECT_EQ(second->calls.Lines().back(), "EncryptLabel(r,opts,6c)");
}

TEST_F(MailAdapterTest, UninitEndsTheEngineWithoutShuttingItDownAndForgetsTheSink) {
  Start();
  mail->Uninit();
  EXPECT_TRUE(mail->IsEmpty());
  // The engine is ended exactly once, and the fake's own Uninit is not called on the way.
  ASSERT_EQ(engines.EndedMail().size(), 1u);
  EXPECT_EQ(engines.EndedMail()[0], engine);
  EXPECT_EQ(engine->calls.Count("Uninit"), 0u);

  // Without its engine the adapter answers requests with false, and a new Init cannot bring it
  // back.
  EXPECT_FALSE(mail->EncryptLabel("r", "l"));
  EXPECT_FALSE(mail->Init(&sink, "opts"));
  App().OnLabelEncrypted("r", std::string("x"));
  EXPECT_TRUE(sink.Calls().empty());

  mail.reset();  // a second Uninit, by the destructor, ends nothing more
  EXPECT_EQ(engines.EndedMail().size(), 1u);
}

TEST_F(MailAdapterTest, DestructionEndsTheEngine) {
  Start();
  // Ends the engine without an explicit Uninit before it.
  mail.reset();
  EXPECT_EQ(engines.EndedMail().size(), 1u);
}

// --- host requests -------------------------------------------------------------------------

struct RequestCase {
  std::string name;
  std::function<bool(VxObQuilloCrypto&)> call;  // true when the request returned true
  std::vector<std::string> engine_lines;        // empty: the engine is not called
  // The answer expected from a started adapter. A row with false here is refused by the adapter
  // before the engine is asked, so its engine_lines are empty.
  bool returns;
  // has_flag is false for a request that returns nothing, where Nothing()
  // stands in with true.
  bool has_flag = true;
};

// Lets a request without a return value fit the table's bool signature. Its true says no more than
// that the call came back without throwing.
bool Nothing(const std::function<void()>& call) {
  call();
  return true;
}

// Three tests replay this table: with a started adapter, with no engine, and with an engine that
// throws. The expected lines hold for the first, hence the "opts" from Start. Texts are logged in
// hex, which shows the conversion: EncryptLabel cuts "la\0b" at its zero byte and logs 6c61, while
// DecryptLabel passes "x\0y" whole as 780079.
std::vector<RequestCase> RequestCases() {
  return {
      {"Heartbeat",
       [](VxObQuilloCrypto& m) { return Nothing([&] { m.Heartbeat(); }); },
       {"Heartbeat()"},
       true,
       false},
      {"EncryptLabel converts the label",
       [](VxObQuilloCrypto& m) { return m.EncryptLabel("r", Bytes(std::string("la\0b", 4))); },
       {"EncryptLabel(r,opts,6c61)"},
       true},
      {"DecryptLabel keeps the label's bytes",
       [](VxObQuilloCrypto& m) { return m.DecryptLabel("r", Bytes(std::string("x\0y", 3))); },
       {"DecryptLabel(r,opts,780079)"},
       true},
      {"EncryptSubject",
       [](VxObQuilloCrypto& m) { return m.EncryptSubject("r", "s"); },
       {"EncryptSubject(r,opts,73)"},
       true},
      {"DecryptSubject converts the subject",
       [](VxObQuilloCrypto& m) { return m.DecryptSubject("r", Bytes(std::string("s\0t", 3))); },
       {"DecryptSubject(r,opts,73)"},
       true},
      {"CreateManifest",
       [](VxObQuilloCrypto& m) {
         return Nothing([&] {
           // In the engine's line the two texts are joined by |, and the manifest entries appear
           // as their count, 1.
           m.CreateManifest("r", "a", {"t1", "t2"}, {HostManifestEntry()}, "b",
                            HostKeyResolutionOptions());
         });
       },
       {"CreateManifest(r,a,t1|t2,1,b)"},
       true,
       false},
      {"IncomingIPCMessage keeps the bytes",
       [](VxObQuilloCrypto& m) {
         const uint8_t bytes[] = {'m', 0, 'n'};
         // The length is passed beside the pointer, so the zero byte in the middle does not end
         // the message.
         return m.IncomingIPCMessage(bytes, 3);
       },
       {"IncomingIPCMessage(6d006e)"},
       true},
      {"WebServiceResponse",
       [](VxObQuilloCrypto& m) { return Nothing([&] { m.WebServiceResponse("answer"); }); },
       {"WebServiceResponse(answer)"},
       true,
       false},
      {"HasIdentityByEmailBatch keeps the order",
       [](VxObQuilloCrypto& m) {
         // The addresses are given out of alphabetical order so that sorting them on the way would
         // show.
         return m.HasIdentityByEmailBatch("r", {"b@x", "a@x"});
       },
       {"HasIdentityByEmailBatch(r,b@x|a@x)"},
       true},
      {"InitUserPersistentAuth",
       [](VxObQuilloCrypto& m) {
         // The third text is logged by its length, 2 bytes, and not by its content.
         return Nothing([&] { m.InitUserPersistentAuth("u", "t1", "t2", "t3"); });
       },
       {"InitUserPersistentAuth(u,t1,2 bytes,t3)"},
       true,
       false},
      {"OpenDecrypterSession keeps its second text's bytes",
       [](VxObQuilloCrypto& m) {
         return Nothing([&] {
           // The second text crosses whole: "a\0b" is logged as 610062.
           m.OpenDecrypterSession("r", Bytes(std::string("a\0b", 3)), "t3", "t4", "t5", 3);
         });
       },
       {"OpenDecrypterSession(r,610062,t3,t4,t5,3)"},
       true,
       false},
      {"CloseDecrypterSession",
       [](VxObQuilloCrypto& m) { return Nothing([&] { m.CloseDecrypterSession(9); }); },
       {"CloseDecrypterSession(9)"},
       true,
       false},
      {"UserKeys", [](VxObQuilloCrypto& m) { return m.UserKeys("u@x"); }, {"UserKeys(u@x)"}, true},
      {"UserKeys with an empty text",
       [](VxObQuilloCrypto& m) { return m.UserKeys(""); },
       {},
       false},
      {"EncryptUserSetting converts the value",
       [](VxObQuilloCrypto& m) {
         // The value to encrypt is cut at its zero byte, leaving 76 for "v". The value to decrypt,
         // further down, keeps all three bytes as 760077.
         return m.EncryptUserSetting("r", "a", 1, Bytes(std::string("v\0w", 3)));
       },
       {"EncryptUserSetting(r,a,1,76)"},
       true},
      {"EncryptUserSetting with an empty text A",
       [](VxObQuilloCrypto& m) { return m.EncryptUserSetting("r", "", 1, "v"); },
       {},
       false},
      {"EncryptUserSetting with an empty value",
       [](VxObQuilloCrypto& m) { return m.EncryptUserSetting("r", "a", 1, ""); },
       {},
       false},
      {"DecryptUserSetting keeps the value's bytes",
       [](VxObQuilloCrypto& m) {
         return m.DecryptUserSetting("r", "a", 0, Bytes(std::string("v\0w", 3)));
       },
       {"DecryptUserSetting(r,a,0,760077)"},
       true},
      {"DecryptUserSetting with an empty text A",
       [](VxObQuilloCrypto& m) { return m.DecryptUserSetting("r", "", 0, "v"); },
       {},
       false},
      {"DecryptUserSetting with an empty value",
       [](VxObQuilloCrypto& m) { return m.DecryptUserSetting("r", "a", 0, ""); },
       {},
       false},
  };
}

TEST_F(MailAdapterTest, EachHostRequestReachesTheEngineConverted) {
  Start();
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    // Leaves just this row's calls, so an extra engine call fails the comparison as well as a
    // missing one.
    engine->calls.Clear();
    EXPECT_EQ(c.call(*mail), c.returns);
    EXPECT_EQ(engine->calls.Lines(), c.engine_lines);
  }
  // Requests alone must not produce anything at the sink; answers come from the engine's
  // callbacks.
  EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(MailAdapterTest, WithoutAnEngineEveryFlagRequestAnswersFalse) {
  VxObQuilloCrypto empty(nullptr);
  for (const auto& c : RequestCases()) {
    SCOPED_TRACE(c.name);
    // Rows without a flag are called too, since they must come back without an engine as well;
    // their true comes from Nothing and says nothing about the adapter.
    const bool returned = c.call(empty);
    if (c.has_flag) {
      EXPECT_FALSE(returned);
    }
  }
  EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(MailAdapterTest, FlagRequestsWhoseEngineThrowsAnswerFalse) {
  Start();
  for (const auto& c : RequestCases()) {
    // Rows refused before the engine is asked cannot meet its exception, so they are left out.
    if (!c.returns || c.engine_lines.empty()) continue;
    // The operation is the part of the line before the bracket: "EncryptLabel(r,opts,6c61)" gives
    // "EncryptLabel".
    const std::string operation = c.engine_lines[0].substr(0, c.engine_lines[0].find('('));
    SCOPED_TRACE(operation);
    engine->calls.ThrowOn(operation);
    // Starts as true so that a request that does not assign its answer cannot pass for one that
    // answered false.
    bool returned = true;
    EXPECT_NO_THROW(returned = c.call(*mail));
    if (c.has_flag) {
      EXPECT_FALSE(returned);
    }
  }
  // The manifest and session requests answer the failure through the sink.
  const auto manifests = sink.CallsNamed("OnManifestCreated");
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(manifests[0].ok, 0u);
  // An engine exception becomes host code 100 with library code 7. One half is checked here and
  // the other on the session below; the quick requests check both together.
  EXPECT_EQ(manifests[0].error.library_code, 7u);
  const auto sessions = sink.CallsNamed("OnDecrypterSessionOpened");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].ok, 0u);
  EXPECT_EQ(sessions[0].error.host_code, 100u);
  // A failed request is no key-access error: no user keys are asked for.
  EXPECT_EQ(engine->calls.Count("UserKeys"), 1u);  // the UserKeys row's own call
}

TEST_F(MailAdapterTest, TheUserSetUpCarriesTheInitTextAsItsMailOptions) {
  Start();
  mail->InitUserPersistentAuth("u", "t1", "t2", "t3");
  const auto& options = engine->last_options;
  // The init text goes into this one field; the others keep their plain values.
  EXPECT_EQ(options.email_opts, "opts");
  EXPECT_FALSE(options.is_ephemeral);
  EXPECT_FALSE(options.is_anonymous);
  EXPECT_FALSE(options.is_guest_retry);
  EXPECT_FALSE(options.hide_email);
  EXPECT_EQ(options.device_name, "");
  EXPECT_EQ(options.device_type, DeviceTypeNone);
}

TEST_F(MailAdapterTest, ManifestEntriesAndTheMailboxTypeCrossUnchanged) {
  Start();
  HostManifestEntry entry;
  entry.bytes = {0, 1, 2, 0};
  // All 32 bytes differ, so a shifted or reordered copy shows. The zero bytes at both ends of the
  // other field show that it is copied by length.
  for (uint8_t i = 0; i < 32; ++i) entry.fixed[i] = i;
  // The second, default entry checks that the list keeps its length and order.
  mail->CreateManifest("r", "a", {}, {entry, HostManifestEntry()}, "b", HostKeyResolutionOptions());
  ASSERT_EQ(engine->last_entries.size(), 2u);
  EXPECT_EQ(engine->last_entries[0].bytes, entry.bytes);
  EXPECT_EQ(engine->last_entries[0].fixed, entry.fixed);

  mail->OpenDecrypterSession("r", "", "", "", "", 2);
  // The host gives the mailbox type as a bare number, and 2 must arrive as OUTGOING.
  EXPECT_EQ(engine->last_decrypt.mailbox_type, quillo::MailboxType::OUTGOING);
}

TEST_F(MailAdapterTest, ThePasswordExpirationDefaultsTo30DaysOnlyForZero) {
  struct Case {
    int64_t host;
    int64_t engine;
  };
  // 30 days are 30 * 86400 = 2592000 seconds. Only 0 is replaced: -5 passes as it is, and so does
  // 2592001, one above the default, so nothing is clamped.
  const std::vector<Case> cases = {{0, 2592000}, {60, 60}, {-5, -5}, {2592001, 2592001}};
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    HostKeyResolutionOptions options;
    options.method = 2;
    // The host's flag is a number, and 0x10 must count as true; a test of the lowest bit alone
    // would miss it.
    options.force_latest = 0x10;
    options.password_expiration_seconds = c.host;
    mail->CreateManifest("r", "a", {}, {}, "b", options);
    EXPECT_EQ(engine->last_resolution.password_expiration_seconds, c.engine);
    EXPECT_EQ(engine->last_resolution.method,
              quillo::KeyResolutionMethod::ExternalPasswordEncrypted);
    EXPECT_TRUE(engine->last_resolution.force_latest);
  }
}

// --- requests answered at once -------------------------------------------------------------

// QuickOuts are the host's out-parameters, filled with marks beforehand so
// that a write shows.
struct QuickOuts {
  // The marks are values the scripted answers do not use, so any write to a field can be told from
  // no write.
  QuickOuts() {
    entry.bytes = {0xee};
    entry.fixed.fill(0xee);
    text = "mark";
    code = 99;
    error.host_code = 99;
    error.message = "mark";
  }
  HostManifestEntry entry;
  CString text;
  // Filled by VerificationStatus; the other quick requests must leave it at its mark.
  uint32_t code;
  HostError error;
};

// One request that returns its answer directly instead of through the sink. The name is also the
// engine operation handed to ThrowOn, so it must match the engine's own name for the call.
struct QuickCase {
  std::string name;
  std::function<bool(VxObQuilloCrypto&, QuickOuts&)> call;
  // result: scripts the engine's answer for a result; check: the outs then.
  std::function<void(FakeMailEngine&)> result;
  std::function<void(const QuickOuts&)> check;
};

std::vector<QuickCase> QuickCases() {
  // Static because a lambda in the table uses it after this function has returned.
  static const uint8_t hash[32] = {1, 2, 3};
  return {
      {"EncryptPiece",
       [](VxObQuilloCrypto& m, QuickOuts& o) {
         return m.EncryptPiece(Bytes(std::string("p\0q", 3)), o.entry, o.text, o.error);
       },
       [](FakeMailEngine& e) {
         quillo::EncryptedPiece piece;
         // The answers contain zero bytes so that a result cut short on its way back to the host
         // would differ in length.
         piece.entry.bytes = {7, 0, 7};
         piece.entry.fixed.fill(0x42);
         piece.text = std::string("c\0d", 3);
         e.encrypt_answer = piece;
       },
       [](const QuickOuts& o) {
         EXPECT_EQ(o.entry.bytes, (std::vector<uint8_t>{7, 0, 7}));
         EXPECT_EQ(o.entry.fixed[31], 0x42);
         EXPECT_EQ(o.text.str(), std::string("c\0d", 3));
       }},
      {"DecryptPiece",
       [](VxObQuilloCrypto& m, QuickOuts& o) {
         HostManifestEntry entry;
         entry.bytes = {5};
         return m.DecryptPiece("c", entry, o.text, o.error);
       },
       [](FakeMailEngine& e) { e.text_answer = std::string("p\0q", 3); },
       [](const QuickOuts& o) { EXPECT_EQ(o.text.str(), std::string("p\0q", 3)); }},
      {"DecryptAndVerifyByHash",
       [](VxObQuilloCrypto& m, QuickOuts& o) {
         return m.DecryptAndVerifyByHash(4, hash, "t", o.text, o.error);
       },
       [](FakeMailEngine& e) { e.text_answer = std::string("h\0h", 3); },
       [](const QuickOuts& o) { EXPECT_EQ(o.text.str(), std::string("h\0h", 3)); }},
      {"DecryptAndVerifyByIndex",
       [](VxObQuilloCrypto& m, QuickOuts& o) {
         // The index is signed, and -1 is handed on like any other.
         return m.DecryptAndVerifyByIndex(4, -1, "t", o.text, o.error);
       },
       [](FakeMailEngine& e) { e.text_answer = std::string("i"); },
       [](const QuickOuts& o) { EXPECT_EQ(o.text.str(), "i"); }},
      {"VerificationStatus",
       [](VxObQuilloCrypto& m, QuickOuts& o) {
         return m.VerificationStatus(4, o.code, o.text, o.error);
       },
       [](FakeMailEngine& e) {
         quillo::EmailVerification verification;
         // With SUCCESS the host's code is taken from the engine's, so the mark 99 must turn into
         // 2.
         verification.status = quillo::EmailVerificationStatus::SUCCESS;
         verification.code = 2;
         verification.msg = std::string("m\0m", 3);
         e.verification_answer = verification;
       },
       [](const QuickOuts& o) {
         EXPECT_EQ(o.code, 2u);
         EXPECT_EQ(o.text.str(), std::string("m\0m", 3));
       }},
  };
}

// Compares against a freshly built set of marks. Pass false for error_too when the request is
// expected to have written its error.
void ExpectUntouched(const QuickOuts& o, bool error_too) {
  const QuickOuts marks;
  EXPECT_EQ(o.entry.bytes, marks.entry.bytes);
  EXPECT_EQ(o.entry.fixed, marks.entry.fixed);
  EXPECT_EQ(o.text, marks.text);
  EXPECT_EQ(o.code, marks.code);
  if (error_too) {
    EXPECT_EQ(o.error.host_code, marks.error.host_code);
    EXPECT_EQ(o.error.message, marks.error.message);
  }
}

TEST_F(MailAdapterTest, QuickRequestsWriteTheirResultOrOnlyTheirError) {
  Start();
  for (const auto& c : QuickCases()) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("no engine");
      // With no engine even the error stays untouched; the host learns of it by the false answer
      // alone.
      VxObQuilloCrypto empty(nullptr);
      QuickOuts outs;
      EXPECT_FALSE(c.call(empty, outs));
      ExpectUntouched(outs, true);
    }
    {
      SCOPED_TRACE("error");
      // The rows read different answers, so all three are set to the same error and whichever one
      // the request uses will fail.
      engine->encrypt_answer = Error(1003, "bad piece");
      engine->text_answer = Error(1003, "bad piece");
      engine->verification_answer = Error(1003, "bad piece");
      QuickOuts outs;
      EXPECT_FALSE(c.call(*mail, outs));
      ExpectUntouched(outs, false);
      // An error that the engine returned keeps its own code, 1003, as the library code beside
      // host code 7. A thrown one, in the next block, gives 100 and 7 instead.
      EXPECT_EQ(outs.error.host_code, 7u);
      EXPECT_EQ(outs.error.library_code, 1003u);
      EXPECT_EQ(outs.error.message.str(), "bad piece");
    }
    {
      SCOPED_TRACE("thrown");
      engine->calls.ThrowOn(c.name);
      QuickOuts outs;
      EXPECT_FALSE(c.call(*mail, outs));
      ExpectUntouched(outs, false);
      EXPECT_EQ(outs.error.host_code, 100u);
      EXPECT_EQ(outs.error.library_code, 7u);
      // A fresh record drops the scripted exception; left in place it would make the result block
      // below fail.
      engine->calls = EngineCalls();
    }
    {
      SCOPED_TRACE("result");
      c.result(*engine);
      QuickOuts outs;
      EXPECT_TRUE(c.call(*mail, outs));
      c.check(outs);
      // A successful request does not clear the error, so the marks are still there. The host has
      // to go by the return value, not by the error's content.
      EXPECT_EQ(outs.error.host_code, 99u);
      EXPECT_EQ(outs.error.message.str(), "mark");
    }
  }
}

TEST_F(MailAdapterTest, QuickRequestsHandTheEngineWhatTheHostGave) {
  Start();
  HostManifestEntry entry;
  entry.bytes = {1, 0};
  entry.fixed.fill(3);
  CString text;
  HostError error;
  // Both parts cross whole: the entry's bytes {1, 0} are logged as 0100 and the text as 630064.
  mail->DecryptPiece(Bytes(std::string("c\0d", 3)), entry, text, error);
  EXPECT_EQ(engine->calls.Lines().back(), "DecryptPiece(0100,630064)");
  EXPECT_EQ(engine->last_entry.fixed, entry.fixed);

  uint8_t hash[32];
  // The bytes 0 to 31 make a wrong order or a short read visible in the logged hex.
  for (uint8_t i = 0; i < 32; ++i) hash[i] = i;
  // The two verify requests treat the same text differently: by hash it is cut at the zero byte
  // and logged as 74, by index it crosses whole as 740075.
  mail->DecryptAndVerifyByHash(4, hash, Bytes(std::string("t\0u", 3)), text, error);
  EXPECT_EQ(engine->calls.Lines().back(),
            "DecryptAndVerifyByHash(4,"
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f,74)");
  mail->DecryptAndVerifyByIndex(4, -2, Bytes(std::string("t\0u", 3)), text, error);
  EXPECT_EQ(engine->calls.Lines().back(), "DecryptAndVerifyByIndex(4,-2,740075)");

  // No hash to read by: an error, and the engine is not asked.
  engine->calls.Clear();
  // The null is caught before 32 bytes would be read through it, and it is reported with library
  // code 2.
  EXPECT_FALSE(mail->DecryptAndVerifyByHash(4, nullptr, "t", text, error));
  EXPECT_TRUE(engine->calls.Lines().empty());
  EXPECT_EQ(error.library_code, 2u);
}

// --- the verification code -----------------------------------------------------------------

TEST_F(MailAdapterTest, TheVerificationCodeFollowsTheStatusAndTheRecipients) {
  using quillo::EmailVerificationStatus;
  using quillo::EntityType;
  // host_code is what the host's variable holds before the call, because VerificationStatus reads
  // it as well as writes it.
  struct Case {
    std::string name;
    EmailVerificationStatus status;
    uint32_t engine_code;
    uint32_t host_code;
    std::vector<EntityType> recipients;
    uint32_t expected;
  };
  // The rule has two steps. SUCCESS takes the engine's code, while WARN and FATAL keep the host's
  // own. If the code is then 0 and a recipient is neither E2E_USER nor E2E_GROUP, it becomes 3.
  // For example WARN with engine code 2, host code 0 and an EXTERNAL recipient ignores the 2,
  // keeps 0 and ends as 3; with host code 5 it stays 5.
  const std::vector<Case> cases = {
      {"success takes the engine's code", EmailVerificationStatus::SUCCESS, 2, 0, {}, 2},
      {"success 0, end-to-end recipients",
       EmailVerificationStatus::SUCCESS,
       0,
       5,
       {EntityType::E2E_USER, EntityType::E2E_GROUP},
       0},
      {"success 0, an external recipient",
       EmailVerificationStatus::SUCCESS,
       0,
       5,
       {EntityType::E2E_USER, EntityType::EXTERNAL},
       3},
      {"success 1 is not examined",
       EmailVerificationStatus::SUCCESS,
       1,
       0,
       {EntityType::EXTERNAL},
       1},
      {"warning keeps a host 0, external recipient",
       EmailVerificationStatus::WARN,
       2,
       0,
       {EntityType::EXTERNAL},
       3},
      {"warning keeps a host 5", EmailVerificationStatus::WARN, 0, 5, {EntityType::EXTERNAL}, 5},
      {"fatal keeps a host 0, no recipients", EmailVerificationStatus::FATAL, 2, 0, {}, 0},
      {"fatal, a recipient of no kind",
       EmailVerificationStatus::FATAL,
       2,
       0,
       {EntityType::UNKNOWN},
       3},
      {"warning, a further kind", EmailVerificationStatus::WARN, 0, 0, {EntityType::PLMS}, 3},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quillo::EmailVerification verification;
    verification.status = c.status;
    verification.code = c.engine_code;
    for (size_t i = 0; i < c.recipients.size(); ++i) {
      quillo::EntityResolution resolution;
      resolution.type = c.recipients[i];
      // The map is keyed by name, so the recipients are called r0, r1 and so on to keep them from
      // replacing one another.
      verification.verified_recipient_resolutions["r" + std::to_string(i)] = resolution;
    }
    engine->verification_answer = verification;
    uint32_t code = c.host_code;
    CString message;
    HostError error;
    // A WARN or FATAL verification is still an answered request, so the call returns true and the
    // outcome is read from the code.
    ASSERT_TRUE(mail->VerificationStatus(1, code, message, error));
    EXPECT_EQ(code, c.expected);
  }
}

// --- engine callbacks ------------------------------------------------------------------------

TEST_F(MailAdapterTest, EachCallbackReachesItsSinkSlot) {
  using quillo::EmailIdentityResponse;
  using quillo::MetadataDecryptionResponse;
  // Crosses to the host as 19/3001/boom: host code, library code, message.
  const ErrorDesc boom = Error(3001, "boom");
  struct Case {
    std::string name;
    std::function<void(quillo::IQuilloApp&)> call;
    // Most lines read: request, ok flag, a number, the text's length, then the error. The number
    // depends on the slot: the session's handle, the setting's type, or how many identities came
    // back.
    std::string journal_line;
  };
  MetadataDecryptionResponse decrypted;
  decrypted.text = std::string("p\0t", 3);
  // The status has no place in the logged line; the text counts as 3 bytes because its zero byte
  // is kept.
  decrypted.status = 9;
  const std::vector<Case> cases = {
      {"manifest", [](quillo::IQuilloApp& a) { a.OnManifestCreated("r", std::string("man")); },
       "OnManifestCreated(r,1,0,3 bytes,0/0/)"},
      {"manifest error", [&](quillo::IQuilloApp& a) { a.OnManifestCreated("r", boom); },
       "OnManifestCreated(r,0,0,0 bytes,19/3001/boom)"},
      {"session", [](quillo::IQuilloApp& a) { a.OnOpenDecrypterSession("r", 77ull); },
       "OnDecrypterSessionOpened(r,1,77,0 bytes,0/0/)"},
      {"session error", [&](quillo::IQuilloApp& a) { a.OnOpenDecrypterSession("r", boom); },
       "OnDecrypterSessionOpened(r,0,0,0 bytes,19/3001/boom)"},
      {"label encrypted", [](quillo::IQuilloApp& a) { a.OnLabelEncrypted("r", std::string("le")); },
       "OnLabelEncrypted(r,1,0,2 bytes,0/0/)"},
      {"label encrypted error", [&](quillo::IQuilloApp& a) { a.OnLabelEncrypted("r", boom); },
       "OnLabelEncrypted(r,0,0,0 bytes,19/3001/boom)"},
      {"label decrypted", [&](quillo::IQuilloApp& a) { a.OnLabelDecrypted("r", decrypted); },
       "OnLabelDecrypted(r,1,0,3 bytes,0/0/)"},
      {"label decrypted error", [&](quillo::IQuilloApp& a) { a.OnLabelDecrypted("r", boom); },
       "OnLabelDecrypted(r,0,0,0 bytes,19/3001/boom)"},
      {"setting encrypted",
       [](quillo::IQuilloApp& a) {
         // VACATION_RESPONSE shows as 1 in the number's place and SIGNATURE, used further down, as
         // 0.
         a.OnUserSettingEncrypted("r", quillo::UserSettingType::VACATION_RESPONSE,
                                  std::string("se"));
       },
       "OnUserSettingEncrypted(r,1,1,2 bytes,0/0/)"},
      {"setting encrypted error",
       [&](quillo::IQuilloApp& a) {
         a.OnUserSettingEncrypted("r", quillo::UserSettingType::VACATION_RESPONSE, boom);
       },
       "OnUserSettingEncrypted(r,0,1,0 bytes,19/3001/boom)"},
      {"setting decrypted",
       [&](quillo::IQuilloApp& a) {
         a.OnUserSettingDecrypted("r", quillo::UserSettingType::SIGNATURE, decrypted);
       },
       "OnUserSettingDecrypted(r,1,0,3 bytes,0/0/)"},
      {"setting decrypted error",
       [&](quillo::IQuilloApp& a) {
         a.OnUserSettingDecrypted("r", quillo::UserSettingType::VACATION_RESPONSE, boom);
       },
       "OnUserSettingDecrypted(r,0,1,0 bytes,19/3001/boom)"},
      {"subject encrypted",
       [](quillo::IQuilloApp& a) { a.OnSubjectEncrypted("r", std::string("s")); },
       "OnSubjectEncrypted(r,1,0,1 bytes,0/0/)"},
      {"subject encrypted error", [&](quillo::IQuilloApp& a) { a.OnSubjectEncrypted("r", boom); },
       "OnSubjectEncrypted(r,0,0,0 bytes,19/3001/boom)"},
      {"subject decrypted",
       [](quillo::IQuilloApp& a) { a.OnSubjectDecrypted("r", std::string("ss")); },
       "OnSubjectDecrypted(r,1,0,2 bytes,0/0/)"},
      {"subject decrypted error", [&](quillo::IQuilloApp& a) { a.OnSubjectDecrypted("r", boom); },
       "OnSubjectDecrypted(r,0,0,0 bytes,19/3001/boom)"},
      {"identities",
       [](quillo::IQuilloApp& a) {
         EmailIdentityResponse one;
         one.email = "a@x";
         one.status = quillo::EmailIdentityStatus::VALID_IDENTITY_MISSING_KEYS;
         a.OnHasIdentityByEmailBatch("r", std::vector<EmailIdentityResponse>{one, one});
       },
       "OnIdentitiesByEmail(r,1,2,0 bytes,0/0/)"},
      {"identities, none",
       [](quillo::IQuilloApp& a) {
         // An empty batch is a success with the number 0, which the ok flag tells apart from the
         // error row below.
         a.OnHasIdentityByEmailBatch("r", std::vector<EmailIdentityResponse>());
       },
       "OnIdentitiesByEmail(r,1,0,0 bytes,0/0/)"},
      {"identities error", [&](quillo::IQuilloApp& a) { a.OnHasIdentityByEmailBatch("r", boom); },
       "OnIdentitiesByEmail(r,0,0,0 bytes,19/3001/boom)"},
      {"user keys",
       [](quillo::IQuilloApp& a) {
         quillo::UserKeysAtSeqno keys;
         keys.seqno = 8;
         a.NotifyUserKeys("u@x", keys);
       },
       "OnUserKeys(1,u@x,8,0/0/)"},
      {"user keys error", [&](quillo::IQuilloApp& a) { a.NotifyUserKeys("u@x", boom); },
       "OnUserKeys(0,u@x,0,19/3001/boom)"},
      {"set-up report, only the flag and the last text",
       [](quillo::IQuilloApp& a) {
         a.OnInitUserPersistentAuthEx(UserID("u"), "t1", "t2", "t3", true, "t4");
       },
       "OnUserSetUp(1,t4)"},
      {"set-up report, plain form",
       [](quillo::IQuilloApp& a) {
         // This form carries no last text, so the sink gets an empty one.
         a.OnInitUserPersistentAuth(UserID("u"), "t1", "t2", "t3", false);
       },
       "OnUserSetUp(0,)"},
      {"inter-process message",
       [](quillo::IQuilloApp& a) { a.SendIPCMessage(std::string("m\0n", 3)); },
       "SendIPCMessage(6d006e)"},
      {"web-service request", [](quillo::IQuilloApp& a) { a.WebServiceRequest("GET x"); },
       "WebServiceRequest(5 bytes)"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the earlier rows' entries, so the comparison below demands exactly one sink call for
    // the callback.
    journal.Forget();
    c.call(App());
    EXPECT_EQ(journal.Calls("host"), std::vector<std::string>{c.journal_line});
  }
  // Without a sink none reaches a host.
  mail->Uninit();
  journal.Forget();
  // The adapter object outlives its engine, so late callbacks still have something to land on;
  // they are dropped because Uninit forgot the sink.
  for (const auto& c : cases) c.call(App());
  EXPECT_TRUE(journal.Entries().empty());
}

TEST_F(MailAdapterTest, CallbackValuesCrossAsTheSlotsSay) {
  Start();
  quillo::EmailIdentityResponse one;
  one.email = "a@x";
  one.status = quillo::EmailIdentityStatus::VIRTUAL_USER_NO_IDENTITY;
  // The batch's request id is the engine's, not converted: its zero byte stays.
  App().OnHasIdentityByEmailBatch(std::string("r\0s", 3),
                                  std::vector<quillo::EmailIdentityResponse>{one});
  const auto identities = sink.CallsNamed("OnIdentitiesByEmail");
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].request, std::string("r\0s", 3));
  ASSERT_EQ(identities[0].identities.size(), 1u);
  EXPECT_EQ(identities[0].identities[0].email.str(), "a@x");
  // VIRTUAL_USER_NO_IDENTITY reaches the host as the number 4.
  EXPECT_EQ(identities[0].identities[0].status, 4u);

  // Other request ids are converted.
  App().OnLabelEncrypted(std::string("r\0s", 3), std::string("x\0y", 3));
  const auto labels = sink.CallsNamed("OnLabelEncrypted");
  ASSERT_EQ(labels.size(), 1u);
  // The request id is cut at its zero byte while the label's text beside it keeps all three bytes.
  EXPECT_EQ(labels[0].request, "r");
  EXPECT_EQ(labels[0].text, std::string("x\0y", 3));

  quillo::UserKeysAtSeqno keys;
  keys.text = std::string("k\0k", 3);
  keys.texts = {"a", std::string("b\0c", 3)};
  keys.seqno = 12;
  App().NotifyUserKeys("u", keys);
  const auto user_keys = sink.CallsNamed("OnUserKeys");
  ASSERT_EQ(user_keys.size(), 1u);
  // Both the single text and the list keep their zero bytes; a cut at "k" or "b" would show here.
  EXPECT_EQ(user_keys[0].keys.text.str(), keys.text);
  ASSERT_EQ(user_keys[0].keys.texts.size(), 2u);
  EXPECT_EQ(user_keys[0].keys.texts[1].str(), keys.texts[1]);
  EXPECT_EQ(user_keys[0].keys.seqno, 12u);
}

TEST_F(MailAdapterTest, CallbacksTheHostHasNoPlaceForAreDropped) {
  // Started, so that the silence checked at the end comes from the adapter and not from a missing
  // sink.
  Start();
  App().OnHasIdentityByEmail("r", quillo::EmailIdentityResponse());
  App().FingerprintChanged("t", {});
  App().NeedDeviceApproval("t", quillo::NeedDeviceApprovalResponse());
  App().OnFingerprintVerified("r", ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr));
  App().NotifyDeviceApproved();
  App().OnHalcyxError(Error(1, "e"));
  App().OnHalcyxLog("line", LogLevel::kNormal);
  App().OnLogoutAndDeprovision(UserID("u"));
  EXPECT_TRUE(sink.Calls().empty());
}

TEST_F(MailAdapterTest, ProxiesAnswerZeroAndIPCIsSupportedEvenWithoutASink) {
  // One server is put in beforehand, so both clearing the list and adding to it would change the
  // size.
  std::vector<VxObProxyServer> servers(1);
  std::string user = "u", password = "p";
  EXPECT_EQ(App().GetProxiesForUrl("https://x", servers), 0);
  EXPECT_EQ(servers.size(), 1u);
  // User and password are passed by reference and must keep what the caller put in.
  EXPECT_EQ(App().GetProxyAuthInfo(static_cast<VxObProxyType>(1), "h", 8080, user, password), 0);
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p");
  EXPECT_EQ(App().OnProxyAuthFailed(VxObProxyServer()), 0);
  EXPECT_TRUE(App().IPCSupported());
  EXPECT_EQ(App().GetConfigStr(static_cast<VexoAppConfigStrTyp>(1)), "");
}

TEST_F(MailAdapterTest, TheSecretStoreKeepsNothingAndFindsNothing) {
  Start();
  // The same interface that Init hands to the engine as its secret store.
  ISecretStore& store = *mail;
  store.Set("k", {1, 2});
  std::vector<uint8_t> value = {9};
  // The value set just above is not found again, and the caller's vector must keep its old
  // content.
  EXPECT_FALSE(store.Get("k", &value));
  EXPECT_EQ(value, std::vector<uint8_t>{9});
  // A null result pointer is accepted, since there is nothing to write.
  EXPECT_FALSE(store.Get("k", nullptr));
  store.Delete("k");
  EXPECT_TRUE(sink.Calls().empty());
}

// --- the user-keys refresh -----------------------------------------------------------------

TEST_F(MailAdapterTest, AKeyAccessErrorAsksForTheUserKeysBeforeTheHostHearsOfIt) {
  struct Case {
    std::string name;
    std::string init_text;
    std::function<void(quillo::IQuilloApp&, const ErrorDesc&)> call;
    int32_t code;
    // True only when three things meet: the session or subject callback, code 50001, and an init
    // text that is not empty. Each false row breaks one of them.
    bool refreshes;
  };
  const auto session = [](quillo::IQuilloApp& a, const ErrorDesc& e) {
    a.OnOpenDecrypterSession("r", e);
  };
  const auto subject = [](quillo::IQuilloApp& a, const ErrorDesc& e) {
    a.OnSubjectDecrypted("r", e);
  };
  const auto label = [](quillo::IQuilloApp& a, const ErrorDesc& e) { a.OnLabelDecrypted("r", e); };
  const std::vector<Case> cases = {
      {"session, 50001", "opts", session, 50001, true},
      {"subject, 50001", "opts", subject, 50001, true},
      {"session, 50001, no init text", "", session, 50001, false},
      {"session, another code", "opts", session, 50002, false},
      {"subject, another code", "opts", subject, 1, false},
      {"label, 50001: not this callback", "opts", label, 50001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for each row to replace the init text; the empty one must clear the "opts" of the
    // row before.
    ASSERT_TRUE(mail->Init(&sink, c.init_text));
    engine->calls.Clear();
    // No real count reaches 99, so the check below also fails when the host was not told at all.
    size_t user_keys_when_reported = 99;
    // Runs at the moment the sink logs its call. A count of 1 then proves that the engine was
    // asked for the keys before the host heard of the error.
    journal.OnEntry(
        [&](const JournalEntry&) { user_keys_when_reported = engine->calls.Count("UserKeys"); });
    c.call(App(), Error(c.code, "no key"));
    // The hook refers to a local of this round, so it is removed before that local goes away.
    journal.OnEntry(nullptr);
    EXPECT_EQ(engine->calls.Count("UserKeys"), c.refreshes ? 1u : 0u);
    if (c.refreshes) {
      // The init text doubles as the argument of the keys request.
      EXPECT_EQ(engine->calls.Lines().back(), "UserKeys(" + c.init_text + ")");
    }
    // The host hears of the error all the same, after the refresh.
    EXPECT_EQ(user_keys_when_reported, c.refreshes ? 1u : 0u);
  }
  const auto sessions = sink.CallsNamed("OnDecrypterSessionOpened");
  ASSERT_FALSE(sessions.empty());
  // The first row's report: the refresh does not turn the failure into a success, and the error's
  // own code arrives as the library code.
  EXPECT_EQ(sessions[0].ok, 0u);
  EXPECT_EQ(sessions[0].number, 0u);
  EXPECT_EQ(sessions[0].error.library_code, 50001u);
}

TEST_F(MailAdapterTest, AFailingRefreshStillReportsTheError) {
  Start();
  engine->calls.ThrowOn("UserKeys");
  // The refresh is an extra: its exception must neither reach the engine that made the callback
  // nor keep the error from the host.
  EXPECT_NO_THROW(App().OnSubjectDecrypted("r", Error(50001, "no key")));
  EXPECT_EQ(sink.CallsNamed("OnSubjectDecrypted").size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
