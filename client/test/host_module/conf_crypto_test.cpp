/*
 * Exercises the adapter between a host application and the halcyx engine, in both directions. Host
 * calls go through the adapter that VxObCrypto hands out into a recording engine, whose
 * EngineRecord is compared line by line. Library callbacks are made directly on a VxObConfCrypto
 * and end in a TestStoreProvider, which keeps errors and log lines and writes calls to a
 * CallJournal. An engine factory hook has to be in place before GetConfCrypto, because that call
 * makes and initialises the engine; the store provider is attached afterwards. Further tests cover
 * start, failed start, release, a missing provider and a call from a worker thread.
 */
#include "host_module/conf_crypto.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/halcyx.h"
#include "foundation/errors.h"
#include "host_module/exports.h"
#include "support/core/call_journal.h"
#include "support/core/fake_stores.h"
#include "support/engine/engine_access.h"
#include "support/host_module/host_objects.h"
#include "support/host_module/recording_engine.h"
#include "support/host_module/values.h"

namespace VxObCryptoNS {
namespace {

using halcyx::ErrorDesc;
using halcyx::IHalcyx;
using halcyx::InternalError;
using halcyx::LogLevel;
using halcyx::VxObProxyServer;
using halcyx::test::CallJournal;
using halcyx::test::EngineRecord;
using halcyx::test::EngineScript;
using halcyx::test::Error;
using halcyx::test::InstallRecordingEngines;
using halcyx::test::MainThread;
using halcyx::test::RecordingEngine;
using halcyx::test::RecordingEngines;
using halcyx::test::ScopedEngineFactory;
using halcyx::test::TestStoreProvider;

// The cast is unchecked, so it holds only for pointers that really are VxObConfCrypto objects, as
// those from GetConfCrypto are here. A null pointer stays null, which is why callers assert on the
// pointer before they go through the result.
VxObConfCrypto* AdapterOf(IVxObConfCrypto* conf) { return static_cast<VxObConfCrypto*>(conf); }

// --- Life of the adapter and its engine ----------------------------------------------------

// CountingRealEngines makes real engines and counts what it made and ended.
test_hooks::MeetingEngineFactory CountingRealEngines(int* made, int* ended) {
  // Both lambdas keep the raw counter pointers, so the counters must outlive every engine made
  // through this factory, including one that is ended only when its VxObCrypto goes away.
  test_hooks::MeetingEngineFactory factory;
  factory.create = [made]() {
    ++*made;
    return halcyx::CreateHalcyx();
  };
  factory.destroy = [ended](IHalcyx* engine) {
    ++*ended;
    halcyx::DestroyHalcyx(engine);
  };
  return factory;
}

TEST(ConfCryptoLifeTest, TheRealEngineIsMadeOnceAndMadeAnewAfterARelease) {
  int made = 0, ended = 0;
  ScopedEngineFactory hook(CountingRealEngines(&made, &ended));
  // Declared after the counters and the hook, so it is destroyed before them; the second engine
  // made below is still alive at the end of the test, and ending it writes to the counter.
  VxObCrypto crypto;
  IVxObConfCrypto* first = crypto.GetConfCrypto();
  ASSERT_NE(first, nullptr);
  // The same pointer and a count still at 1 show that a second request hands back the existing
  // adapter and does not start another engine.
  EXPECT_EQ(crypto.GetConfCrypto(), first);
  EXPECT_EQ(made, 1);
  EXPECT_NE(dynamic_cast<halcyx::Halcyx*>(AdapterOf(first)->Library()), nullptr);
  EXPECT_TRUE(AdapterOf(first)->Available());

  crypto.ReleaseConfCrypto();
  EXPECT_EQ(ended, 1);
  crypto.ReleaseConfCrypto();  // nothing left to release
  EXPECT_EQ(ended, 1);

  ASSERT_NE(crypto.GetConfCrypto(), nullptr);
  EXPECT_EQ(made, 2);
  // The count stays at 1 because only the first engine has been released; making the second one
  // must not end anything.
  EXPECT_EQ(ended, 1);
}

TEST(ConfCryptoLifeTest, WithoutTheSeamTheModuleMakesTheRealEngineAndTheEndOfTheModuleEndsIt) {
  auto crypto = std::make_unique<VxObCrypto>();
  IVxObConfCrypto* conf = crypto->GetConfCrypto();
  ASSERT_NE(conf, nullptr);
  // The pointer is owned by the adapter inside the module, so it must not be used after the reset
  // at the end of the test.
  auto* engine = dynamic_cast<halcyx::Halcyx*>(AdapterOf(conf)->Library());
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engine->IsInited());
  // Init asked for the configuration before any provider was set: empty.
  EXPECT_EQ(halcyx::HalcyxTestAccess::ConfigStr(*engine), "");
  crypto.reset();
}

TEST(ConfCryptoLifeTest, ConfigurationAskedDuringStartIsEmptyAndALaterProviderIsNotAsked) {
  MainThread main;
  CallJournal journal(&main);
  TestStoreProvider provider(&journal, "host");
  TestStoreProvider::Script script;
  script.config = "https://keys.example";
  provider.SetScript(script);
  VxObCrypto crypto;
  IVxObConfCrypto* conf = crypto.GetConfCrypto();
  ASSERT_NE(conf, nullptr);
  // By now GetConfCrypto has already run the engine's Init, so the provider comes too late to be
  // asked. The scripted address would show up in the engine's configuration string if setting the
  // provider or a heartbeat fetched it again.
  conf->SetStoreProvider(&provider);
  conf->Heartbeat();
  EXPECT_TRUE(provider.ConfigTypes().empty());
  auto* engine = dynamic_cast<halcyx::Halcyx*>(AdapterOf(conf)->Library());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(halcyx::HalcyxTestAccess::ConfigStr(*engine), "");
}

TEST(ConfCryptoLifeTest, AnEngineThatDoesNotInitialiseLeavesNoAdapterAndIsShutDownAndDestroyed) {
  auto record = std::make_shared<EngineRecord>();
  EngineScript script;
  // Makes IsInited stay false after Init, which is what the module goes by when it decides whether
  // to keep the adapter.
  script.inits = false;
  ScopedEngineFactory hook(RecordingEngines(script, record));
  VxObCrypto crypto;
  EXPECT_EQ(crypto.GetConfCrypto(), nullptr);
  // Uninit is expected even though the engine never became initialised, and it has to come before
  // Destroy. The whole list is compared, so an extra or missing step fails too.
  EXPECT_EQ(record->Lines(),
            (std::vector<std::string>{"Create", "Init(app,secrets,memory)", "Uninit", "Destroy"}));
  // The next call starts again from the beginning.
  EXPECT_EQ(crypto.GetConfCrypto(), nullptr);
  // Two of each show that a failed start is not remembered: the second request makes a new engine
  // and ends that one as well.
  EXPECT_EQ(record->Count("Create"), 2u);
  EXPECT_EQ(record->Count("Destroy"), 2u);
}

TEST(ConfCryptoLifeTest, InitsOwnAnswerIsNotLookedAtIsInitedDecides) {
  // The double's Init answers false while IsInited says true.
  auto record = std::make_shared<EngineRecord>();
  ScopedEngineFactory hook(RecordingEngines(EngineScript(), record));
  VxObCrypto crypto;
  EXPECT_NE(crypto.GetConfCrypto(), nullptr);
}

TEST(ConfCryptoLifeTest, AFactoryThatMakesNothingOrThrowsGivesNoAdapter) {
  int calls = 0;
  test_hooks::MeetingEngineFactory factory;
  factory.create = [&calls]() -> IHalcyx* {
    // The first request gets a null engine and the second an exception, so one factory covers both
    // failures. The final count of 2 proves that each GetConfCrypto asked the factory exactly once
    // and that the null answer was not cached.
    if (++calls == 2) throw std::runtime_error("out of engines");
    return nullptr;
  };
  factory.destroy = [](IHalcyx* engine) { delete engine; };
  ScopedEngineFactory hook(factory);
  VxObCrypto crypto;
  EXPECT_EQ(crypto.GetConfCrypto(), nullptr);
  EXPECT_EQ(crypto.GetConfCrypto(), nullptr);
  EXPECT_EQ(calls, 2);
}

TEST(ConfCryptoLifeTest, TheAdapterEndsItsEngineWithTheFactoryItWasMadeWith) {
  auto record = std::make_shared<EngineRecord>();
  VxObCrypto crypto;
  {
    // The hook lives only in this inner block, while the adapter made under it lives on. If the
    // adapter looked up the current factory at release, the double would be handed to the wrong
    // destroy function.
    ScopedEngineFactory hook(RecordingEngines(EngineScript(), record));
    ASSERT_NE(crypto.GetConfCrypto(), nullptr);
  }
  // The real factory is back; the double must still be ended by its own.
  crypto.ReleaseConfCrypto();
  EXPECT_EQ(record->Lines(),
            (std::vector<std::string>{"Create", "Init(app,secrets,memory)", "Uninit", "Destroy"}));
}

TEST(ConfCryptoLifeTest, NothingEscapesTheShutdownAndItsFailuresAreReported) {
  MainThread main;
  CallJournal journal(&main);
  TestStoreProvider provider(&journal, "host");
  auto record = std::make_shared<EngineRecord>();
  EngineScript script;
  // Scripted exceptions are keyed by the name of the engine call that should throw; here the
  // engine starts normally and fails only when it is shut down.
  script.throws["Uninit"] = std::make_exception_ptr(InternalError(1005, "stuck", 0));
  ScopedEngineFactory hook(RecordingEngines(script, record));
  VxObCrypto crypto;
  IVxObConfCrypto* conf = crypto.GetConfCrypto();
  ASSERT_NE(conf, nullptr);
  // The provider must be attached before the release, since a failure during shutdown is reported
  // through it.
  conf->SetStoreProvider(&provider);
  EXPECT_NO_THROW(crypto.ReleaseConfCrypto());
  // Destroy must still follow when Uninit throws, otherwise the engine would leak.
  EXPECT_EQ(record->Count("Destroy"), 1u);
  const std::vector<HostError> errors = provider.Errors();
  ASSERT_EQ(errors.size(), 1u);
  // Library code 1005 becomes host code 9, while the original code travels beside it. The message
  // is built from the kind of error, the engine call and the exception's own text.
  EXPECT_EQ(errors[0].host_code, 9u);
  EXPECT_EQ(errors[0].library_code, 1005u);
  EXPECT_EQ(errors[0].message.str(), "internal error during Uninit: stuck");
}

TEST(ConfCryptoLifeTest, HeartbeatReachesOnlyAnInitialisedEngine) {
  // No engine at all.
  VxObConfCrypto bare;
  EXPECT_NO_THROW(bare.Heartbeat());
  EXPECT_FALSE(bare.Available());

  auto record = std::make_shared<EngineRecord>();
  {
    // An engine that never reports itself initialised.
    EngineScript script;
    script.inits = false;
    ScopedEngineFactory hook(RecordingEngines(script, record));
    // Built directly and not through VxObCrypto, which would return null here; this way the
    // adapter can be called after its StartLibrary has failed.
    VxObConfCrypto before;
    EXPECT_FALSE(before.StartLibrary());
    before.Heartbeat();
    EXPECT_EQ(record->Count("Heartbeat"), 0u);
  }
  // Drops what the first adapter's engine recorded, so the counts below belong to the engine
  // started next.
  record->Clear();
  ScopedEngineFactory hook(RecordingEngines(EngineScript(), record));
  VxObCrypto crypto;
  IVxObConfCrypto* conf = crypto.GetConfCrypto();
  ASSERT_NE(conf, nullptr);
  conf->Heartbeat();
  EXPECT_EQ(record->Count("Heartbeat"), 1u);
  // Shuts the engine down behind the adapter's back. The heartbeat count staying at 1 shows that
  // the adapter asks the engine for its state at each call and does not rely on the successful
  // start.
  AdapterOf(conf)->Library()->Uninit();
  conf->Heartbeat();
  EXPECT_EQ(record->Count("Heartbeat"), 1u);
  EXPECT_FALSE(conf->IsReady(HostSSLVerifyInfo()));
}

// --- Host to library -------------------------------------------------------------------

class ConfCryptoHostCallsTest : public ::testing::Test {
 protected:
  // The factory is installed first because GetConfCrypto makes the engine at once. The record is
  // cleared last, so tests see only their own calls and not Create and Init. A failed assertion in
  // here returns from this helper alone; the test body carries on.
  void Start(EngineScript script = EngineScript()) {
    InstallRecordingEngines(&hook_, std::move(script), record_);
    conf_ = crypto_.GetConfCrypto();
    ASSERT_NE(conf_, nullptr);
    conf_->SetStoreProvider(&provider_);
    record_->Clear();
  }

