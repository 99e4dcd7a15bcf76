// The multi-participant test host: several participants, each its own
// library instance with its own host, meet in one process around one
// meeting server, one web-service route table and one main thread.
//
// Pieces (each header documents its own knobs and choices):
// - call_journal.h: the one recorder and the main-thread check;
// - meeting_server.h: meeting values, the bulletin board, the roster;
// - notices.h: what the host tells an engine, queued per participant, and
//   the hook that can hold, drop or duplicate it;
// - fake_host.h: the host applications of one participant;
// - fake_stores.h: the secret store of a device, the memory store of a host
//   process, with fault injection;
// - fake_web_service.h: routes to in-process back ends and their knobs;
// - fake_key_server.h: the key server as such a back end (Install it on
//   Routes()), with its checks, records and scripts;
// - heartbeat_driver.h: the rounds, PumpUntil, Stall and Resume;
// - secret_canary.h: the leak check over log lines and error texts.
//
// The choices that tests most often lean on:
// - A stored meeting-value write echoes to every participant, the writer
//   included; a compare-and-set whose expected bytes differ from the stored
//   ones changes and echoes nothing; deleting nothing echoes nothing.
// - A public post echoes to every participant, its author included; a
//   private post only to its target, and GetFromBoard shows a private post
//   only to its target (not even to its author).
// - The joiner hears JoinMeeting, the others already there, the lock state
//   when locked, the leader when named, then items-ready for "pkp" and "ist".
// - The host never answers inside WebServiceRequest; nothing is answered
//   after a cancel request or to an engine that has since been restarted;
//   an unrouted request gets a transport-error answer "no route for GET
//   <url without query>" or "no route for TXT <domain>".
// - A missing secret-store name answers true with an empty value; a missing
//   memory-store key answers false.
// - Every host call but WebServiceRequest must come on the main thread; one
//   that does not fails the test with the callback's name.
//
// Typical use:
//   TestHost host(TestHost::Options{factory});
//   Participant& alice = host.Add("alice");
//   Participant& bob = host.Add("bob");
//   ASSERT_TRUE(alice.Start() && bob.Start());
//   alice.Join(host.Meeting("m1"));
//   bob.Join(host.Meeting("m1"));
//   host.Server().SetLeader("m1", alice.Record());
//   ASSERT_TRUE(host.PumpUntil([&] { return ...; }));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "support/core/call_journal.h"
#include "support/core/fake_dns.h"
#include "support/core/fake_host.h"
#include "support/core/fake_identity_provider.h"
#include "support/core/fake_key_server.h"
#include "support/core/fake_stores.h"
#include "support/core/fake_web_service.h"
#include "support/core/heartbeat_driver.h"
#include "support/core/meeting_server.h"
#include "support/core/notices.h"
#include "support/core/secret_canary.h"

