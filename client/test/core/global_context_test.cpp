/*
 * Exercises GlobalContext as a holder of services and user values: what a fresh one answers, which
 * error an empty slot gives, and what replacing a service, logging out and shutting down do to the
 * slots. The fakes write their calls into a journal vector owned by the test body, so one
 * comparison covers both which calls were made and their order. Handlers, fakes and the
 * GlobalContext call into each other, most visibly on logout, where the poster clears the key and
 * that in turn runs the key handlers. Error codes, reasons and texts are spelled out in full, so a
 * change of wording in GlobalContext has to be made here too.
 */
#include "core/global_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/manager.h"
#include "foundation/errors.h"
#include "support/core/idp_manager_double.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace {

using test::CapturingLogger;
using test::RecordingApp;

// Each call asks for another context, so two calls in one test pass two contexts and nothing may
// rest on their identity.
std::shared_ptr<Context> mainCtx() {
  return Context::NewMainThreadContext(Context::SourceApplication::kDefault);
}

// Fakes of the services, each noting its calls in a shared journal.
class FakeClient : public IHalcyxdClient {
 public:
  // The flag behind destroyed belongs to the test and must outlive the client; null means the
  // destruction is not noted.
  FakeClient(bool is_dev, bool* destroyed = nullptr) : is_dev_(is_dev), destroyed_(destroyed) {}
  ~FakeClient() override {
    // Set by the destructor, so it turns true when the last shared_ptr to the client goes, not
    // when the slot is overwritten.
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  void UpdateAccessToken(const std::string&) override {}
  void UpdateAddress(const std::string&) override {}
  // GlobalContext passes this answer on to the Manager as its development flag.
  bool IsDev() const override { return is_dev_; }

 private:
  bool is_dev_;
  bool* destroyed_;
};

class FakeTelemetry : public ITelemetry {
 public:
  FakeTelemetry(std::vector<std::string>* journal, bool stop_fails = false)
      : journal_(journal), stop_fails_(stop_fails) {}
  void Start(const std::shared_ptr<Context>&) override { journal_->push_back("Start"); }
  void Stop(const std::shared_ptr<Context>&) override {
    // Noted before the throw, so a failing stop still leaves its entry in the journal.
    journal_->push_back("Stop");
    // The 7 and the text come back in the log line that AFailedTelemetryStopIsLoggedOrDropped
    // expects.
    if (stop_fails_) throw InternalError(7, "pool stuck", 0);
  }

 private:
  std::vector<std::string>* journal_;
  bool stop_fails_;
};

// A poster that, like the real one, clears the context's key when asked to
// clear its cache.
class FakePoster : public IDeviceKeyPoster {
 public:
  // The raw pointer leads back to the GlobalContext that will own this poster, so the poster must
  // not be used once that context is gone.
  FakePoster(GlobalContext* gctx, std::vector<std::string>* journal)
      : gctx_(gctx), journal_(journal) {}
  void EnsureDeviceKey(const std::shared_ptr<Context>&,
                       const InitUserPersistentAuthOptions&) override {}
  void RotateDeviceKey(const std::shared_ptr<Context>&) override {}
  void ClearDeviceKeyLocal(const std::shared_ptr<Context>&) override {}
  void ClearCache(const std::shared_ptr<Context>&) override {
    // Noted before the key is cleared, which puts "ClearCache" ahead of the key handler's "key
    // cleared".
    journal_->push_back("ClearCache");
    // This calls back into the GlobalContext in the middle of its OnLogoutAndDeprovision, so that
    // method has to bear being re-entered here.
    gctx_->setDeviceKey(nullptr);
  }

 private:
  GlobalContext* gctx_;
  std::vector<std::string>* journal_;
};

// An empty class is enough: the tests look only at whether the slot is filled.
class FakeServerKeys : public IServerKeys {};
class FakeIdpManager : public test::IdpManagerDouble {};

// The name is the member's name with its trailing underscore, spliced into the expected text:
// "va_" gives "GlobalContext: va_ is a nullptr". Code 1 and reason 70 are shared by these getters,
// so the text alone tells which slot was empty.
void expectNullMember(const std::function<void()>& get, const std::string& name) {
  try {
    get();
    // Records the failure without leaving the caller's loop, so the remaining getters are still
    // checked.
    ADD_FAILURE() << name << " did not throw";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.code(), 1) << name;
    EXPECT_EQ(e.reason(), 70) << name;
    EXPECT_EQ(e.message(), "GlobalContext: " + name + " is a nullptr");
  }
}