  // The order of the members matters: journal_ uses main_, and provider_ uses journal_. Members
  // are destroyed in reverse, so crypto_ ends its engine while the hook, the record and the
  // provider still exist.
  MainThread main_;
  CallJournal journal_{&main_};
  TestStoreProvider provider_{&journal_, "host"};
  std::shared_ptr<EngineRecord> record_ = std::make_shared<EngineRecord>();
  // Held by pointer so that a test can install a new script halfway through, which a plain
  // ScopedEngineFactory member would not allow before the fixture has a script.
  std::unique_ptr<ScopedEngineFactory> hook_;
  VxObCrypto crypto_;
  IVxObConfCrypto* conf_ = nullptr;
};

TEST_F(ConfCryptoHostCallsTest, EachHostCallReachesTheEngineConverted) {
  EngineScript script;
  script.has_device_key = true;
  Start(script);

  HostUserRecord user;
  user.text_1 = "hw-1";
  // Has no counterpart in the expected call line, so passing it on by mistake would break the
  // comparison.
  user.text_2 = "not passed";
  user.uid = "uid-1";
  user.text_4 = "token-xyz";
  HostAuthOptions options;
  // A number that is neither 0 nor 1, to show that any non-zero value turns into a plain true; it
  // is the single true among the four flags expected below.
  options.ephemeral = 7;
  options.login_email = "a@example.com";
  options.idp_domain = "idp.example";
  options.adn = "Ann";
  options.idp_snapshot_path = "/snap";
  conf_->InitUserPersistentAuth(user, "https://keys.example", options);
  EXPECT_TRUE(conf_->GetHasDeviceKeyInSecretStore("uid-1", "hw-1"));
  conf_->Logout("uid-1", "hw-1");
  // Zero bytes at the start and the end prove that the length is used and not a terminator: all
  // three bytes must arrive, shown as 004100.
  const uint8_t message[] = {0x00, 0x41, 0x00};
  conf_->IncomingIPCMessage(message, sizeof(message));
  conf_->WebServiceResponse(CString(std::string("a\0b", 3)));
  HostProxyServer server;
  // Outside the proxy types the library accepts, so the engine sees type 0. The status 2 passed
  // with this server arrives as true.
  server.type = 9;
  server.host = "proxy.example";
  server.port = 3128;
  conf_->OnUserCompletedInputAuthInfo(server, 2);
  EXPECT_TRUE(conf_->IsReady(HostSSLVerifyInfo()));

  EXPECT_EQ(record_->Lines(),
            (std::vector<std::string>{
                "InitUserPersistentAuth(uid-1,hw-1,<9 bytes>,https://keys.example,true,false,false,"
                "false,<13 bytes>,idp.example,Ann,<5 bytes>,,,,0)",
                "GetHasDeviceKeyInSecretStore(uid-1,hw-1)", "Logout(uid-1,hw-1)",
                "IncomingIPCMessage(004100)", "WebServiceResponse(610062)",
                "OnUserCompletedInputAuthInfo(0,proxy.example,3128,true)"}));
  const auto* engine = dynamic_cast<RecordingEngine*>(AdapterOf(conf_)->Library());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->last_options.login_email, "a@example.com");
  EXPECT_EQ(engine->last_options.idp_extra, "/snap");
}

