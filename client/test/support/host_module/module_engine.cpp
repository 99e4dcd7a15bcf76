/*
 * Carries library-engine calls into a module's host-facing interface and turns the answers back
 * into library types. Init builds the store provider, obtains the adapter and joins the two;
 * JoinMeeting then adds one host object and one session per meeting to a map under a lock.
 * Per-meeting calls look their session up in that map, convert their arguments to host records and
 * call the session with the lock released. Teardown runs in a fixed order, because sessions and
 * adapter still point at the host objects. At the end stand the engine factory and the key source
 * that reads through these sessions.
 */
#include "support/host_module/module_engine.h"

#include <stdexcept>
#include <utility>

#include "host_module/conf_session.h"
#include "host_module/type_bridge.h"
#include "support/core/fake_host.h"
#include "support/engine/engine_access.h"
#include "support/host_module/values.h"

namespace halcyx {
namespace test {

namespace VX = VxObCryptoNS;

namespace {

// The noreturn mark lets the functions below that must give a result consist of this call alone,
// with no return statement after it.
[[noreturn]] void noDoor(const char* operation) {
  throw std::runtime_error(std::string("ModuleEngine::") + operation +
                           ": the module has no door for it");
}

// Getters and attestation calls answer this for a meeting that is not joined, with code 1 and the
// operation's name, such as "GetMeetingKey: no session for the meeting".
ErrorDesc noSession(const char* operation) {
  return Error(1, std::string(operation) + ": no session for the meeting");
}

}  // namespace

ModuleEngine::ModuleEngine() = default;

// The flag is kept apart from the pointer so that a null `loaded` still counts as the loaded case:
// Init then fails instead of quietly making an in-process part.
ModuleEngine::ModuleEngine(VX::IVxObCrypto* loaded) : from_loaded_(true), loaded_(loaded) {}

ModuleEngine::~ModuleEngine() { end(); }

IHalcyx* ModuleEngine::Library() const {
  // A loaded module's objects are of its own build: nothing to reach into.
  if (from_loaded_) return nullptr;
  // A null conf_ casts to null as well, so before Init and after Uninit the result is null without
  // a check of its own.
  auto* conf = dynamic_cast<VX::VxObConfCrypto*>(conf_);
  return conf != nullptr ? conf->Library() : nullptr;
}

// Two descriptors that agree in number, mid and type name the same session. The type is cast to a
// plain integer to fit the tuple that orders the map.
ModuleEngine::Key ModuleEngine::keyOf(const MeetingDesc& desc) {
  return Key(desc.meeting_number, desc.mid, static_cast<int32_t>(desc.type));
}

// The lock ends with the lookup, so callers enter the module without it. That matters because
// mutex_ is not recursive: a callback that asked for HostSession or SessionCount on the same
// thread while it was held would deadlock. The pointer is good only until the meeting is left or
// the engine ends.
VX::IVxObConfSession* ModuleEngine::session(const MeetingDesc& desc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = joined_.find(keyOf(desc));
  return found != joined_.end() ? found->second.session : nullptr;
}

VX::IVxObConfSession* ModuleEngine::Session(const MeetingDesc& desc) const {
  return session(desc);
}

// The engine keeps ownership of the returned object; LeaveMeeting and Uninit destroy it.
TestHostSession* ModuleEngine::HostSession(const MeetingDesc& desc) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = joined_.find(keyOf(desc));
  return found != joined_.end() ? found->second.host.get() : nullptr;
}

size_t ModuleEngine::SessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return joined_.size();
}