TEST(GlobalContextTest, ANewContextHasOnlyTheClockAndTheDummyInstrumenter) {
  GlobalContext gctx;
  EXPECT_EQ(gctx.GetClock(), g_systemClock);
  auto* meeting = gctx.GetPerfInstrumenter()->GetMeetingInstrumenter();
  // An ASSERT, because the pointer is dereferenced below.
  ASSERT_NE(meeting, nullptr);
  EXPECT_NE(gctx.GetPerfInstrumenter()->GetNetInstrumenter(), nullptr);
  MeetingDesc desc;
  EXPECT_EQ(meeting->OnMessage(desc, "mk", 3, false), "dummy log");
  EXPECT_EQ(meeting->OnValueChanged(desc, "k", 1), "dummy log");
  EXPECT_EQ(meeting->OnValueDeleted(desc, "k"), "dummy log");
  EXPECT_EQ(meeting->Summary(), "dummy log");

  // Member names paired with their getters. The lambdas throw the results away, since only the
  // exception matters.
  const std::vector<std::pair<std::string, std::function<void()>>> getters = {
      {"manager_", [&] { gctx.GetManager(); }},
      {"va_", [&] { gctx.GetVa(); }},
      {"log_", [&] { gctx.GetLog(); }},
      {"halcyxd_client_", [&] { gctx.GetHXClient(); }},
      {"server_keys_", [&] { gctx.GetServerKeys(); }},
      {"telemetry_", [&] { gctx.GetTelemetry(); }},
      {"idp_manager_", [&] { gctx.GetIdpManager(); }},
      {"devicekey_poster_", [&] { gctx.GetDeviceKeyPoster(); }},
  };
  for (const auto& getter : getters) expectNullMember(getter.second, getter.first);
  // The clock and the instrumenter have defaults, so their null errors can be reached only by
  // setting null first.
  gctx.setClock(nullptr);
  expectNullMember([&] { gctx.GetClock(); }, "clock_");
  gctx.setPerfInstrumenter(nullptr);
  expectNullMember([&] { gctx.GetPerfInstrumenter(); }, "instrumenter_");

  // The chain is false only if every query in it is false; a failure does not tell which one
  // answered true.
  EXPECT_FALSE(gctx.HasManager() || gctx.HasLog() || gctx.HasHXClient() || gctx.HasServerKeys() ||
               gctx.HasTelemetry() || gctx.HasIdpManager() || gctx.HasDeviceKeyPoster() ||
               gctx.HasDeviceKey() || gctx.HasHXDeviceID());
  EXPECT_FALSE(gctx.IsInited());
  EXPECT_FALSE(gctx.HasIdpInitOptions());
  auto options = gctx.GetInitAuthOptions();
  EXPECT_FALSE(options.is_ephemeral || options.is_anonymous || options.is_guest_retry ||
               options.hide_email);
  EXPECT_TRUE(options.login_email.empty() && options.idp_domain.empty() && options.adn.empty() &&
              options.idp_extra.empty() && options.device_name.empty());
  // Neither of these throws when nothing is set; they return the default value, unlike
  // GetHXDeviceID in the next test.
  EXPECT_EQ(gctx.GetUID(), UserID());
  EXPECT_EQ(gctx.GetHXDeviceIDAllowEmpty(), HXDeviceID());
}