TEST_F(ConfCryptoHostCallsTest, ANullMessageThatClaimsBytesReachesNothing) {
  Start();
  // As on the service and mail sides: no bytes with a length is no message,
  // no bytes without one is the empty message.
  conf_->IncomingIPCMessage(nullptr, 5);
  EXPECT_TRUE(record_->Lines().empty());
  conf_->IncomingIPCMessage(nullptr, 0);
  EXPECT_EQ(record_->Lines(), std::vector<std::string>{"IncomingIPCMessage()"});
  // Dropping the malformed message is silent: the host gets no error report for it.
  EXPECT_TRUE(provider_.Errors().empty());
}

TEST_F(ConfCryptoHostCallsTest, WhatTheEngineThrowsIsReportedAndTheCallAnswersEmpty) {
  struct Case {
    std::string op;
    std::exception_ptr thrown;
    uint32_t host_code, library_code;
    std::string message;
  };
  // Each row makes one engine call throw. An InternalError has its code translated, for example
  // 20005 to 1001 and 3003 to 100, and keeps the library code. Other exceptions give 16 and 1; the
  // thrown 42 carries no text, so its message ends after the name of the call.
  const Case cases[] = {
      {"Heartbeat", std::make_exception_ptr(InternalError(1005, "injected", 0)), 9, 1005,
       "internal error during Heartbeat: injected"},
      {"WebServiceResponse", std::make_exception_ptr(std::runtime_error("boom")), 16, 1,
       "error during WebServiceResponse: boom"},
      {"GetHasDeviceKeyInSecretStore", std::make_exception_ptr(42), 16, 1,
       "an unexpected error has occurred during GetHasDeviceKeyInSecretStore"},
      {"InitUserPersistentAuth", std::make_exception_ptr(InternalError(20005, "x", 0)), 1001, 20005,
       "internal error during InitUserPersistentAuth: x"},
      {"Logout", std::make_exception_ptr(InternalError(2, "y", 0)), 5, 2,
       "internal error during Logout: y"},
      {"IncomingIPCMessage", std::make_exception_ptr(InternalError(5001, "z", 0)), 13, 5001,
       "internal error during IncomingIPCMessage: z"},
      {"OnUserCompletedInputAuthInfo", std::make_exception_ptr(InternalError(3003, "w", 0)), 100,
       3003, "internal error during OnUserCompletedInputAuthInfo: w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    EngineScript script;
    script.has_device_key = true;
    script.throws[c.op] = c.thrown;
    // Needed before Start, because GetConfCrypto would otherwise return the adapter from the
    // previous row with its old script. In the first row there is nothing to release, which is
    // allowed.
    crypto_.ReleaseConfCrypto();
    Start(script);
    // The provider keeps its errors from row to row, so the check is on growth by one. All seven
    // calls are made in every row, which means the six that are not scripted to fail must stay
    // silent.
    const size_t before = provider_.Errors().size();
    EXPECT_NO_THROW({
      conf_->Heartbeat();
      conf_->WebServiceResponse("answer");
      // The failed query answers false; the others answer the script's true.
      EXPECT_EQ(conf_->GetHasDeviceKeyInSecretStore("uid-1", "hw-1"),
                c.op != "GetHasDeviceKeyInSecretStore");
      conf_->InitUserPersistentAuth(HostUserRecord(), "", HostAuthOptions());
      conf_->Logout("uid-1", "hw-1");
      conf_->IncomingIPCMessage(nullptr, 0);
      conf_->OnUserCompletedInputAuthInfo(HostProxyServer(), 0);
    });
    const std::vector<HostError> errors = provider_.Errors();
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back().host_code, c.host_code);
    EXPECT_EQ(errors.back().library_code, c.library_code);
    EXPECT_EQ(errors.back().message.str(), c.message);
  }
}