// May run more than once, as Uninit followed by the destructor does: the second run finds an empty
// map and null pointers, and had_adapter is false, so a loaded part is not asked to release its
// adapter twice.
void ModuleEngine::end() {
  std::map<Key, Joined> joined;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping the map out empties joined_ at once while the host objects live on in the local
    // map. Lookups made during the teardown find no session, and the module is called without the
    // lock.
    joined.swap(joined_);
  }
  // The host lets its sessions go before the adapter; the adapter's end
  // shuts the library down, which may still log through the provider, so
  // the host objects go last.
  const bool had_adapter = conf_ != nullptr;
  if (had_adapter) {
    for (auto& entry : joined) conf_->RemoveSession(entry.second.session);
  }
  // Cleared before the release below, so that a call reaching this engine during the shutdown
  // finds no adapter and returns early instead of using one that is going away.
  conf_ = nullptr;
  if (crypto_) crypto_->ReleaseConfCrypto();
  crypto_.reset();
  // A loaded module's part stays its host's; only the adapter it made goes.
  if (loaded_ != nullptr && had_adapter) loaded_->ReleaseConfCrypto();
  joined.clear();
  provider_.reset();
}

// Gives false when no adapter can be had or the adapter does not report ready. In the second case
// conf_ stays set, so another Init throws until Uninit has run.
bool ModuleEngine::Init(IVexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) {
  if (crypto_ || conf_ != nullptr) {
    throw std::logic_error("ModuleEngine::Init: already initialised");
  }
  // The journal and the participant's name come from the fake host, so another kind of application
  // is refused. A null `app` casts to null and is refused the same way.
  auto* common = dynamic_cast<FakeAppCommon*>(app);
  if (common == nullptr) {
    throw std::invalid_argument("ModuleEngine::Init: the application is not a test host's");
  }
  app_ = app;
  journal_ = common->Journal();
  // A participant named "p1" is journalled here as "p1.module", which keeps the host objects'
  // entries apart from those under its own name.
  who_ = common->Who() + kWhoSuffix;
  TestStoreProvider::Backing backing;
  // One object fills four roles: IVexoApp converts to each of the interfaces that these fields
  // point to.
  backing.app = app;
  backing.web = app;
  backing.ipc = app;
  backing.proxy = app;
  backing.secrets = secret_store;
  backing.memory = memory_store;
  provider_ = std::make_unique<TestStoreProvider>(journal_, who_, backing);
  if (from_loaded_) {
    if (loaded_ == nullptr) return false;
    conf_ = loaded_->GetConfCrypto();
  } else {
    crypto_ = std::make_unique<VX::VxObCrypto>();
    conf_ = crypto_->GetConfCrypto();
  }
  if (conf_ == nullptr) {
    crypto_.reset();
    return false;
  }
  // The adapter keeps using the provider after this call, so provider_ must stay alive until the
  // adapter has been released; end() resets it last. Readiness is asked only once the provider is
  // in place.
  conf_->SetStoreProvider(provider_.get());
  return IsInited();
}

bool ModuleEngine::IsInited() {
  return conf_ != nullptr && conf_->IsReady(VX::HostSSLVerifyInfo());
}

void ModuleEngine::Uninit() { end(); }

void ModuleEngine::WebServiceResponse(const std::string& answer) {
  // The answer text crosses unchanged.
  if (conf_ != nullptr) conf_->WebServiceResponse(VX::toHostBytes(answer));
}

// Dropped without an error when there is no adapter, as are the other calls here that go straight
// to it; GetHasDeviceKeyInSecretStore answers false instead.
void ModuleEngine::InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& address,
                                          const InitUserPersistentAuthOptions& options) {
  if (conf_ == nullptr) return;
  VX::HostUserRecord user;
  // The host record has generic text slots: the hardware id goes in text_1 and the access token in
  // text_4. Slots not set here keep their defaults.
  user.text_1 = VX::toHostText(hardware_id);
  user.uid = VX::toHostText(uid);
  user.text_4 = VX::toHostText(access_token);
  VX::HostAuthOptions host_options;
  host_options.ephemeral = options.is_ephemeral ? 1 : 0;
  host_options.anonymous = options.is_anonymous ? 1 : 0;
  host_options.login_email = VX::toHostText(options.login_email);
  host_options.idp_domain = VX::toHostText(options.idp_domain);
  host_options.adn = VX::toHostText(options.adn);
  // The names differ on the two sides: the library's idp_extra travels in the host's
  // idp_snapshot_path.
  host_options.idp_snapshot_path = VX::toHostText(options.idp_extra);
  conf_->InitUserPersistentAuth(user, VX::toHostText(address), host_options);
}