namespace halcyx {
namespace test {

// TimeoutOverrides shorten the library's waits, through the test-only
// setters of their owners. A field left empty keeps the library's default.
struct TimeoutOverrides {
  std::optional<std::chrono::nanoseconds> adapter_reads;  // the host adapter's 20 s reads
  std::optional<std::chrono::milliseconds> task_delay;    // the task manager's 30 s delay
  std::optional<std::chrono::nanoseconds> host_reads;     // the board and secret-store 5 s reads
};

// ApplyTimeouts hands the overrides to the owners' test-only setters: the
// adapter's read time-out, the task manager's delay and its read time-out.
// A null owner is skipped.
void ApplyTimeouts(const TimeoutOverrides& timeouts, VexoAppAdapter* adapter, Manager* manager);

// EngineFactory makes and ends a participant's engine. Only the engine knows
// where its adapter and task manager live, so `apply_timeouts`, when set,
// hands them the overrides (through ApplyTimeouts); it runs on the main
// thread after every Init that returned true, with the library engine that
// `inner` names.
struct EngineFactory {
  std::function<IHalcyx*()> create;
  // destroy ends an engine; when empty, Uninit and then delete.
  std::function<void(IHalcyx*)> destroy;
  std::function<void(IHalcyx*, const TimeoutOverrides&)> apply_timeouts;
  // inner, for an engine that is a host of its own around the library (the
  // module's adapter, say), is the library engine behind it: what the tests'
  // looks inside and test-only settings reach; null while there is none.
  // When empty the engine is the library engine itself.
  std::function<IHalcyx*(IHalcyx*)> inner;
};

class TestHost;

// IdpAccount is a participant's account at the fake identity provider: the
// access token the provider knows it by, the e-mail and name the provider
// puts in its attestations, and the account domain the DNS delegates to the
// provider. A participant without one behaves as a host without an
// identity provider.
struct IdpAccount {
  std::string provider_token;
  std::string email;
  std::string name;
  std::string adn = "example.test";
};

// Participant is one library instance and its host: a FakeHost (meeting
// application), the secret store of its device and the memory store of its
// host process, its own web service and its notice queue. Its main thread
// is the test host's. Engine calls of a test go through Post (queued like
// any notice) or OnMain (run now); never call the engine from another
// thread.
class Participant : public HeartbeatDriver::Client {
 public:
  ~Participant() override;
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  const std::string& Name() const { return identity_.name; }
  const HostIdentity& Identity() const { return identity_; }
  // Record is the participant's MeetingParticipant.
  MeetingParticipant Record() const { return identity_.Participant(); }

  FakeHost& App() { return *app_; }
  FakeServiceApp& ServiceApp() { return *service_app_; }
  FakeMailApp& MailApp() { return *mail_app_; }
  FakeVoicemailApp& VoicemailApp() { return *voicemail_app_; }
  FakeSecretStore& SecretStore() { return *secret_store_; }
  FakeMemoryStore& MemoryStore() { return *memory_store_; }
  // Web is the participant's web service; it starts its responder thread
  // when it is first needed, so a test that makes no request starts none.
  FakeWebService& Web();
  NoticeQueue& Notices() { return *queue_; }

  // Start makes the engine and calls Init(app, secret store, memory store)
  // on the main thread; returns Init's answer (false, with a test failure,
  // when there is no factory or an engine runs already).
  bool Start();
  // Restart ends the engine and starts a new one with the same application
  // and secret store, and the same memory store unless `new_process` asks
  // for a fresh one (a new host process). Queued notices stay queued for
  // the new engine; answers to the old engine's web requests are dropped.
  bool Restart(bool new_process = false);
  // Stop ends the engine on the main thread; the participant then takes no
  // part in the rounds and its notices stay queued.
  void Stop();
  bool Running() const;
  // Generation counts the engines made so far (0 before the first Start).
  uint64_t Generation() const { return generation_.load(); }

  // Join puts the participant in the meeting's roster with `roles` (the
  // attendee bit by default); Leave takes it out with `reason` (1 left, 0
  // kicked). What the engines are told is listed in meeting_server.h.
  bool Join(const MeetingDesc& desc, uint64_t roles = 1);
  bool Leave(const std::string& mid, int32_t reason = 1);
  // UpdateProfile gives the participant a new profile name in the meeting.
  bool UpdateProfile(const std::string& mid, const std::string& profile_name);

  // Post queues a call into the engine, delivered in order with the other
  // notices; `name` names it for hooks and journals.
  void Post(const std::string& name, std::function<void(IHalcyx&)> call);
  // OnMain runs `call` on the engine on the main thread now and waits for
  // it; false when there is no engine or the deadline passed.
  bool OnMain(const std::function<void(IHalcyx&)>& call,
              std::chrono::milliseconds deadline = HeartbeatDriver::kDefaultDeadline);
  // Library is the library engine behind `engine`, the participant's
  // engine, as the engine factory's `inner` names it (`engine` itself
  // without one); null when there is none. Main thread, like the engine.
  IHalcyx* Library(IHalcyx* engine) const;

  // Stall and Resume take the participant out of the rounds and back in.
  void Stall();
  void Resume();