TEST(GlobalContextTest, ValueErrorsCarryTheirCodes) {
  GlobalContext gctx;
  try {
    // Nothing has set an ID yet. GetHXDeviceIDAllowEmpty is the getter for callers that can meet
    // this state.
    gctx.GetHXDeviceID();
    ADD_FAILURE();
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 71);
    EXPECT_EQ(e.message(),
              "GetHXDeviceID: hx_device_id is empty. Is GetHXDeviceID called outside of P2 code?");
  }
  gctx.setHXDeviceID(HXDeviceID("dev1"));
  EXPECT_EQ(gctx.GetHXDeviceID(), HXDeviceID("dev1"));

  // No key: 2001 while the set-up runs, 2002 once it has finished.
  for (bool finished : {false, true}) {
    if (finished) gctx.setInitUserPersistentAuth();
    try {
      gctx.GetDeviceKey();
      ADD_FAILURE();
    } catch (const ClientException& e) {
      EXPECT_EQ(e.code(), finished ? 2002 : 2001);
      EXPECT_EQ(e.reason(), 0);
      // The text is the same for both codes, so a caller has to read the code to learn whether the
      // set-up had finished.
      EXPECT_EQ(e.message(),
                "GetDeviceKey: long term signing key pair not loaded, failed permanently");
    }
  }
  // Reports the missing key as an empty optional, even with the set-up flag set, where
  // GetDeviceKey throws 2002.
  EXPECT_FALSE(gctx.GetDeviceKeyAllowNone().has_value());
  gctx.unsetInitUserPersistentAuth();
  EXPECT_FALSE(gctx.IsInited());

  for (auto value : {0, 1, 2}) {
    // Value 0 passes the check, while 1 and 2 both throw 13006.
    gctx.SetManifestVersionObsolescence(static_cast<quillo::ManifestVersionObsolescence>(value));
    if (value == 0) {
      EXPECT_NO_THROW(gctx.CheckMinManifestVersion());
      continue;
    }
    try {
      gctx.CheckMinManifestVersion();
      ADD_FAILURE() << value;
    } catch (const ClientException& e) {
      EXPECT_EQ(e.code(), 13006);
      EXPECT_EQ(e.message(), "CheckMinManifestVersion: Version too old for account. Update Vexo.");
    }
  }
}

TEST(GlobalContextTest, IdentityProviderOptionsNeedAllFourTexts) {
  using Field = std::string InitUserPersistentAuthOptions::*;
  // Pointers to members let the loops fill or empty each field in turn without a copy of the code
  // per field.
  const std::vector<Field> fields = {
      &InitUserPersistentAuthOptions::login_email, &InitUserPersistentAuthOptions::idp_domain,
      &InitUserPersistentAuthOptions::adn, &InitUserPersistentAuthOptions::idp_extra};
  GlobalContext gctx;
  InitUserPersistentAuthOptions all;
  for (Field f : fields) all.*f = "x";
  // Filled throughout, so the loop below also shows that this text cannot make up for one of the
  // four.
  all.extra_text = "not one of them";
  gctx.setInitAuthOptions(all);
  EXPECT_TRUE(gctx.HasIdpInitOptions());
  EXPECT_EQ(gctx.GetInitAuthOptions().extra_text, "not one of them");
  for (Field missing : fields) {
    // Starts again from the full set, so exactly one text is empty per round: in the second round
    // login_email is back to "x" and idp_domain is "".
    InitUserPersistentAuthOptions options = all;
    options.*missing = "";
    gctx.setInitAuthOptions(options);
    EXPECT_FALSE(gctx.HasIdpInitOptions());
  }
}

TEST(GlobalContextTest, KeyHandlersRunInOrderAndSeeTheNewKey) {
  GlobalContext gctx;
  std::vector<std::string> seen;
  // The handlers read the key through the context itself. If setDeviceKey ran them before storing
  // the key, GetDeviceKey would throw instead of giving the new one.
  gctx.RegisterDeviceKeyChangeHandler(
      [&] { seen.push_back("1:" + gctx.GetDeviceKey().PublicSigningKeyHex()); });
  gctx.RegisterDeviceKeyChangeHandler(
      [&] { seen.push_back("2:" + gctx.GetDeviceKey().PublicSigningKeyHex()); });
  DeviceKey key = DeviceKey::KeyGen();
  gctx.setDeviceKey(std::make_unique<DeviceKey>(key));
  const std::string hex = key.PublicSigningKeyHex();
  EXPECT_EQ(seen, (std::vector<std::string>{"1:" + hex, "2:" + hex}));
  ASSERT_TRUE(gctx.GetDeviceKeyAllowNone().has_value());
  EXPECT_EQ(gctx.GetDeviceKeyAllowNone()->PublicSigningKeyHex(), hex);

  // An empty handler stops the run; the key stays stored.
  GlobalContext other;
  int after = 0;
  // Calling an empty std::function throws std::bad_function_call. It leaves setDeviceKey after the
  // key is stored and before the second handler's turn, so after stays 0.
  other.RegisterDeviceKeyChangeHandler(std::function<void()>());
  other.RegisterDeviceKeyChangeHandler([&] { ++after; });
  EXPECT_THROW(other.setDeviceKey(std::make_unique<DeviceKey>(key)), std::bad_function_call);
  EXPECT_TRUE(other.HasDeviceKey());
  EXPECT_EQ(after, 0);
}