TEST_F(ConfCryptoHostCallsTest, WithoutAProviderAFailureIsSwallowed) {
  EngineScript script;
  script.throws["Heartbeat"] = std::make_exception_ptr(std::runtime_error("boom"));
  Start(script);
  // Null detaches the provider. The exception still must not reach the host, but there is nowhere
  // to report it, so the earlier provider stays without errors.
  conf_->SetStoreProvider(nullptr);
  EXPECT_NO_THROW(conf_->Heartbeat());
  EXPECT_TRUE(provider_.Errors().empty());
}

TEST_F(ConfCryptoHostCallsTest, AnEngineWhoseIsInitedThrowsIsTakenAsNotInitialised) {
  EngineScript script;
  Start(script);
  // Start left a working adapter behind; it has to go first, or GetConfCrypto would return it and
  // never make an engine with the script changed below.
  crypto_.ReleaseConfCrypto();
  script.throws["IsInited"] = std::make_exception_ptr(std::runtime_error("broken"));
  InstallRecordingEngines(&hook_, script, record_);
  // A throwing IsInited is treated like an answer of false, so the start fails and no adapter is
  // handed out.
  EXPECT_EQ(crypto_.GetConfCrypto(), nullptr);
}

// --- Library to host: the store provider -----------------------------------------------

