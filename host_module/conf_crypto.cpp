/*
 * Carries calls both ways between the host and the Halcyx library. Host calls that need the
 * library first check that it is up, then convert the host's records, forward them, and turn
 * whatever is thrown into an error report to the store provider. Library calls go to the provider
 * or, when they carry a MeetingDesc, to the host meeting that findSession picks from the session
 * list; without a provider or a match they are dropped or answered with an empty or zero result.
 * VxObCrypto owns the adapter and gives it out only once StartLibrary has succeeded, and the
 * adapter owns the sessions and the library object.
 */
#include "host_module/conf_crypto.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/scope_exit.h"
#include "host_module/conf_session.h"
#include "host_module/exports.h"
#include "host_module/test_hooks.h"
#include "host_module/type_bridge.h"
#include "tarnik/cpp/secret_buffer.h"

namespace VxObCryptoNS {

using halcyx::BulletinBoardFilter;
using halcyx::BulletinBoardItem;
using halcyx::ErrorDesc;
using halcyx::IHalcyx;
using halcyx::MeetingDesc;
using halcyx::MeetingParticipant;

namespace {

constexpr char kLogPrefix[] = "[ObCrypto]>>>";

// proxyStatus keeps the host's proxy answers that mean something (1 and 2)
// and turns every other into 0.
int32_t proxyStatus(uint32_t status) {
  // A status of 2 stays 2, while 7 becomes 0, the same answer the proxy callbacks give when no
  // provider is set. Only 1 and 2 reach the cast, so it cannot change the value.
  return status == 1 || status == 2 ? static_cast<int32_t>(status) : 0;
}

#ifdef HALCYX_TEST_HOOKS
// The static is made on first use, so a test can set the factory at any point of start-up. The
// reference lets the setter replace it in place.
test_hooks::MeetingEngineFactory& hookedFactory() {
  static test_hooks::MeetingEngineFactory factory;
  return factory;
}
#endif

}  // namespace

#ifdef HALCYX_TEST_HOOKS
namespace test_hooks {
// Affects adapters started after this call. A factory without a create function sends StartLibrary
// back to CreateHalcyx.
void SetMeetingEngineFactory(MeetingEngineFactory factory) { hookedFactory() = std::move(factory); }
}  // namespace test_hooks
#endif

// --- VxObConfCrypto: life ---------------------------------------------------------

VxObConfCrypto::VxObConfCrypto() : log_prefix_(kLogPrefix) {}

// The adapter is still whole while the library shuts down, so late callbacks may enter it: those
// for a meeting find an empty list and stop, and those for the provider still reach it. Nothing
// thrown may leave here, because an exception escaping a destructor ends the process.
VxObConfCrypto::~VxObConfCrypto() {
  // A session's destruction does not reach the host, so the list goes first,
  // before the library's shutdown flushes its last callbacks.
  sessions_.clear();
  if (library_ == nullptr) return;
  // Shutdown and destruction have a try block each, so that a failing Uninit does not keep the
  // library object from being destroyed.
  try {
    library_->Uninit();
  } catch (...) {
    ReportCurrent("Uninit");
  }
  try {
    // StartLibrary sets the destroy function before it makes the library, so an empty one here
    // means a test factory that came with a create but no destroy. Such an engine is deleted
    // directly.
    if (destroy_library_) {
      destroy_library_(library_);
    } else {
      delete library_;
    }
  } catch (...) {
    ReportCurrent("DestroyHalcyx");
  }
  library_ = nullptr;
}

// True only when the library object exists and says it is initialised. On false, library_ may
// still hold an object that was made but did not start; the destructor ends it, so the caller has
// to drop the adapter. Meant to run once per adapter, since a second run would overwrite library_
// without destroying the first object.
bool VxObConfCrypto::StartLibrary() {
  try {
    // The create function is needed only here, but the destroy function is kept for the
    // destructor. It is stored before create runs, so a library that exists has its matching
    // destroy at hand.
    std::function<IHalcyx*()> create = halcyx::CreateHalcyx;
    destroy_library_ = halcyx::DestroyHalcyx;
#ifdef HALCYX_TEST_HOOKS
    // The adapter keeps the destroy of the factory it was made with, so a
    // test that restores the factory early still ends its engine correctly.
    const test_hooks::MeetingEngineFactory& hooked = hookedFactory();
    if (hooked.create) {
      create = hooked.create;
      destroy_library_ = hooked.destroy;
    }
#endif
    // If create throws, the assignment does not happen and the destructor finds no library to end.
    // Once made, the library receives this adapter as its callback object through Init, so the
    // adapter has to outlive it.
    library_ = create();
    if (library_ == nullptr) return false;
    // Init's own answer is not looked at: IsInited decides.
    library_->Init(this, this, this);
    return library_->IsInited();
  } catch (...) {
    // A new adapter has no provider yet: there is no one to tell.
    return false;
  }
}

// The gate in front of the host's calls into the library. The null check alone is not enough,
// because library_ stays set after a start that failed half-way. An IsInited that throws counts as
// not available and is not reported.
bool VxObConfCrypto::Available() const {
  try {
    return library_ != nullptr && library_->IsInited();
  } catch (...) {
    return false;
  }
}

// The provider is loaded once into a local, so the null check and the call use the same pointer
// even if SetStoreProvider runs in between. What the host throws is swallowed because this runs
// inside catch handlers, where a second exception would escape to the host or out of the
// destructor.
void VxObConfCrypto::ReportError(const ErrorDesc& error) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return;
  try {
    provider->OnError(hostErrorCode(error));
  } catch (...) {
  }
}

