/*
 * Runs simulated meeting participants, each with its own engine, stores and notice queue, on one
 * main thread owned by the heartbeat driver. Server events and posted actions enter a
 * participant's queue, and RunRound takes them out, applies faults and the queue's hook, delivers
 * them to the engine and ends with a Heartbeat. Web answers come in beside this path through
 * answer, which counts itself in so that stopOnMain can wait before destroying the engine. While
 * the driver runs, engines are started and stopped through RunOnMainThread, which is why
 * main-thread code reads engine_ without engine_mutex_. TestHost owns the participants and takes
 * them down in a fixed order.
 */
#include "support/core/test_host.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

namespace halcyx {
namespace test {

namespace {

// The error must not be null, since rethrowing a null exception_ptr is undefined; the callers here
// pass std::current_exception() from inside a handler.
std::string whatOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a non-standard exception";
  }
}

}  // namespace

// An unset override leaves the current value alone, and a null adapter or manager skips just its
// own settings.
void ApplyTimeouts(const TimeoutOverrides& timeouts, VexoAppAdapter* adapter, Manager* manager) {
  if (adapter != nullptr && timeouts.adapter_reads) {
    adapter->SetReadTimeoutForTesting(*timeouts.adapter_reads);
  }
  if (manager != nullptr && timeouts.task_delay) manager->SetTaskDelayMs(*timeouts.task_delay);
  if (manager != nullptr && timeouts.host_reads) {
    manager->SetHostReadTimeoutForTesting(*timeouts.host_reads);
  }
}

// --- Participant -----------------------------------------------------------------------

Participant::Participant(TestHost* host, HostIdentity identity,
                         std::shared_ptr<FakeSecretStore> secret_store,
                         std::shared_ptr<FakeMemoryStore> memory_store)
    : host_(host),
      identity_(std::move(identity)),
      queue_(std::make_shared<NoticeQueue>()),
      secret_store_(std::move(secret_store)),
      memory_store_(std::move(memory_store)) {
  app_ = std::make_unique<FakeHost>(&host_->Journal(), identity_, &host_->Server(), &lazy_web_);
  service_app_ =
      std::make_unique<FakeServiceApp>(&host_->Journal(), identity_.name + ".service", nullptr);
  mail_app_ = std::make_unique<FakeMailApp>(&host_->Journal(), identity_.name + ".mail", nullptr);
  voicemail_app_ =
      std::make_unique<FakeVoicemailApp>(&host_->Journal(), identity_.name + ".voicemail", nullptr);
}

Participant::~Participant() {
  // The engine holds raw pointers to the app and the stores, so it has to be gone before the
  // members are destroyed.
  if (Running()) stopOnMain();
  endWeb();
}

FakeWebService& Participant::Web() {
  // The service is made on first use, and call_once lets several threads ask for it at the same
  // time and get the same one.
  std::call_once(web_once_, [this] {
    web_ = std::make_unique<FakeWebService>(
        &host_->Journal(), identity_.name, &host_->Routes(), [this] { return generation_.load(); },
        [this](const std::string& text) { answer(text); });
  });
  return *web_;
}

void Participant::endWeb() {
  // A service never made stays unmade: the once flag is closed first. The
  // responder thread must end before the engine gate it reaches.
  std::call_once(web_once_, [] {});
  web_.reset();
}

bool Participant::Running() const {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return engine_ != nullptr;
}

// Must run where no round can run at the same time. A failed Init sets ok to false but leaves the
// engine in place: Running stays true, another Start is refused, and Stop still destroys it.
void Participant::startOnMain(bool* ok) {
  *ok = false;
  if (engine_ != nullptr) {
    ADD_FAILURE() << Name() << ": Start while an engine runs";
    return;
  }
  const EngineFactory& factory = host_->GetOptions().engine;
  if (!factory.create) {
    ADD_FAILURE() << Name() << ": no engine factory";
    return;
  }
  IHalcyx* engine = factory.create();
  // The web service reads this count through its callback, so each engine started gets a number of
  // its own.
  ++generation_;
  {
    // The engine is published before Init, so a web answer that arrives while Init is still
    // running can reach it.
    std::lock_guard<std::mutex> lock(engine_mutex_);
    engine_ = engine;
  }
  *ok = engine->Init(app_.get(), secret_store_.get(), memory_store_.get());
  // Timeouts go to the library inside any wrapper, and only after a successful Init.
  IHalcyx* const library = *ok ? Library(engine) : nullptr;
  if (library != nullptr && factory.apply_timeouts) {
    factory.apply_timeouts(library, host_->GetOptions().timeouts);
  }
  host_->Driver().Wake();
}