void ModuleEngine::IncomingIPCMessage(const std::string& message) {
  if (conf_ == nullptr) return;
  // Hands over a view of the caller's string, not a copy made here, so the pointer holds only
  // while `message` lives.
  conf_->IncomingIPCMessage(reinterpret_cast<const uint8_t*>(message.data()),
                            static_cast<uint32_t>(message.size()));
}

void ModuleEngine::Heartbeat() {
  if (conf_ != nullptr) conf_->Heartbeat();
}

bool ModuleEngine::GetHasDeviceKeyInSecretStore(const UserID& uid,
                                                const std::string& hardware_id) {
  if (conf_ == nullptr) return false;
  return conf_->GetHasDeviceKeyInSecretStore(VX::toHostText(uid), VX::toHostText(hardware_id));
}

void ModuleEngine::Logout(const UserID& uid, const std::string& hardware_id) {
  if (conf_ != nullptr) conf_->Logout(VX::toHostText(uid), VX::toHostText(hardware_id));
}

void ModuleEngine::OnUserCompletedInputAuthInfo(const VxObProxyServer& server, bool completed) {
  if (conf_ != nullptr) {
    conf_->OnUserCompletedInputAuthInfo(VX::toHostProxyServer(server), completed ? 1 : 0);
  }
}

// Joining a meeting that is already in the map makes no second host object or session; the join is
// simply sent again through the existing one.
void ModuleEngine::JoinMeeting(const UserID& uid, const std::string& text,
                               const MeetingDesc& desc, const MeetingParticipant& participant) {
  if (conf_ == nullptr) return;
  VX::IVxObConfSession* joined = session(desc);
  if (joined == nullptr) {
    auto host = std::make_unique<TestHostSession>(journal_, who_, VX::toHostMeetingKey(desc), app_,
                                                  desc);
    // The session works with a bare pointer to the host object. If no session comes back, the
    // unique_ptr frees the host object as the exception leaves, and the map stays unchanged.
    joined = conf_->CreateSession(host.get());
    if (joined == nullptr) throw std::runtime_error("ModuleEngine::JoinMeeting: no session made");
    std::lock_guard<std::mutex> lock(mutex_);
    // Entered before the join below, so that HostSession and Session already find the meeting
    // while callbacks arrive during the join. Moving the unique_ptr leaves the object's address,
    // which the session holds, unchanged.
    joined_[keyOf(desc)] = Joined{std::move(host), joined};
  }
  VX::HostUserRecord user;
  // Here text_1 carries `text`, the slot that takes the hardware id in InitUserPersistentAuth.
  user.text_1 = VX::toHostText(text);
  user.uid = VX::toHostText(uid);
  joined->JoinMeeting(user, VX::toHostParticipant(participant));
}

void ModuleEngine::LeaveMeeting(const MeetingDesc& desc) {
  VX::IVxObConfSession* const left = session(desc);
  if (left == nullptr) return;
  // The entry is still in the map during this call, so the host object can be looked up while the
  // session reports its leaving.
  left->LeaveMeeting();
  // Declared outside the locked block so that the host object outlives RemoveSession below and is
  // destroyed only on return. Erasing the entry directly would free it while the session still
  // pointed at it.
  Joined gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Looked up afresh, because the lock was not held during the call into the module and an
    // earlier iterator could be stale.
    const auto found = joined_.find(keyOf(desc));
    if (found != joined_.end()) {
      gone = std::move(found->second);
      joined_.erase(found);
    }
  }
  if (conf_ != nullptr) conf_->RemoveSession(left);
}