// Call it only from a catch handler: no exception is passed in, so the description comes from the
// one being handled. `operation` names the entry that failed. The try block here covers a failure
// while that description is being built.
void VxObConfCrypto::ReportCurrent(const char* operation) {
  try {
    ReportError(currentErrorDesc(operation));
  } catch (...) {
  }
}

// --- VxObConfCrypto: host to library -----------------------------------------------

void VxObConfCrypto::OnUserCompletedInputAuthInfo(const HostProxyServer& server,
                                                  uint32_t completed) {
  // The pattern of the forwarding calls below: the try block spans the conversion as well as the
  // library call, so a record that cannot be converted is reported like a library failure. A
  // library that is not up makes the call a silent no-op, with no report.
  try {
    if (!Available()) return;
    library_->OnUserCompletedInputAuthInfo(fromHostProxyServer(server), completed != 0);
  } catch (...) {
    ReportCurrent("OnUserCompletedInputAuthInfo");
  }
}

void VxObConfCrypto::WebServiceResponse(const CString& answer) {
  try {
    if (!Available()) return;
    // Handed on exactly as the CString holds it, without the text conversion that user ids and
    // addresses go through.
    library_->WebServiceResponse(answer.str());
  } catch (...) {
    ReportCurrent("WebServiceResponse");
  }
}

bool VxObConfCrypto::IsReady(const HostSSLVerifyInfo& info) {
  try {
    // The host's certificate settings are left unused: the library checks
    // the key server's chains against its own root.
    (void)info;
    return Available();
  } catch (...) {
    ReportCurrent("IsReady");
    return false;
  }
}

void VxObConfCrypto::InitUserPersistentAuth(const HostUserRecord& user, const CString& address,
                                            const HostAuthOptions& options) {
  try {
    if (!Available()) return;
    halcyx::InitUserPersistentAuthOptions opts;
    opts.is_ephemeral = options.ephemeral != 0;
    opts.is_anonymous = options.anonymous != 0;
    opts.login_email = toLibraryText(options.login_email);
    opts.idp_domain = toLibraryText(options.idp_domain);
    opts.adn = toLibraryText(options.adn);
    opts.idp_extra = toLibraryText(options.idp_snapshot_path);
    // The token gets a named copy so that the guard below can reach it. The guard runs when the
    // scope ends, also when the library call throws, and wipes this copy only; the host's record
    // is left as it was.
    std::string access_token = toLibraryText(user.text_4);
    const halcyx::ScopeExit wipe_access_token(
        [&access_token] { halcyx::tarnik::wipe_string(&access_token); });
    library_->InitUserPersistentAuth(halcyx::UserID(toLibraryText(user.uid)),
                                     toLibraryText(user.text_1), access_token,
                                     toLibraryText(address), opts);
  } catch (...) {
    ReportCurrent("InitUserPersistentAuth");
  }
}