void Participant::stopOnMain() {
  IHalcyx* engine = nullptr;
  {
    std::unique_lock<std::mutex> lock(engine_mutex_);
    // Clearing engine_ first makes answer turn new responses away, so in_flight_ can only fall.
    // The wait releases the mutex, which lets running answers count themselves out; destroying the
    // engine before that would pull it from under WebServiceResponse.
    engine = engine_;
    engine_ = nullptr;
    engine_cv_.wait(lock, [this] { return in_flight_ == 0; });
  }
  if (engine == nullptr) return;
  const EngineFactory& factory = host_->GetOptions().engine;
  if (factory.destroy) {
    factory.destroy(engine);
  } else {
    engine->Uninit();
    delete engine;
  }
}

bool Participant::Start() {
  bool ok = false;
  if (!host_->Driver().RunOnMainThread([&] { startOnMain(&ok); })) return false;
  return ok;
}

// Stop and start happen in one main-thread call, so no round falls between them. The queue and the
// secret store are kept, and notices not yet delivered go to the new engine.
bool Participant::Restart(bool new_process) {
  bool ok = false;
  const bool ran = host_->Driver().RunOnMainThread([&] {
    stopOnMain();
    // The engine holds the memory store by raw pointer, so the store may be replaced only between
    // stop and start. A participant that shared the old store keeps it.
    if (new_process) {
      memory_store_ = std::make_shared<FakeMemoryStore>(&host_->Journal(), identity_.name);
    }
    startOnMain(&ok);
  });
  return ran && ok;
}

void Participant::Stop() {
  host_->Driver().RunOnMainThread([this] { stopOnMain(); });
}

// The server gets queue_ itself, so what it sends for this meeting arrives through RunRound. Wake
// asks for a round without waiting for the heartbeat period.
bool Participant::Join(const MeetingDesc& desc, uint64_t roles) {
  const bool joined = host_->Server().Join(desc, identity_.uid, Record(), roles, queue_);
  host_->Driver().Wake();
  return joined;
}

bool Participant::Leave(const std::string& mid, int32_t reason) {
  const bool left = host_->Server().Leave(mid, Record(), reason);
  host_->Driver().Wake();
  return left;
}

bool Participant::UpdateProfile(const std::string& mid, const std::string& profile_name) {
  // This is a copy: the new name goes to the server, while the participant's own record keeps the
  // old one.
  MeetingParticipant p = Record();
  p.profile.un = profile_name;
  const bool updated = host_->Server().UpdateProfile(mid, p);
  host_->Driver().Wake();
  return updated;
}

// The call travels as a notice, so it keeps its place among the server's notices and is subject to
// the same faults and hook. Without an engine it waits in the queue, because RunRound then returns
// before taking anything.
void Participant::Post(const std::string& name, std::function<void(IHalcyx&)> call) {
  Notice n;
  n.kind = NoticeKind::kAction;
  n.action_name = name;
  n.action = std::move(call);
  queue_->Push(std::move(n));
  host_->Driver().Wake();
}

// Skips the queue and its faults. The result is true only if the call ran on an engine; a missed
// deadline and a stopped participant both give false.
bool Participant::OnMain(const std::function<void(IHalcyx&)>& call,
                         std::chrono::milliseconds deadline) {
  bool ran = false;
  const bool done = host_->Driver().RunOnMainThread(
      [&] {
        if (engine_ == nullptr) return;
        call(*engine_);
        ran = true;
      },
      deadline);
  return done && ran;
}

IHalcyx* Participant::Library(IHalcyx* engine) const {
  if (engine == nullptr) return nullptr;
  const EngineFactory& factory = host_->GetOptions().engine;
  return factory.inner ? factory.inner(engine) : engine;
}