void ModuleEngine::SyncMeetingLockServerState(const MeetingDesc& desc, bool locked) {
  // Notices and settings for a meeting that is not joined are dropped without an error, here and
  // in the other void per-meeting calls that look up a session.
  if (auto* s = session(desc)) s->SyncMeetingLockServerState(locked);
}

void ModuleEngine::SetMeetingLock(const MeetingDesc& desc, bool locked) {
  if (auto* s = session(desc)) s->SetMeetingLock(locked);
}

uint32_t ModuleEngine::hostLeaveReason(ParticipantLeftReason reason) {
  switch (reason) {
    case ParticipantLeftReasonKicked:
      return 2;
    case ParticipantLeftReasonLeft:
      return 1;
    default:
      return 3;
  }
}

void ModuleEngine::OnParticipantJoin(const MeetingDesc& desc,
                                     const MeetingParticipant& participant) {
  if (auto* s = session(desc)) s->OnParticipantJoin(VX::toHostParticipant(participant));
}

void ModuleEngine::OnParticipantLeave(const MeetingDesc& desc,
                                      const MeetingParticipant& participant,
                                      const ParticipantLeftReason& reason) {
  if (auto* s = session(desc)) {
    s->OnParticipantLeave(VX::toHostParticipant(participant), hostLeaveReason(reason));
  }
}

void ModuleEngine::OnParticipantProfileUpdate(const MeetingDesc& desc,
                                              const MeetingParticipant& participant) {
  if (auto* s = session(desc)) s->OnParticipantProfileUpdate(VX::toHostParticipant(participant));
}

void ModuleEngine::SetMeetingOption(const MeetingDesc&, const MeetingOptionType&, bool) {
  noDoor("SetMeetingOption");
}

void ModuleEngine::SetLeader(const MeetingDesc& desc, const MeetingParticipant& participant) {
  if (auto* s = session(desc)) s->SetLeader(VX::toHostParticipant(participant));
}

// Returns an empty record, not an error, for a meeting that is not joined, so a caller cannot tell
// that case from a list without participants.
ParticipantInfo ModuleEngine::GetParticipantInfo(const MeetingDesc& desc) {
  ParticipantInfo info;
  VX::IVxObConfSession* const s = session(desc);
  if (s == nullptr) return info;
  VX::HostParticipantList list;
  s->GetParticipantInfo(&list);
  info = FromHostList(list);
  // FromHostList leaves the totals at 0, so they are counted from the converted lists: two left
  // and one kicked participant give total_left 2 and total_kicked 1.
  info.total_left = static_cast<uint32_t>(info.left.size());
  info.total_kicked = static_cast<uint32_t>(info.kicked.size());
  return info;
}

ErrorOrResult<std::string, ErrorDesc> ModuleEngine::GetMeetingLeaderSecurityCode(
    const MeetingDesc& desc) {
  VX::IVxObConfSession* const s = session(desc);
  if (s == nullptr) return noSession("GetMeetingLeaderSecurityCode");
  const VX::HostResult<VX::CString> code = s->GetMeetingLeaderSecurityCode();
  // A zero flag marks a failed call, whose reason is in `error`; `value` is read only past this
  // check. The two getters below follow the same pattern.
  if (code.flag == 0) return LibraryError(code.error);
  return VX::toLibraryText(code.value);
}

ErrorOrResult<uint32_t, ErrorDesc> ModuleEngine::GetLatestMeetingKeyGeneration(
    const MeetingDesc& desc) {
  VX::IVxObConfSession* const s = session(desc);
  if (s == nullptr) return noSession("GetLatestMeetingKeyGeneration");
  const VX::HostResult<uint32_t> generation = s->GetLatestMeetingKeyGeneration();
  if (generation.flag == 0) return LibraryError(generation.error);
  return generation.value;
}