bool VxObConfCrypto::GetHasDeviceKeyInSecretStore(const CString& uid, const CString& hardware_id) {
  try {
    if (!Available()) return false;
    // False has three meanings for the host: no key, library not up, or a failed look-up. Only the
    // last one also produces an error report, so false alone does not prove that the key is
    // absent.
    return library_->GetHasDeviceKeyInSecretStore(halcyx::UserID(toLibraryText(uid)),
                                                  toLibraryText(hardware_id));
  } catch (...) {
    ReportCurrent("GetHasDeviceKeyInSecretStore");
    return false;
  }
}

void VxObConfCrypto::Logout(const CString& uid, const CString& hardware_id) {
  try {
    if (!Available()) return;
    library_->Logout(halcyx::UserID(toLibraryText(uid)), toLibraryText(hardware_id));
  } catch (...) {
    ReportCurrent("Logout");
  }
}

void VxObConfCrypto::IncomingIPCMessage(const uint8_t* bytes, uint32_t length) {
  try {
    if (!Available()) return;
    std::string message;
    // A null buffer that claims bytes is no message, as on the service and
    // mail sides: the library hears nothing of it.
    if (!fromHostBuffer(bytes, length, &message)) return;
    library_->IncomingIPCMessage(message);
  } catch (...) {
    ReportCurrent("IncomingIPCMessage");
  }
}

void VxObConfCrypto::Heartbeat() {
  try {
    if (!Available()) return;
    // An exception from the library's queued work ends in a report, so the host's main loop goes
    // on and can call again.
    library_->Heartbeat();
  } catch (...) {
    ReportCurrent("Heartbeat");
  }
}

void VxObConfCrypto::SetStoreProvider(IVxObHostStoreProvider* provider) {
  // Null switches the provider callbacks off. As the provider is not owned, the host has to
  // replace it here before destroying it; a callback that has already loaded the old pointer goes
  // on using it.
  provider_.store(provider);
}

IVxObConfSession* VxObConfCrypto::CreateSession(IVxObHostSession* meeting) {
  if (meeting == nullptr) return nullptr;
  try {
    // The list holds owning pointers, so the address returned to the host stays valid when the
    // list grows and moves its entries.
    sessions_.push_back(std::make_unique<VxObConfSession>(this, meeting));
    return sessions_.back().get();
  } catch (...) {
    ReportCurrent("CreateSession");
    return nullptr;
  }
}

void VxObConfCrypto::RemoveSession(IVxObConfSession* session) {
  if (session == nullptr) return;
  // The host's pointer is only compared, never dereferenced, so one that belongs to no listed
  // session does nothing. Entries are converted to the interface type first, because that is the
  // pointer CreateSession gave out.
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [session](const std::unique_ptr<VxObConfSession>& entry) {
                                 return static_cast<IVxObConfSession*>(entry.get()) == session;
                               });
  if (it == sessions_.end()) return;
  // Taken out of the list first, so that the list never holds a session
  // being destroyed.
  std::unique_ptr<VxObConfSession> removed = std::move(*it);
  // findSession dereferences every entry, so the slot emptied by the move must not stay in the
  // list.
  sessions_.erase(it);
  removed.reset();
}

// --- VxObConfCrypto: sessions --------------------------------------------------------