  // GiveIdpAccount makes `account` the participant's, before its user is
  // set up: `provider` knows the account's token, e-mail and name, `dns`
  // delegates the account domain to the provider, `keys` holds the account
  // details (e-mail, account domain, provider domain) for the participant's
  // user, and the canary looks for the token and the e-mail address.
  // None of the fakes is owned; all must outlive the participant's engine.
  void GiveIdpAccount(IdpAccount account, FakeIdentityProvider* provider, FakeDns* dns,
                      FakeKeyServer* keys);
  // Account is the participant's account, if it has one; AccountProvider
  // the provider that holds it (null without one).
  std::optional<IdpAccount> Account() const;
  FakeIdentityProvider* AccountProvider() const;
  // AddIdpOptions writes the account's identity-provider texts into the
  // set-up options (login e-mail, provider domain, account domain, snapshot
  // path); without an account it leaves them alone.
  void AddIdpOptions(InitUserPersistentAuthOptions* options) const;
  // ShareIdentity and UnshareIdentity make the host's sharing calls for
  // meeting `desc` on the main thread now, as a host does: sharing hands
  // the engine the account's provider access token (no ID token). True
  // when the engine took the call (a result, not an error).
  bool ShareIdentity(const MeetingDesc& desc, bool show_email, bool show_name);
  bool UnshareIdentity(const MeetingDesc& desc);

  // SetNoticeHook decides on each notice before it is delivered (null:
  // deliver all); ReleaseHeld lets the held notices go, in order, at the
  // next round.
  void SetNoticeHook(NoticeHook hook) { queue_->SetHook(std::move(hook)); }
  size_t ReleaseHeld() { return queue_->ReleaseHeld(); }

  // SetFaults replaces the participant's delivery faults (none: an empty
  // list); they decide on each notice before the notice hook does, and a
  // notice they let through late is not asked about again. FaultHits counts
  // the notices they hit since the last SetFaults. Any thread.
  void SetFaults(std::vector<NoticeFault> faults);
  size_t FaultHits() const;

  // SetRoundWork gives the participant's host work of its own on the main
  // thread, run with the engine at the start of each of its rounds (null:
  // none): a sleep makes the main thread slow, a call into the engine makes
  // it busy with the library. Any thread.
  void SetRoundWork(std::function<void(IHalcyx&)> work);

  // MainThreadCall is the longest single call on the main thread into the
  // engine that the participant's rounds made (round work, a notice's
  // delivery or Heartbeat), and what it was.
  struct MainThreadCall {
    std::chrono::nanoseconds took{0};
    std::string what;
  };
  MainThreadCall LongestMainThreadCall() const;
  void ResetLongestMainThreadCall();

  // RunRound delivers the queued notices, then calls Heartbeat. The driver
  // calls it; a test that drives rounds itself calls TestHost::Round.
  void RunRound() override;

 private:
  friend class TestHost;
  Participant(TestHost* host, HostIdentity identity, std::shared_ptr<FakeSecretStore> secret_store,
              std::shared_ptr<FakeMemoryStore> memory_store);

  void startOnMain(bool* ok);
  void stopOnMain();
  void deliver(IHalcyx& engine, const Notice& notice);
  // timed runs `call` and keeps it when it is the longest so far.
  void timed(const std::function<void()>& call, const std::function<std::string()>& what);
  void endWeb();
  // answer hands a web-service answer to the engine, from the responder
  // thread; the engine cannot be ended while it runs.
  void answer(const std::string& text);

  TestHost* host_;
  const HostIdentity identity_;
  std::shared_ptr<NoticeQueue> queue_;
  std::shared_ptr<FakeSecretStore> secret_store_;
  std::shared_ptr<FakeMemoryStore> memory_store_;
  std::atomic<uint64_t> generation_{0};
  // LazyWebService hands requests to Web(), made on first use. It is made
  // before the applications that use it; the service is ended after the
  // engine.
  class LazyWebService : public IWebService {
   public:
    explicit LazyWebService(Participant* owner) : owner_(owner) {}
    void WebServiceRequest(const std::string& request) override {
      owner_->Web().WebServiceRequest(request);
    }

   private:
    Participant* owner_;
  };