// Makes the provider, the DNS records and the key server agree on one account. The provider is
// kept as a raw pointer and must outlive its use in AddIdpOptions. Token and e-mail address each
// need at least 8 bytes, or Register throws before the account is stored.
void Participant::GiveIdpAccount(IdpAccount account, FakeIdentityProvider* provider, FakeDns* dns,
                                 FakeKeyServer* keys) {
  provider->AddUser(account.provider_token,
                    FakeIdentityProvider::User{account.email, account.name});
  dns->SetRecords(account.adn, {"v=vexoadn net.vexo.id.commercial=" + provider->Domain()});
  halcyxd::v1::VakInfo info;
  info.set_email(account.email);
  info.set_adn(account.adn);
  info.set_idp_domain(provider->Domain());
  keys->SetAccount(std::string(identity_.uid), info);
  host_->Canary().Register("provider access token", account.provider_token);
  host_->Canary().Register("e-mail address", account.email);
  std::lock_guard<std::mutex> lock(account_mutex_);
  account_ = std::move(account);
  account_provider_ = provider;
}

std::optional<IdpAccount> Participant::Account() const {
  std::lock_guard<std::mutex> lock(account_mutex_);
  return account_;
}

FakeIdentityProvider* Participant::AccountProvider() const {
  std::lock_guard<std::mutex> lock(account_mutex_);
  return account_provider_;
}

void Participant::AddIdpOptions(InitUserPersistentAuthOptions* options) const {
  std::lock_guard<std::mutex> lock(account_mutex_);
  // Without an account the options stay as the caller filled them.
  if (!account_) return;
  options->login_email = account_->email;
  options->idp_domain = account_provider_->Domain();
  options->adn = account_->adn;
  options->idp_extra = FakeIdentityProvider::kDefaultSnapshotPath;
}

bool Participant::ShareIdentity(const MeetingDesc& desc, bool show_email, bool show_name) {
  // A copy is taken, so account_mutex_ is not held while the engine runs.
  const std::optional<IdpAccount> account = Account();
  if (!account) return false;
  bool taken = false;
  const bool ran = OnMain([&](IHalcyx& engine) {
    taken = engine
                .ShareIDPAttestation(desc, show_name, show_email, account->provider_token,
                                     std::string())
                .HasResult();
  });
  return ran && taken;
}

bool Participant::UnshareIdentity(const MeetingDesc& desc) {
  bool taken = false;
  const bool ran =
      OnMain([&](IHalcyx& engine) { taken = engine.UnshareIDPAttestation(desc).HasResult(); });
  return ran && taken;
}

void Participant::Stall() { host_->Driver().Stall(this); }

void Participant::Resume() { host_->Driver().Resume(this); }

void Participant::SetFaults(std::vector<NoticeFault> faults) {
  std::vector<Notice> held;
  {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    // Notices a former plan held back are not lost with it.
    for (uint64_t i = 0; i < 1000 && faults_.Held() > 0; ++i) {
      faults_.Tick();
      for (auto& n : faults_.Due()) held.push_back(std::move(n));
    }
    faults_ = NoticeFaults(std::move(faults));
  }
  // Pushed after faults_mutex_ is released, so the two locks are not nested.
  for (auto& n : held) queue_->Push(std::move(n));
  host_->Driver().Wake();
}

size_t Participant::FaultHits() const {
  std::lock_guard<std::mutex> lock(faults_mutex_);
  return faults_.Hits();
}

void Participant::SetRoundWork(std::function<void(IHalcyx&)> work) {
  std::lock_guard<std::mutex> lock(faults_mutex_);
  round_work_ = std::move(work);
}

Participant::MainThreadCall Participant::LongestMainThreadCall() const {
  std::lock_guard<std::mutex> lock(faults_mutex_);
  return longest_;
}

void Participant::ResetLongestMainThreadCall() {
  std::lock_guard<std::mutex> lock(faults_mutex_);
  longest_ = MainThreadCall();
}

// Keeps the longest call so far; on a tie the earlier one stays. The what function runs only for a
// new maximum, which saves building descriptions, and it runs under faults_mutex_, so it must not
// take that mutex.
void Participant::timed(const std::function<void()>& call,
                        const std::function<std::string()>& what) {
  const auto start = std::chrono::steady_clock::now();
  call();
  const auto took = std::chrono::steady_clock::now() - start;
  std::lock_guard<std::mutex> lock(faults_mutex_);
  if (took > longest_.took) longest_ = MainThreadCall{took, what()};
}