IVxObHostSession* VxObConfCrypto::findSession(const MeetingDesc& desc) {
  // Callbacks that carry a MeetingDesc come through here to find their host object. The returned
  // pointer belongs to the host and is used for the current call only.
  if (sessions_.empty()) return nullptr;
  // Both sides as a session hands its meeting to the library: the texts cut
  // at their first zero byte and converted, the type outside 1 and 2 made 0.
  // So every call for a meeting finds the session that named it, also when
  // the host's key holds a zero byte.
  const MeetingDesc wanted = fromHostMeetingKey(toHostMeetingKey(desc));
  // A meeting without a number or a mid matches nothing. Otherwise sessions whose host has not
  // filled in the key yet would match one another by being empty.
  if (wanted.meeting_number.empty() || wanted.mid.empty()) return nullptr;
  for (const auto& session : sessions_) {
    IVxObHostSession* meeting = session->HostMeeting();
    // A session without a host object names no meeting, which matches no
    // desc that names one.
    if (meeting == nullptr) continue;
    // The host is asked for its key on every search, so a key that changes during a session is
    // followed. With both sides normalised, types 5 and 7 both become 0 and match, while 1 matches
    // only 1. If two sessions name the same meeting, the one created first gets the call.
    const MeetingDesc named = fromHostMeetingKey(meeting->GetMeetingKey());
    if (named.meeting_number == wanted.meeting_number && named.mid == wanted.mid &&
        named.type == wanted.type) {
      return meeting;
    }
  }
  return nullptr;
}

void VxObConfCrypto::SetMeetingValues(
    const MeetingDesc& desc,
    const std::vector<std::pair<std::string, std::vector<uint8_t>>>& values) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting == nullptr) return;
  // The whole list is converted before the host is called, so a failure on the way hands over
  // nothing rather than a part of the values.
  std::vector<HostMeetingValue> list;
  list.reserve(values.size());
  for (const auto& value : values) {
    HostMeetingValue entry;
    entry.key = toHostBytes(value.first);
    entry.value = toHostBytes(value.second);
    list.push_back(std::move(entry));
  }
  meeting->SetMeetingValues(list);
}

// --- VxObConfCrypto: library to host -------------------------------------------------
//
// What the host throws here goes back to the library, which made the call
// and handles its callbacks' failures.

void VxObConfCrypto::PostToBoard(const MeetingDesc& desc, const BulletinBoardItem& item) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->PostToBoard(toHostBoardItem(item));
}

void VxObConfCrypto::PostToUser(const MeetingDesc& desc, const BulletinBoardItem& item,
                                const MeetingParticipant& target) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->PostToUser(toHostBoardItem(item), toHostParticipant(target));
}

std::vector<BulletinBoardItem> VxObConfCrypto::GetFromBoard(const MeetingDesc& desc,
                                                            const BulletinBoardFilter& filter) {
  std::vector<BulletinBoardItem> out;
  IVxObHostSession* meeting = findSession(desc);
  // The library gets the same empty list for a meeting without a session as for an empty board.
  if (meeting == nullptr) return out;
  // Both filter fields are optional pointers; an absent one reaches the host as an empty
  // participant or an empty text. What ReadBoard returns is passed on without being filtered again
  // here.
  const HostParticipant sender =
      filter.sender != nullptr ? toHostParticipant(*filter.sender) : HostParticipant();
  const CString kind = filter.category != nullptr ? toHostText(*filter.category) : CString();
  const std::vector<HostBoardItem> items = meeting->ReadBoard(sender, kind);
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(fromHostBoardItem(item));
  return out;
}

void VxObConfCrypto::OnKeyRotation(const MeetingDesc& desc, const unsigned int& generation,
                                   const unsigned long long& value) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->OnKeyRotation(generation, value);
}

void VxObConfCrypto::OnLeaderSecurityCodeChanged(const MeetingDesc& desc) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->OnLeaderSecurityCodeChanged();
}

void VxObConfCrypto::OnParticipantInfoChanged(const MeetingDesc& desc,
                                              const halcyx::ParticipantInfo& info) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->OnParticipantInfoChanged(toHostParticipantList(info));
}

void VxObConfCrypto::OnMeetingLockChanged(const MeetingDesc& desc, bool locked) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->OnMeetingLockChanged(locked ? 1 : 0);
}