ErrorOrResult<std::vector<uint8_t>, ErrorDesc> ModuleEngine::GetMeetingKey(
    const MeetingDesc& desc, const unsigned int& generation) {
  VX::IVxObConfSession* const s = session(desc);
  if (s == nullptr) return noSession("GetMeetingKey");
  const VX::HostResult<VX::CString> key = s->GetMeetingKey(generation);
  if (key.flag == 0) return LibraryError(key.error);
  return VX::fromHostByteVector(key.value);
}

aesgcm::IE2EEMeetingCrypto* ModuleEngine::CreateE2EEMeetingCrypto(const MeetingDesc&) {
  noDoor("CreateE2EEMeetingCrypto");
}

void ModuleEngine::DestroyE2EEMeetingCrypto(aesgcm::IE2EEMeetingCrypto**) {
  noDoor("DestroyE2EEMeetingCrypto");
}

ErrorOrResult<std::vector<uint8_t>, ErrorDesc> ModuleEngine::GetPairwiseMeetingKey(
    const MeetingDesc&, const MeetingParticipant&) {
  noDoor("GetPairwiseMeetingKey");
}

ErrorOrResult<bool, ErrorDesc> ModuleEngine::Encrypt(unsigned char*, unsigned long&,
                                                     const unsigned char*, unsigned long,
                                                     const MeetingDesc&, const MeetingUserID&,
                                                     const unsigned int&, unsigned long) {
  noDoor("Encrypt");
}

ErrorOrResult<bool, ErrorDesc> ModuleEngine::Decrypt(unsigned char*, unsigned long&,
                                                     const unsigned char*, unsigned long,
                                                     const MeetingDesc&, const MeetingUserID&,
                                                     const unsigned int&, unsigned long) {
  noDoor("Decrypt");
}

ErrorOrResult<uint32_t, ErrorDesc> ModuleEngine::GetLegacyEncryptionGeneration(const MeetingDesc&) {
  noDoor("GetLegacyEncryptionGeneration");
}

ErrorOrResult<uint32_t, ErrorDesc> ModuleEngine::GetLegacyDecryptionGeneration(const MeetingDesc&) {
  noDoor("GetLegacyDecryptionGeneration");
}

ErrorOrResult<std::nullptr_t, ErrorDesc> ModuleEngine::ShareIDPAttestation(
    const MeetingDesc& desc, bool show_name, bool show_email, const std::string& idp_access_token,
    const std::string& idp_id_token) {
  VX::IVxObConfSession* const s = session(desc);
  if (s == nullptr) return noSession("ShareIDPAttestation");
  // Sharing both gives 1 | 2 = 3, the e-mail address alone gives 2, and neither gives 0, which is
  // the same flags value that UnshareIDPAttestation sends.
  const uint32_t flags = (show_name ? 1u : 0u) | (show_email ? 2u : 0u);
  // The tokens cross byte for byte.
  const VX::HostResult<uint32_t> shared = s->ShareIDPAttestation(
      VX::toHostBytes(idp_access_token), VX::toHostBytes(idp_id_token), flags);
  // Success needs both a nonzero flag and a nonzero value; a call that went through but answered 0
  // is reported as an error too.
  if (shared.flag == 0 || shared.value == 0) return LibraryError(shared.error);
  return nullptr;
}

ErrorOrResult<std::nullptr_t, ErrorDesc> ModuleEngine::UnshareIDPAttestation(
    const MeetingDesc& desc) {
  VX::IVxObConfSession* const s = session(desc);
  if (s == nullptr) return noSession("UnshareIDPAttestation");
  // There is no separate call for withdrawing: it is the sharing call with empty tokens and no
  // flags.
  const VX::HostResult<uint32_t> shared = s->ShareIDPAttestation(VX::CString(), VX::CString(), 0);
  if (shared.flag == 0 || shared.value == 0) return LibraryError(shared.error);
  return nullptr;
}