void Participant::deliver(IHalcyx& engine, const Notice& n) {
  switch (n.kind) {
    case NoticeKind::kJoinMeeting:
      engine.JoinMeeting(n.uid, "", n.desc, n.participant);
      break;
    case NoticeKind::kLeaveMeeting:
      engine.LeaveMeeting(n.desc);
      break;
    case NoticeKind::kParticipantJoin:
      engine.OnParticipantJoin(n.desc, n.participant);
      break;
    case NoticeKind::kParticipantLeave:
      engine.OnParticipantLeave(n.desc, n.participant,
                                static_cast<ParticipantLeftReason>(n.reason));
      break;
    case NoticeKind::kProfileUpdate:
      engine.OnParticipantProfileUpdate(n.desc, n.participant);
      break;
    case NoticeKind::kSetLeader:
      engine.SetLeader(n.desc, n.participant);
      break;
    case NoticeKind::kLockState:
      engine.SyncMeetingLockServerState(n.desc, n.locked);
      break;
    case NoticeKind::kMeetingValueChanged:
      engine.OnMeetingValueChanged(n.desc, n.key, n.value);
      break;
    case NoticeKind::kMeetingValueDeleted:
      engine.OnMeetingValueDeleted(n.desc, n.key);
      break;
    case NoticeKind::kBulletinBoardPost:
      engine.OnBulletinBoardPost(n.desc, n.item);
      break;
    case NoticeKind::kBulletinBoardItemsReady:
      engine.OnBulletinBoardItemsReady(n.desc, n.text);
      break;
    case NoticeKind::kAction:
      // An action posted with an empty function counts as delivered but does nothing.
      if (n.action) n.action(engine);
      break;
  }
}

// Runs on the main thread. The order is notices whose hold has ended, the host's round work, the
// queued batch, then Heartbeat. Every call into the engine is wrapped so that an exception fails
// the test instead of ending the main thread.
void Participant::RunRound() {
  if (engine_ == nullptr) return;
  std::function<void(IHalcyx&)> work;
  {
    std::vector<Notice> due;
    {
      std::lock_guard<std::mutex> lock(faults_mutex_);
      // The work is copied out so that it runs without the lock and may itself call SetRoundWork
      // or SetFaults.
      work = round_work_;
      due = faults_.Due();
      faults_.Tick();
    }
    // Behind what arrived while they were held.
    for (auto& n : due) queue_->Push(std::move(n));
  }
  if (work) {
    timed(
        [&] {
          try {
            work(*engine_);
          } catch (...) {
            ADD_FAILURE() << Name() << ": the host's own round work threw: "
                          << whatOf(std::current_exception());
          }
        },
        [] { return std::string("the host's round work"); });
    // The round work may have stopped the engine; the notices then stay in the queue for the next
    // one.
    if (engine_ == nullptr) return;
  }
  // Taken after the round work, so notices it pushed are in this batch. Those pushed during
  // delivery wait for a later round.
  std::deque<Notice> batch = queue_->TakeAll();
  const NoticeHook hook = queue_->Hook();
  while (!batch.empty()) {
    // A notice may end or restart the engine; what is left goes to the
    // engine that is there then, or back to the queue.
    if (engine_ == nullptr) {
      queue_->Putback(std::move(batch));
      return;
    }
    Notice n = std::move(batch.front());
    batch.pop_front();
    NoticeVerdict verdict = NoticeVerdict::kDeliver;
    // A released notice skips both the faults and the hook, otherwise it could be held again and
    // never arrive.
    if (!n.released) {
      std::lock_guard<std::mutex> lock(faults_mutex_);
      verdict = faults_.Decide(n);
    }
    if (verdict == NoticeVerdict::kHold) continue;  // the faults keep it for later
    // The hook is asked only when the faults chose plain delivery, so a drop or a duplicate
    // decided there stands.
    if (verdict == NoticeVerdict::kDeliver && !n.released && hook) verdict = hook(n);
    if (verdict == NoticeVerdict::kHold) {
      // A hold asked for by the hook is kept by the queue, unlike one from the fault plan above.
      queue_->Hold(std::move(n));
      continue;
    }
    if (verdict == NoticeVerdict::kDrop) {
      queue_->NoteDropped(n);
      continue;
    }
    const int times = verdict == NoticeVerdict::kDuplicate ? 2 : 1;
    // engine_ is read again for each copy. If the first copy stops the engine, the second is
    // skipped; if it restarts the engine, the second goes to the new one.
    for (int i = 0; i < times && engine_ != nullptr; ++i) {
      timed(
          [&] {
            try {
              deliver(*engine_, n);
            } catch (...) {
              ADD_FAILURE() << Name() << ": " << n.Describe()
                            << " threw into the host: " << whatOf(std::current_exception());
            }
          },
          [&] { return n.Describe(); });
      queue_->NoteDelivered(n);
    }
  }
  if (engine_ == nullptr) return;
  timed(
      [&] {
        try {
          engine_->Heartbeat();
        } catch (...) {
          ADD_FAILURE() << Name()
                        << ": Heartbeat threw into the host: " << whatOf(std::current_exception());
        }
      },
      [] { return std::string("Heartbeat"); });
}