void VxObConfCrypto::OnMeetingAborted(const MeetingDesc& desc, const std::string& reason) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting == nullptr) return;
  // Supplies the error's code; the library's reason then replaces the message, even when the
  // reason is empty.
  HostError error = unavailableError();
  error.message = toHostText(reason);
  meeting->OnMeetingAborted(error);
}

void VxObConfCrypto::OnParticipantRejected(const MeetingDesc& desc,
                                           const MeetingParticipant& participant) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->OnParticipantRejected(toHostParticipant(participant));
}

void VxObConfCrypto::OnIdentityAttestationPostResultForMeeting(
    const MeetingDesc& desc,
    const halcyx::ErrorOrResult<halcyx::IdentityAttestationPostResult, ErrorDesc>& result) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting == nullptr) return;
  // The host learns only that the post worked, with a fixed value of 0, or why it failed. GetError
  // is read only when there is no result.
  meeting->OnIdentityAttestationPosted(result.HasResult() ? succeeded<uint64_t>(0)
                                                          : failed<uint64_t>(result.GetError()));
}

void VxObConfCrypto::SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                                     const std::vector<uint8_t>& value) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->SetMeetingValue(toHostBytes(key), toHostBytes(value));
}

std::vector<uint8_t> VxObConfCrypto::GetMeetingValue(const MeetingDesc& desc,
                                                     const std::string& key) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting == nullptr) return {};
  CString value;
  // No session, a host answer of 0 and a stored empty value all reach the library as the same
  // empty vector.
  if (meeting->GetMeetingValue(toHostBytes(key), value) == 0 || value.empty()) return {};
  return fromHostByteVector(value);
}

std::vector<std::vector<uint8_t>> VxObConfCrypto::GetMeetingValues(
    const MeetingDesc& desc, const std::vector<std::string>& keys) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting == nullptr) return {};
  // Results are matched to keys by position. Without a session the answer has no elements at all;
  // from here on it has exactly one per key, so callers have to allow for both sizes.
  std::vector<std::vector<uint8_t>> result(keys.size());
  // The host gets entries with the key set and the value empty, and fills the values in place. It
  // has the vector itself and may resize it, hence the size check after the call.
  std::vector<HostMeetingValue> values(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) values[i].key = toHostBytes(keys[i]);
  meeting->GetMeetingValues(values);
  // An answer that does not line up with the keys cannot be matched to
  // them: every value stays empty.
  if (values.size() != keys.size()) return result;
  for (size_t i = 0; i < values.size(); ++i) {
    // For keys a, b and c with only b answered, the result is empty, b's bytes, empty. The keys in
    // the returned entries are not compared again, so the host has to keep their order.
    if (!values[i].value.empty()) result[i] = fromHostByteVector(values[i].value);
  }
  return result;
}

void VxObConfCrypto::DeleteMeetingValue(const MeetingDesc& desc, const std::string& key) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting != nullptr) meeting->DeleteMeetingValue(toHostBytes(key));
}

void VxObConfCrypto::DeleteMeetingValues(const MeetingDesc& desc,
                                         const std::vector<std::string>& keys) {
  IVxObHostSession* meeting = findSession(desc);
  if (meeting == nullptr) return;
  std::vector<CString> host_keys;
  host_keys.reserve(keys.size());
  for (const auto& key : keys) host_keys.push_back(toHostBytes(key));
  meeting->DeleteMeetingValues(host_keys);
}

halcyx::ParticipantRoles VxObConfCrypto::GetParticipantRoles(
    const MeetingDesc& desc, const MeetingParticipant& participant) {
  halcyx::ParticipantRoles roles;
  IVxObHostSession* meeting = findSession(desc);
  if (meeting == nullptr) return roles;
  uint32_t mask = 0;
  // The mask counts only when the host answers non-zero; otherwise the roles stay as constructed,
  // whatever was written to the mask. The host's 32 bits are widened, so the upper half of the raw
  // value is 0.
  if (meeting->GetParticipantRoles(mask, toHostParticipant(participant)) != 0) {
    roles.SetRaw(static_cast<uint64_t>(mask));
  }
  return roles;
}