class ConfCryptoProviderTest : public ::testing::Test {
 protected:
  // The adapter in this fixture never starts an engine. The tests call its library-facing methods
  // directly, and those need only the provider.
  ConfCryptoProviderTest() { adapter_.SetStoreProvider(&provider_); }

  MainThread main_;
  CallJournal journal_{&main_};
  halcyx::test::FakeSecretStore secrets_{&journal_, "device"};
  halcyx::test::FakeMemoryStore memory_{&journal_, "process"};
  // The provider is given pointers to the two fake stores, so they are declared before it and
  // outlive it. Tests can then plant or inspect values in the stores without going through the
  // adapter.
  TestStoreProvider provider_{&journal_, "host", [this] {
                                TestStoreProvider::Backing backing;
                                backing.secrets = &secrets_;
                                backing.memory = &memory_;
                                return backing;
                              }()};
  // Declared last so that it is destroyed first, while the provider it points to still exists.
  VxObConfCrypto adapter_;
};

TEST_F(ConfCryptoProviderTest, OnlyLevelZeroLinesReachTheHostWithThePrefix) {
  // Runs through levels 0 to 5; the five lines above level 0 must be dropped and not merely lack
  // the prefix.
  for (int level = 0; level <= 5; ++level) {
    adapter_.OnHalcyxLog("line " + std::to_string(level), static_cast<LogLevel>(level));
  }
  EXPECT_EQ(provider_.LogLines(), (std::vector<std::string>{"[ObCrypto]>>>line 0"}));
}