// The result is 0 whether or not a session took the item, so it does not tell if the post was
// delivered.
int ModuleEngine::OnBulletinBoardPost(const MeetingDesc& desc, const BulletinBoardItem& item) {
  if (auto* s = session(desc)) s->OnBulletinBoardPost(VX::toHostBoardItem(item));
  return 0;
}

void ModuleEngine::OnBulletinBoardItemsReady(const MeetingDesc& desc, const std::string& text) {
  if (auto* s = session(desc)) s->OnBulletinBoardItemsReady(VX::toHostText(text));
}

void ModuleEngine::OnMeetingValueChanged(const MeetingDesc& desc, const std::string& key,
                                         const std::vector<uint8_t>& value) {
  // A change and a deletion share one session call, told apart by the middle argument: 0 here with
  // the new value, 2 in OnMeetingValueDeleted with an empty one.
  if (auto* s = session(desc)) s->OnGlobalStoreChanged(VX::toHostBytes(key), 0, VX::toHostBytes(value));
}

void ModuleEngine::OnMeetingValueDeleted(const MeetingDesc& desc, const std::string& key) {
  if (auto* s = session(desc)) s->OnGlobalStoreChanged(VX::toHostBytes(key), 2, VX::CString());
}

EngineFactory ModuleEngines() {
  EngineFactory factory;
  factory.create = [] { return static_cast<IHalcyx*>(new ModuleEngine()); };
  // Uninit runs the whole teardown, and the destructor's own run afterwards finds nothing left to
  // end.
  factory.destroy = [](IHalcyx* engine) {
    engine->Uninit();
    delete engine;
  };
  // Null for an engine of another kind, and also for a module engine that has not been initialised
  // or has ended.
  factory.inner = [](IHalcyx* engine) -> IHalcyx* {
    auto* module = dynamic_cast<ModuleEngine*>(engine);
    return module != nullptr ? module->Library() : nullptr;
  };
  factory.apply_timeouts = HalcyxEngines().apply_timeouts;
  return factory;
}

ModuleEngine* ModuleEngineOf(IHalcyx& engine) { return dynamic_cast<ModuleEngine*>(&engine); }

// Each function captures its own copy of `desc`, so the key source may outlive the argument.
// Results go into locals captured by reference, which relies on OnMain having run the lambda
// before it returns.
HostMedia::KeySource SessionKeys(const MeetingDesc& desc) {
  HostMedia::KeySource keys;
  keys.newest = [desc](Participant& p) {
    // Stays 0 when the engine is not a module engine, the meeting is not joined or the getter
    // fails, so 0 stands for no generation known. The key and the notices come back empty in the
    // same way.
    uint32_t newest = 0;
    p.OnMain([&](IHalcyx& engine) {
      ModuleEngine* const module = ModuleEngineOf(engine);
      if (module == nullptr) return;
      const auto generation = module->GetLatestMeetingKeyGeneration(desc);
      if (generation.HasResult()) newest = generation.GetResult();
    });
    return newest;
  };
  keys.key = [desc](Participant& p, uint32_t generation) {
    HostMedia::Bytes key;
    p.OnMain([&](IHalcyx& engine) {
      ModuleEngine* const module = ModuleEngineOf(engine);
      if (module == nullptr) return;
      auto got = module->GetMeetingKey(desc, generation);
      if (got.HasResult()) key = got.GetResult();
    });
    return key;
  };
  keys.rotations = [desc](Participant& p) {
    std::vector<std::pair<uint32_t, uint64_t>> notices;
    p.OnMain([&](IHalcyx& engine) {
      ModuleEngine* const module = ModuleEngineOf(engine);
      // Copied out on the main thread, since the host object may be destroyed there by a later
      // leave.
      TestHostSession* const host = module != nullptr ? module->HostSession(desc) : nullptr;
      if (host != nullptr) notices = host->KeyRotations();
    });
    return notices;
  };
  return keys;
}

}  // namespace test
}  // namespace halcyx