// Called by the web service, possibly while the main thread is stopping the engine. Counting in
// under the same lock that reads engine_ keeps the engine alive for the call, and the lock is not
// held during it, so the engine may call back freely.
void Participant::answer(const std::string& text) {
  IHalcyx* engine = nullptr;
  {
    std::lock_guard<std::mutex> lock(engine_mutex_);
    if (engine_ == nullptr) return;
    engine = engine_;
    ++in_flight_;
  }
  try {
    engine->WebServiceResponse(text);
  } catch (...) {
    ADD_FAILURE() << Name() << ": WebServiceResponse threw into the host: "
                  << whatOf(std::current_exception());
  }
  {
    // The catch above lets control reach this even when the engine throws; a missed decrement
    // would leave stopOnMain waiting forever.
    std::lock_guard<std::mutex> lock(engine_mutex_);
    --in_flight_;
  }
  engine_cv_.notify_all();
}

// --- TestHost ------------------------------------------------------------------------------

TestHost::TestHost(Options options)
    : options_(std::move(options)), journal_(&main_), driver_(&main_, options_.heartbeat_period) {
  if (options_.start_driver) driver_.Start();
}

TestHost::~TestHost() {
  // With the driver stopped no round can run, so the engines can be stopped directly from this
  // thread.
  driver_.Stop();
  std::vector<Participant*> all = Participants();
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->stopOnMain();
  // Checked after every engine has stopped, so that lines logged during shutdown are scanned as
  // well.
  if (options_.check_secrets) canary_.Check(journal_);
  for (Participant* p : all) driver_.Remove(p);
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.clear();
}

Participant& TestHost::Add(const std::string& name, Participant* share_device,
                           Participant* share_process) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = participants_.size();
  }
  // The mutex is released by now because the other overload locks it again. In an empty host n is
  // 0, and the identity gets number 1.
  return Add(HostIdentity::FromName(name, n + 1), share_device, share_process);
}

// The two kinds of sharing are independent: a shared device gives the same secret store, a shared
// process the same memory store, and whatever is not shared is created fresh. The returned
// reference survives later additions, since the list holds pointers.
Participant& TestHost::Add(HostIdentity identity, Participant* share_device,
                           Participant* share_process) {
  std::shared_ptr<FakeSecretStore> secret_store =
      share_device != nullptr ? share_device->secret_store_
                              : std::make_shared<FakeSecretStore>(&journal_, identity.name);
  if (options_.watch_secret_stores) secret_store->WatchWith(&canary_);
  auto memory_store = share_process != nullptr
                          ? share_process->memory_store_
                          : std::make_shared<FakeMemoryStore>(&journal_, identity.name);
  std::unique_ptr<Participant> p(
      new Participant(this, std::move(identity), std::move(secret_store), std::move(memory_store)));
  Participant* raw = p.get();
  std::function<void(Participant&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    participants_.push_back(std::move(p));
    hook = on_add_;
  }
  // Runs without the mutex, so the hook may call Participants, and before the driver knows the
  // participant, so its setup is in place before the first round.
  if (hook) hook(*raw);
  driver_.Add(raw);
  return *raw;
}

void TestHost::OnAdd(std::function<void(Participant&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_add_ = std::move(hook);
}

// The pointers are borrowed and stay valid until the host is destroyed.
std::vector<Participant*> TestHost::Participants() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Participant*> all;
  for (const auto& p : participants_) all.push_back(p.get());
  return all;
}

MeetingDesc TestHost::Meeting(const std::string& mid, MeetingType type) {
  MeetingDesc desc;
  desc.meeting_number = "n-" + mid;
  desc.mid = mid;
  desc.type = type;
  return desc;
}

}  // namespace test
}  // namespace halcyx