TEST_F(ConfCryptoProviderTest, ConfigurationIsAlwaysAskedForTypeZero) {
  TestStoreProvider::Script script;
  script.config = "https://keys.example";
  provider_.SetScript(script);
  // The requested type 5 is deliberately not passed on: the host records 0 for this call as well
  // as for the default type.
  EXPECT_EQ(adapter_.GetConfigStr(static_cast<halcyx::VexoAppConfigStrTyp>(5)),
            "https://keys.example");
  EXPECT_EQ(adapter_.GetConfigStr(halcyx::VexoAppConfigStrTyp_Default), "https://keys.example");
  EXPECT_EQ(provider_.ConfigTypes(), (std::vector<uint32_t>{0, 0}));
}

TEST_F(ConfCryptoProviderTest, ErrorsAndSetUpReportsReachTheHostInItsRecords) {
  // An error the library reports itself keeps its message unchanged, unlike a caught exception,
  // whose message gains the name of the call. The code is translated in the same way, here 1002 to
  // 6.
  adapter_.OnHalcyxError(Error(1002, "meeting not found"));
  const std::vector<HostError> errors = provider_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].host_code, 6u);
  EXPECT_EQ(errors[0].library_code, 1002u);
  EXPECT_EQ(errors[0].message.str(), "meeting not found");

  journal_.Forget();
  // The form without error text reaches the same host call as the Ex form, with an empty last
  // field. The success flag arrives as 1 or 0.
  adapter_.OnInitUserPersistentAuth(halcyx::UserID("uid-1"), "hw-1", "token", "https://k", true);
  adapter_.OnInitUserPersistentAuthEx(halcyx::UserID("uid-1"), "hw-1", "token", "https://k", false,
                                      "error code: 1009");
  EXPECT_EQ(journal_.Calls("host"),
            (std::vector<std::string>{
                "OnUserSetUp(uid-1,hw-1,<token:5 bytes>,https://k,1,)",
                "OnUserSetUp(uid-1,hw-1,<token:5 bytes>,https://k,0,error code: 1009)"}));
}

TEST_F(ConfCryptoProviderTest, StoreValuesCrossByteForByte) {
  // The length is given explicitly because the key holds a zero byte; built from a plain literal
  // it would end after dk, and a key cut short on the way would go unnoticed.
  const std::string key("dk\0c", 4);
  const std::vector<uint8_t> value = {0x00, 0xff, 0x00, 0x10};
  adapter_.Set(key, value);
  adapter_.SetMemoryKV(key, value);
  // Store values are compared without printing them.
  EXPECT_TRUE(secrets_.Peek(key) == value) << "the stored secret differs";
  EXPECT_TRUE(memory_.Peek(key) == value) << "the stored memory value differs";
  std::vector<uint8_t> out;
  EXPECT_TRUE(adapter_.Get(key, &out));
  EXPECT_TRUE(out == value) << "the secret read back differs";
  out.clear();
  EXPECT_TRUE(adapter_.GetMemoryKV(key, &out));
  EXPECT_TRUE(out == value) << "the memory value read back differs";
  adapter_.Delete(key);
  adapter_.DeleteMemoryKV(key);
  EXPECT_FALSE(secrets_.Peek(key).has_value());
  EXPECT_FALSE(memory_.Peek(key).has_value());
}