TEST(GlobalContextTest, LogoutRunsItsHandlersThenClearsThePostersCache) {
  GlobalContext gctx;
  std::vector<std::string> journal;
  gctx.RegisterOnLogoutAndDeprovisionHandler([&] { journal.push_back("logout 1"); });
  gctx.RegisterOnLogoutAndDeprovisionHandler([&] { journal.push_back("logout 2"); });
  // Asks the context rather than being told, so the entry shows the state at the moment the
  // handler runs.
  gctx.RegisterDeviceKeyChangeHandler(
      [&] { journal.push_back(gctx.HasDeviceKey() ? "key set" : "key cleared"); });
  gctx.OnLogoutAndDeprovision(mainCtx());  // no poster: handlers only
  // Installed only after the first logout, so the journal covers both the path without a poster
  // and the path with one.
  gctx.setDeviceKeyPoster(std::make_unique<FakePoster>(&gctx, &journal));
  gctx.setDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
  gctx.OnLogoutAndDeprovision(mainCtx());
  // The first logout adds two entries, setDeviceKey adds "key set", and the second logout adds its
  // two handlers, the poster's call and the key handler that call sets off: seven in all.
  EXPECT_EQ(journal, (std::vector<std::string>{"logout 1", "logout 2", "key set", "logout 1",
                                               "logout 2", "ClearCache", "key cleared"}));
  EXPECT_FALSE(gctx.HasDeviceKey());
}

// The Manager's development flag follows the client whichever comes first.
TEST(GlobalContextTest, DevelopmentFlagFollowsTheClientInBothOrders) {
  RecordingApp app;
  // Reads the flag through the task input, the same shared state that running tasks are given.
  auto isDev = [](Manager& manager) {
    return manager.getTaskInput(mainCtx()).state->is_dev.load();
  };
  {
    // Declared before the GlobalContext, which holds it by raw pointer, so it is destroyed after
    // it.
    Manager manager(&app, &app);
    GlobalContext gctx;
    gctx.setManager(&manager);
    EXPECT_FALSE(isDev(manager));
    gctx.setHXClient(std::make_unique<FakeClient>(true));
    EXPECT_TRUE(isDev(manager));
    gctx.setHXClient(std::make_unique<FakeClient>(false));
    EXPECT_FALSE(isDev(manager));
  }
  {
    Manager manager(&app, &app);
    GlobalContext gctx;
    gctx.setHXClient(std::make_unique<FakeClient>(true));
    // The client is known but the Manager is not, so there is nothing to pass the flag to yet.
    EXPECT_FALSE(isDev(manager));
    gctx.setManager(&manager);
    // setManager catches up by taking the flag from the client that is already there.
    EXPECT_TRUE(isDev(manager));
    EXPECT_EQ(gctx.GetManager(), &manager);
  }
}

TEST(GlobalContextTest, AReplacedServiceLivesOnWithItsHolder) {
  GlobalContext gctx;
  bool first_gone = false;
  gctx.setHXClient(std::make_unique<FakeClient>(true, &first_gone));
  // This copy of the shared_ptr is all that keeps the first client alive once the slot is
  // overwritten.
  std::shared_ptr<IHalcyxdClient> held = gctx.GetHXClient();
  gctx.setHXClient(std::make_unique<FakeClient>(false));
  EXPECT_FALSE(first_gone);
  EXPECT_TRUE(held->IsDev());
  EXPECT_FALSE(gctx.GetHXClient()->IsDev());
  held.reset();
  EXPECT_TRUE(first_gone);
}