int32_t VxObConfCrypto::GetProxiesForUrl(const std::string& url,
                                         std::vector<halcyx::VxObProxyServer>& servers) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return 0;
  std::vector<HostProxyServer> found;
  const uint32_t status = provider->GetProxiesForUrl(toHostBytes(url), found);
  // Servers are appended: entries the caller already had stay in front. They are added whatever
  // the status says, so a return of 0 can come with servers, and the caller has to look at the
  // status.
  for (const auto& server : found) servers.push_back(fromHostProxyServer(server));
  return proxyStatus(status);
}

int32_t VxObConfCrypto::GetProxyAuthInfo(halcyx::VxObProxyType type, const std::string& host,
                                         unsigned int port, std::string& user,
                                         std::string& password) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return 0;
  CString host_user;
  CString host_password;
  // Set up before the host fills the password in, so the copy is wiped also when the host or a
  // conversion throws. The password written to the caller's string is the caller's to wipe.
  const halcyx::ScopeExit wipe_password(
      [&host_password] { halcyx::tarnik::wipe_string(&host_password.str()); });
  const uint32_t status = provider->GetProxyAuthInfo(clampProxyType(type), toHostBytes(host), port,
                                                     host_user, host_password);
  // Both outputs are overwritten for any status, but stay untouched when there is no provider.
  user = fromHostBytes(host_user);
  password = fromHostBytes(host_password);
  return proxyStatus(status);
}

int32_t VxObConfCrypto::OnProxyAuthFailed(const halcyx::VxObProxyServer& server) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return 0;
  return proxyStatus(provider->OnProxyAuthFailed(toHostProxyServer(server)));
}

std::string VxObConfCrypto::GetConfigStr(const halcyx::VexoAppConfigStrTyp& /*kind*/) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return std::string();
  // The host knows one configuration text; the library asks for no other.
  const uint32_t type = 0;
  // The type goes by address and lives on this stack frame, so the host may read it only during
  // the call.
  return toLibraryText(provider->GetConfigStr(&type));
}

void VxObConfCrypto::OnHalcyxError(const ErrorDesc& error) {
  IVxObHostStoreProvider* provider = provider_.load();
  // Does the same as ReportError but lets the host's exception through, since here the library is
  // the caller and not a catch handler.
  if (provider != nullptr) provider->OnError(hostErrorCode(error));
}

void VxObConfCrypto::OnHalcyxLog(const std::string& line, const halcyx::LogLevel& level) {
  // Lines of any other level are dropped. A line "started" reaches the host as
  // "[ObCrypto]>>>started", with no space added.
  if (level != halcyx::LogLevel::kNormal) return;
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider != nullptr) provider->Log(CString(log_prefix_.str() + line));
}

void VxObConfCrypto::OnInitUserPersistentAuthEx(const halcyx::UserID& uid,
                                                const std::string& text_1,
                                                const std::string& text_2,
                                                const std::string& text_3, bool ok,
                                                const std::string& text_4) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return;
  // The numbers in the names do not line up between the two sides: the library's text_2 is the
  // access token and goes into the record's text_4, while its text_3 and text_4 travel as separate
  // arguments around the success flag.
  HostUserRecord user;
  // The host reads the access token during the call; the copy made for it
  // is wiped after.
  const halcyx::ScopeExit wipe_token([&user] { halcyx::tarnik::wipe_string(&user.text_4.str()); });
  user.text_1 = toHostText(text_1);
  user.uid = toHostText(uid);
  user.text_4 = toHostText(text_2);
  provider->OnUserSetUp(user, toHostText(text_3), ok ? 1 : 0, toHostText(text_4));
}

void VxObConfCrypto::OnInitUserPersistentAuth(const halcyx::UserID& uid, const std::string& text_1,
                                              const std::string& text_2, const std::string& text_3,
                                              bool ok) {
  // This form has no last text, so the host receives an empty one.
  OnInitUserPersistentAuthEx(uid, text_1, text_2, text_3, ok, std::string());
}

void VxObConfCrypto::WebServiceRequest(const std::string& request) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider != nullptr) provider->WebServiceRequest(toHostBytes(request));
}