TEST_F(ConfCryptoProviderTest, ReadsLeaveNoStaleBytesInTheCallersBuffer) {
  secrets_.Put("empty", {});
  memory_.Put("empty", {});
  struct Case {
    const char* what;
    bool memory;
    const char* key;
    bool found;
  };
  const Case cases[] = {
      {"secret found empty", false, "empty", true},
      {"memory found empty", true, "empty", true},
      {"memory missing", true, "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Filled beforehand so that a read which finds nothing, or finds an empty value, is caught if
    // it leaves the old bytes in place. A missing secret has no row here, because it answers true
    // and not false.
    std::vector<uint8_t> out = {1, 2, 3};
    const bool found = c.memory ? adapter_.GetMemoryKV(c.key, &out) : adapter_.Get(c.key, &out);
    EXPECT_EQ(found, c.found);
    EXPECT_TRUE(out.empty());
  }
  // A null buffer still answers.
  EXPECT_TRUE(adapter_.Get("empty", nullptr));
  EXPECT_FALSE(adapter_.GetMemoryKV("missing", nullptr));
}

// The host answers a secret read as host_module/host_objects.h says: a key it
// does not hold is an answer (non-zero, empty value), 0 a failed store. The
// library takes the first for "nothing stored" and only the second fails.
TEST_F(ConfCryptoProviderTest, ASecretReadFailsOnlyWhenTheHostsStoreFails) {
  std::vector<uint8_t> out = {1};
  EXPECT_TRUE(adapter_.Get("missing", &out));
  EXPECT_TRUE(out.empty());

  secrets_.Put("stored", {7});
  // The key does exist, but the injected fault makes the store's read fail. The adapter must then
  // answer false and still empty the buffer, so the caller cannot take the earlier byte for the
  // secret.
  secrets_.FailGet(halcyx::test::GetFault::kNotFound, "stored", 1);
  out = {1};
  EXPECT_FALSE(adapter_.Get("stored", &out));
  EXPECT_TRUE(out.empty());

  // A provider with no store behind it holds nothing, and says so.
  TestStoreProvider empty{&journal_, "empty host"};
  adapter_.SetStoreProvider(&empty);
  out = {1};
  EXPECT_TRUE(adapter_.Get("missing", &out));
  EXPECT_TRUE(out.empty());
}

TEST_F(ConfCryptoProviderTest, ProxyAnswersAndTypesOutsideTheirRangesBecomeZero) {
  struct Case {
    uint32_t host_status;
    int32_t answer;
  };
  // Statuses 0 to 2 pass through and anything higher becomes 0. The largest unsigned value is
  // included because a plain cast to int32_t would turn it into -1. Each row is tried on all three
  // proxy calls.
  const Case statuses[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {0xffffffffu, 0}};
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.host_status);
    TestStoreProvider::Script script;
    script.proxies_status = c.host_status;
    script.auth_status = c.host_status;
    script.failed_status = c.host_status;
    provider_.SetScript(script);
    std::vector<VxObProxyServer> servers;
    EXPECT_EQ(adapter_.GetProxiesForUrl("https://a.example/", servers), c.answer);
    std::string user, password;
    EXPECT_EQ(
        adapter_.GetProxyAuthInfo(static_cast<halcyx::VxObProxyType>(1), "h", 1, user, password),
        c.answer);
    EXPECT_EQ(adapter_.OnProxyAuthFailed(VxObProxyServer()), c.answer);
  }

  struct TypeCase {
    int32_t type;
    std::string shown;
  };
  // Types 0, 1 and 4 reach the host as they are, while -1 and 5, just outside either end, are sent
  // as 0. Both the call with separate arguments and the one taking a server record must apply this
  // rule.
  const TypeCase types[] = {{-1, "0"}, {0, "0"}, {1, "1"}, {4, "4"}, {5, "0"}};
  for (const auto& c : types) {
    SCOPED_TRACE(c.type);
    // Clears the previous row's calls, as the comparison below takes in the whole list.
    journal_.Forget();
    std::string user, password;
    adapter_.GetProxyAuthInfo(static_cast<halcyx::VxObProxyType>(c.type), "proxy.example", 8080,
                              user, password);
    VxObProxyServer server;
    server.type = static_cast<halcyx::VxObProxyType>(c.type);
    server.host = "proxy.example";
    server.port = 8080;
    adapter_.OnProxyAuthFailed(server);
    EXPECT_EQ(journal_.Calls("host"),
              (std::vector<std::string>{"GetProxyAuthInfo(" + c.shown + ",proxy.example,8080)",
                                        "OnProxyAuthFailed(" + c.shown + ",proxy.example,8080)"}));
  }
}

TEST_F(ConfCryptoProviderTest, ProxyCredentialsAreOverwrittenWithWhatTheHostFilled) {
  TestStoreProvider::Script script;
  script.auth_status = 1;
  // No password is scripted on purpose. The caller's old password must still be replaced, here by
  // an empty string, so that a new user name is never paired with a stale password.
  script.auth_user = "proxy-user";
  provider_.SetScript(script);
  std::string user = "old user", password = "old password";
  EXPECT_EQ(
      adapter_.GetProxyAuthInfo(static_cast<halcyx::VxObProxyType>(2), "h", 1, user, password), 1);
  EXPECT_EQ(user, "proxy-user");
  EXPECT_EQ(password, "");
}