TEST(GlobalContextTest, ShutdownStopsTelemetryAndDropsWhatIsBoundToTheHost) {
  std::vector<std::string> journal;
  RecordingApp app;
  Manager manager(&app, &app);
  CapturingLogger log;
  // Declared last and so destroyed first, while the journal, the log and the manager it points to
  // still exist.
  GlobalContext gctx;
  gctx.Shutdown(mainCtx());  // nothing set: nothing to do, no throw

  gctx.SetLog(&log);
  gctx.setManager(&manager);
  gctx.setHXClient(std::make_unique<FakeClient>(false));
  gctx.setDeviceKeyPoster(std::make_unique<FakePoster>(&gctx, &journal));
  gctx.setIdpManager(std::make_unique<FakeIdpManager>());
  gctx.setServerKeys(std::make_unique<FakeServerKeys>());
  // Takes a context because the telemetry is started right here, as the "Start" entry shows.
  gctx.setTelemetry(mainCtx(), std::make_unique<FakeTelemetry>(&journal));
  gctx.setUID(UserID("u1"));
  EXPECT_EQ(journal, std::vector<std::string>{"Start"});

  gctx.Shutdown(mainCtx());
  EXPECT_EQ(journal, (std::vector<std::string>{"Start", "Stop"}));
  // A stop that succeeds writes nothing to the log.
  EXPECT_TRUE(log.lines.empty());
  // The server keys log through the sink too: they go with it.
  EXPECT_FALSE(gctx.HasLog() || gctx.HasManager() || gctx.HasHXClient() ||
               gctx.HasDeviceKeyPoster() || gctx.HasIdpManager() || gctx.HasTelemetry() ||
               gctx.HasServerKeys());
  expectNullMember([&] { gctx.GetVa(); }, "va_");
  // What the user is stays.
  EXPECT_EQ(gctx.GetUID(), UserID("u1"));
  // The telemetry slot is empty by now, so Stop is not called again and the journal keeps its two
  // entries.
  gctx.Shutdown(mainCtx());
  EXPECT_EQ(journal.size(), 2u) << "stopped once";
}

TEST(GlobalContextTest, AFailedTelemetryStopIsLoggedOrDropped) {
  for (bool with_log : {true, false}) {
    std::vector<std::string> journal;
    CapturingLogger log;
    GlobalContext gctx;
    if (with_log) gctx.SetLog(&log);
    gctx.setTelemetry(mainCtx(), std::make_unique<FakeTelemetry>(&journal, true));
    EXPECT_NO_THROW(gctx.Shutdown(mainCtx()));
    EXPECT_EQ(journal, (std::vector<std::string>{"Start", "Stop"}));
    if (with_log) {
      ASSERT_EQ(log.lines.size(), 1u);
      // Made of a fixed prefix, the code 7, the operation's name and the text thrown by
      // FakeTelemetry.
      EXPECT_EQ(log.lines[0].text,
                "unable to shutdown Telemetry: <error code:7>: internal error during Shutdown: "
                "pool stuck");
      EXPECT_EQ(log.lines[0].level, LogLevel::kError);
    }
    // The slot is emptied although the stop threw, so a later Shutdown has nothing to stop again.
    EXPECT_FALSE(gctx.HasTelemetry());
  }
}

// The key is hashed byte by byte, each byte taken as signed. The values fit a seed of 0 that takes
// in byte b by seed ^= b + 0x9e3779b9 + (seed << 6) + (seed >> 2), with the result folded the same
// way into a second zero seed. For "a": 0x61 + 0x9e3779b9 = 0x9e377a1a, and adding 0x9e3779b9
// gives 0x13c6ef3d3. For "\xff" the byte counts as -1, giving 0x13c6ef371; taken as 255 it would
// give 0x13c6ef471.
TEST(GlobalContextTest, MapKeysHashSignedBytes) {
  GlobalContext::MapKeyHash hash;
  // Worked by hand from the hash-combine rule, a high byte sign-extended.
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"", 0x9e3779b9},      {"a", 0x13c6ef3d3},      {"ab", 0x296bcc1ef4},
      {"\xff", 0x13c6ef371}, {"u\xe9", 0x296bcc133c},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash(GlobalContext::GetMapKey(UserID(c.first))), static_cast<size_t>(c.second))
        << c.first;
  }
  std::unordered_map<GlobalContext::MapKey, int, GlobalContext::MapKeyHash> map;
  map[GlobalContext::GetMapKey(UserID("user-a"))] = 1;
  map[GlobalContext::GetMapKey(UserID("user-b"))] = 2;
  // A key built anew from the same text finds the first entry: 1 + 10 = 11, and the map stays at
  // two entries.
  map[GlobalContext::GetMapKey(UserID("user-a"))] += 10;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(GlobalContext::GetMapKey(UserID("user-a"))), 11);
  // The length of 3 is passed because a plain literal would end at the zero byte; the extra byte
  // makes a different key.
  EXPECT_NE(GlobalContext::GetMapKey(UserID("ab")),
            GlobalContext::GetMapKey(UserID(std::string("ab\0", 3))));
}

}  // namespace
}  // namespace halcyx