  LazyWebService lazy_web_{this};
  std::once_flag web_once_;
  std::unique_ptr<FakeWebService> web_;  // set once, under web_once_
  std::unique_ptr<FakeHost> app_;
  std::unique_ptr<FakeServiceApp> service_app_;
  std::unique_ptr<FakeMailApp> mail_app_;
  std::unique_ptr<FakeVoicemailApp> voicemail_app_;

  // engine_ is written only on the main thread, under engine_mutex_, and
  // read there without it; the responder reads it under the mutex and
  // counts itself in in_flight_ while it calls the engine unlocked.
  mutable std::mutex engine_mutex_;
  std::condition_variable engine_cv_;
  IHalcyx* engine_ = nullptr;  // guarded by engine_mutex_ (see above)
  int in_flight_ = 0;          // guarded by engine_mutex_

  mutable std::mutex account_mutex_;
  std::optional<IdpAccount> account_;                 // guarded by account_mutex_
  FakeIdentityProvider* account_provider_ = nullptr;  // guarded by account_mutex_

  mutable std::mutex faults_mutex_;
  NoticeFaults faults_;                       // guarded by faults_mutex_
  std::function<void(IHalcyx&)> round_work_;  // guarded by faults_mutex_
  MainThreadCall longest_;                    // guarded by faults_mutex_
};

// TestHost owns the shared pieces and the participants. Knobs:
// - Options::engine makes the engines (required before Start);
// - Options::timeouts are applied after every successful Init;
// - Options::heartbeat_period is the driver thread's pause between rounds;
// - Options::start_driver false leaves the driving to the test (Round,
//   PumpUntil on the test thread, which is then the main thread);
// - Options::check_secrets false skips the canary check at the end;
// - Options::watch_secret_stores false keeps the canary from registering
//   the values the library stores in the secret stores (FakeSecretStore).
// The destructor stops the driver, ends every engine on the calling thread
// (the main thread by then), and then checks the canary: a registered
// secret in any recorded log line or error text fails the test.
class TestHost {
 public:
  struct Options {
    EngineFactory engine;
    TimeoutOverrides timeouts;
    std::chrono::microseconds heartbeat_period{500};
    bool start_driver = true;
    bool check_secrets = true;
    bool watch_secret_stores = true;
  };

  explicit TestHost(Options options);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Add makes a participant named `name` with HostIdentity::FromName (uqid
  // counted from 1), its own device and its own host process. `share_device`
  // or `share_process` name a participant whose secret store or memory store
  // it uses instead.
  Participant& Add(const std::string& name, Participant* share_device = nullptr,
                   Participant* share_process = nullptr);
  Participant& Add(HostIdentity identity, Participant* share_device = nullptr,
                   Participant* share_process = nullptr);
  std::vector<Participant*> Participants() const;
  // OnAdd runs `hook` with each participant added from now on, before Add
  // returns and before its engine starts (null: none): faults meant for a
  // newcomer's stores from its first call on, say.
  void OnAdd(std::function<void(Participant&)> hook);

  // Meeting is the descriptor of meeting `mid`: meeting number "n-<mid>".
  static MeetingDesc Meeting(const std::string& mid, MeetingType type = MeetingTypeMaster);

  // PumpUntil and Round are the driver's.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds deadline = HeartbeatDriver::kDefaultDeadline) {
    return driver_.PumpUntil(done, deadline);
  }
  void Round() { driver_.Round(); }

  MeetingServer& Server() { return server_; }
  WebRoutes& Routes() { return routes_; }
  CallJournal& Journal() { return journal_; }
  SecretCanary& Canary() { return canary_; }
  HeartbeatDriver& Driver() { return driver_; }
  MainThread& Main() { return main_; }
  const Options& GetOptions() const { return options_; }

 private:
  const Options options_;
  MainThread main_;
  CallJournal journal_;
  MeetingServer server_;
  WebRoutes routes_;
  SecretCanary canary_;
  HeartbeatDriver driver_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Participant>> participants_;  // guarded by mutex_
  std::function<void(Participant&)> on_add_;                // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