TEST_F(ConfCryptoProviderTest, ProxiesForAUrlAreAppendedToTheCallersList) {
  TestStoreProvider::Script script;
  script.proxies_status = 1;
  HostProxyServer first;
  first.type = 4;
  first.host = CString(std::string("p1\0x", 4));
  first.port = 1080;
  HostProxyServer second;
  second.type = 9;
  second.host = "p2";
  second.port = 8080;
  second.text_1 = "t1";
  script.proxies = {first, second};
  provider_.SetScript(script);
  // Starts with one entry, which must stay first: the host's two servers are added behind it,
  // giving three.
  std::vector<VxObProxyServer> servers(1);
  servers[0].host = "already";
  EXPECT_EQ(adapter_.GetProxiesForUrl("https://a.example/path?token=secret", servers), 1);
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].host, "already");
  EXPECT_EQ(servers[1].type, 4);
  EXPECT_EQ(servers[1].host, std::string("p1\0x", 4));
  EXPECT_EQ(servers[1].port, 1080u);
  // The host's type 9 is out of range and becomes 0, whereas the type 4 of the first server is
  // kept.
  EXPECT_EQ(servers[2].type, 0);
  EXPECT_EQ(servers[2].text_1, "t1");
  // The journal shows the URL without its query.
  EXPECT_EQ(journal_.Calls("host").back(), "GetProxiesForUrl(https://a.example/path)");
}

TEST_F(ConfCryptoProviderTest, InterProcessMessagesAreSupportedAndCarriedWhole) {
  EXPECT_TRUE(adapter_.IPCSupported());
  // Asks again through the IAppIPC base, since the library may hold the adapter by that interface
  // and must get the same answer.
  EXPECT_TRUE(static_cast<halcyx::IAppIPC&>(adapter_).IPCSupported());
  adapter_.SendIPCMessage(std::string("a\0b", 3));
  EXPECT_EQ(journal_.Calls("host").back(), "SendIPCMessage(3 bytes)");
}

TEST(ConfCryptoNoProviderTest, EveryStoreCallIsQuietAndAnswersEmpty) {
  VxObConfCrypto adapter;
  std::vector<uint8_t> out = {9};
  // Without a provider a secret read counts as failed, unlike a missing key with a provider
  // attached, which answers true. The buffer is emptied all the same.
  EXPECT_FALSE(adapter.Get("k", &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(adapter.GetMemoryKV("k", &out));
  EXPECT_EQ(adapter.GetConfigStr(halcyx::VexoAppConfigStrTyp_Default), "");
  std::vector<VxObProxyServer> servers(2);
  EXPECT_EQ(adapter.GetProxiesForUrl("https://a.example/", servers), 0);
  // The caller's two entries are left as they were; nothing is added and nothing is cleared.
  EXPECT_EQ(servers.size(), 2u);
  std::string user = "u", password = "p";
  EXPECT_EQ(adapter.GetProxyAuthInfo(static_cast<halcyx::VxObProxyType>(1), "h", 1, user, password),
            0);
  // With no host to ask, the credentials keep their old values. This differs from a host that
  // answers with empty fields, which overwrites them.
  EXPECT_EQ(user, "u");
  EXPECT_EQ(password, "p");
  EXPECT_EQ(adapter.OnProxyAuthFailed(VxObProxyServer()), 0);
  EXPECT_TRUE(adapter.IPCSupported());
  EXPECT_NO_THROW({
    adapter.Set("k", {1});
    adapter.Delete("k");
    adapter.SetMemoryKV("k", {1});
    adapter.DeleteMemoryKV("k");
    adapter.OnHalcyxError(ErrorDesc());
    adapter.OnHalcyxLog("line", LogLevel::kNormal);
    adapter.OnInitUserPersistentAuthEx(halcyx::UserID("u"), "", "", "", true, "");
    adapter.WebServiceRequest("request");
    adapter.SendIPCMessage("message");
    adapter.ReportError(ErrorDesc());
  });
}

TEST(ConfCryptoThreadsTest, WebServiceRequestsMayComeOnTheLibrarysWorkerThreads) {
  MainThread main;
  CallJournal journal(&main);
  TestStoreProvider provider(&journal, "host");
  VxObConfCrypto adapter;
  adapter.SetStoreProvider(&provider);
  std::thread worker([&adapter] { adapter.WebServiceRequest("request"); });
  // The join comes before the journal is read, so the call is complete by then, and the adapter
  // and provider outlive the thread that uses them.
  worker.join();
  EXPECT_EQ(journal.Count("host", "WebServiceRequest"), 1u);
  // The journal was built with the main thread, yet this call from another thread must not be
  // listed as a violation.
  EXPECT_TRUE(journal.Violations().empty());
}

}  // namespace
}  // namespace VxObCryptoNS