void VxObConfCrypto::SendIPCMessage(const std::string& message) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return;
  // The host counts in 32 bits; a longer message cannot be handed over
  // whole, and a cut one would be another message.
  uint32_t length = 0;
  // A message of more than 4294967295 bytes is dropped without a word to the library.
  if (!hostLength(message, &length)) return;
  // The host gets the message's own buffer, not a copy, so it has to take what it needs before the
  // call returns.
  provider->SendIPCMessage(reinterpret_cast<const uint8_t*>(message.data()), length);
}

// True even while no provider is set; SendIPCMessage then drops what it is given.
bool VxObConfCrypto::IPCSupported() { return true; }

void VxObConfCrypto::Set(const std::string& key, const std::vector<uint8_t>& value) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return;
  // A named copy, unlike the key, so that the guard can wipe it once the host has taken the
  // secret. The caller's own bytes are not touched.
  CString host_value = toHostBytes(value);
  const halcyx::ScopeExit wipe_value(
      [&host_value] { halcyx::tarnik::wipe_string(&host_value.str()); });
  provider->SetSecret(toHostBytes(key), host_value);
}

// `value` may be null when the caller only wants to know whether the secret exists. True with an
// empty vector means that the host holds an empty secret; after false the vector is empty too, so
// only the return value tells the two apart.
bool VxObConfCrypto::Get(const std::string& key, std::vector<uint8_t>* value) {
  // Cleared first, so that a value found empty leaves nothing of the
  // caller's earlier bytes behind.
  if (value != nullptr) value->clear();
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return false;
  CString found;
  const halcyx::ScopeExit wipe_found([&found] { halcyx::tarnik::wipe_string(&found.str()); });
  const bool ok = provider->GetSecret(toHostBytes(key), found) != 0;
  if (ok && value != nullptr && !found.empty()) *value = fromHostByteVector(found);
  return ok;
}

void VxObConfCrypto::Delete(const std::string& key) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider != nullptr) provider->DeleteSecret(toHostBytes(key));
}

void VxObConfCrypto::SetMemoryKV(const std::string& key, const std::vector<uint8_t>& value) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider != nullptr) provider->SetMemory(toHostBytes(key), toHostBytes(value));
}

// Keeps to the rules of Get: a null `value` is allowed, earlier bytes are cleared before the
// provider is looked at, and a stored empty value gives true with an empty vector.
bool VxObConfCrypto::GetMemoryKV(const std::string& key, std::vector<uint8_t>* value) {
  if (value != nullptr) value->clear();
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider == nullptr) return false;
  CString found;
  const bool ok = provider->GetMemory(toHostBytes(key), found) != 0;
  if (ok && value != nullptr && !found.empty()) *value = fromHostByteVector(found);
  return ok;
}

void VxObConfCrypto::DeleteMemoryKV(const std::string& key) {
  IVxObHostStoreProvider* provider = provider_.load();
  if (provider != nullptr) provider->DeleteMemory(toHostBytes(key));
}

// --- VxObCrypto ------------------------------------------------------------------------

VxObCrypto::~VxObCrypto() = default;

// Later calls return the same adapter, even if its library has stopped being initialised since;
// the adapter's own calls check that. A failed start leaves conf_ null, so the next call tries
// again from the beginning.
IVxObConfCrypto* VxObCrypto::GetConfCrypto() {
  if (conf_ != nullptr) return conf_.get();
  try {
    conf_ = std::make_unique<VxObConfCrypto>();
    if (conf_->StartLibrary()) return conf_.get();
  } catch (...) {
    // A new adapter has no provider yet: there is no one to tell.
  }
  // The adapter's destructor shuts down and destroys a library it made.
  conf_.reset();
  return nullptr;
}

// Pointers to the adapter and its sessions that the host still holds are dead after this. A later
// GetConfCrypto makes a new adapter, which needs its store provider set again.
void VxObCrypto::ReleaseConfCrypto() { conf_.reset(); }

}  // namespace VxObCryptoNS
