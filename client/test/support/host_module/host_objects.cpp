/*
 * Stands in for the host side of the module in tests: one object answers for storage, logging,
 * configuration, proxies and web requests, the other for a single meeting. A callback is written
 * to the shared journal first, then passed on in library types to the backing object or app if
 * there is one, and answered from scripted values or a plain default if not. Tests script answers
 * and read back what arrived through accessors guarded by each object's mutex. That mutex is not
 * recursive, so it is released before the journal, the app or a backing object is called, which
 * leaves them free to call back in.
 */
#include "support/host_module/host_objects.h"

#include <utility>

#include "foundation/hex.h"
#include "host_module/type_bridge.h"
#include "support/host_module/values.h"

namespace halcyx {
namespace test {

using VxObCryptoNS::CString;
using VxObCryptoNS::fromHostBoardItem;
using VxObCryptoNS::fromHostBytes;
using VxObCryptoNS::fromHostByteVector;
using VxObCryptoNS::fromHostParticipant;
using VxObCryptoNS::HostBoardItem;
using VxObCryptoNS::HostError;
using VxObCryptoNS::HostMeetingKey;
using VxObCryptoNS::HostMeetingValue;
using VxObCryptoNS::HostParticipant;
using VxObCryptoNS::HostParticipantInfo;
using VxObCryptoNS::HostParticipantList;
using VxObCryptoNS::HostProxyServer;
using VxObCryptoNS::HostResult;
using VxObCryptoNS::HostUserRecord;
using VxObCryptoNS::toHostBoardItem;
using VxObCryptoNS::toHostBytes;
using VxObCryptoNS::toHostProxyServer;
using VxObCryptoNS::toHostText;
using VxObCryptoNS::toLibraryText;

namespace {

std::string hexOf(const CString& bytes) { return hexEncode(bytes.str()); }

// Joins the hardware ids in list order, so ids "a" and "b" give "a|b" and an empty list gives an
// empty string.
std::string hwidsOf(const std::vector<HostParticipantInfo>& infos) {
  std::vector<std::string> ids;
  ids.reserve(infos.size());
  for (const auto& info : infos) ids.push_back(toLibraryText(info.hwid));
  return joinStrings(ids, "|");
}

// withoutQuery cuts a URL before its query and fragment, which may carry
// tokens.
std::string withoutQuery(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

// Fills in what the host's record carries. The two texts, the flag and the device id passed to the
// constructor have no source in that record and stay empty, so a test should not compare them.
ParticipantInfoUser fromHostParticipantInfo(const HostParticipantInfo& info) {
  ParticipantInfoUserIdentity identity;
  identity.set_verification_status(
      static_cast<ParticipantVerificationStatus>(static_cast<int32_t>(info.verification_status)));
  // The host sends its flags as integers, and any nonzero value counts as true.
  identity.set_has_idp_attestation(info.has_idp_attestation != 0);
  VerifiedIdentityAttestationData data;
  data.name = toLibraryText(info.name);
  data.email = toLibraryText(info.email);
  data.adn = toLibraryText(info.adn);
  data.iss = toLibraryText(info.iss);
  data.idp_type = toLibraryText(info.idp_type);
  identity.set_identity_attestation_data(std::move(data));
  return ParticipantInfoUser(UserID(toLibraryText(info.uid)), fromHostParticipant(info),
                             std::string(), std::string(), false, HXDeviceID(), identity);
}

std::vector<ParticipantInfoUser> fromHostInfos(const std::vector<HostParticipantInfo>& infos) {
  std::vector<ParticipantInfoUser> out;
  out.reserve(infos.size());
  for (const auto& info : infos) out.push_back(fromHostParticipantInfo(info));
  return out;
}

}  // namespace

// Keeps the three groups apart and in the host's order. An empty group stays an empty vector.
ParticipantInfo FromHostList(const HostParticipantList& list) {
  ParticipantInfo info;
  info.keyed = fromHostInfos(list.keyed);
  info.left = fromHostInfos(list.left);
  info.kicked = fromHostInfos(list.kicked);
  return info;
}

// --- TestStoreProvider -------------------------------------------------------------

TestStoreProvider::TestStoreProvider(CallJournal* journal, std::string who)
    : TestStoreProvider(journal, std::move(who), Backing()) {}

TestStoreProvider::TestStoreProvider(CallJournal* journal, std::string who, Backing backing)
    : journal_(journal), who_(std::move(who)), backing_(backing) {}

// Replaces the whole script at once, so a field left unset in the new one does not keep its
// earlier answer.
void TestStoreProvider::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

// Returns a copy made under the lock, so the caller can walk it while further errors are still
// being added.
std::vector<HostError> TestStoreProvider::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::string> TestStoreProvider::LogLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<uint32_t> TestStoreProvider::ConfigTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_types_;
}

// The key is journalled as it is, but the value only by its size, so secrets stay out of test
// output.
void TestStoreProvider::SetSecret(const CString& key, const CString& value) {
  journal_->Call(who_, "SetSecret",
                 "SetSecret(" + key.str() + "," + BytesShown(value.size()) + ")");
  if (backing_.secrets != nullptr) backing_.secrets->Set(key.str(), fromHostByteVector(value));
}

// Returns 1 when `value` was set and 0 when it was not.
uint32_t TestStoreProvider::GetSecret(const CString& key, CString& value) {
  journal_->Call(who_, "GetSecret", "GetSecret(" + key.str() + ")");
  // With no store behind it, every key is reported as found with an empty value. GetMemory
  // differs: without a store it reports the key as missing.
  if (backing_.secrets == nullptr) {
    value = CString();
    return 1;
  }
  std::vector<uint8_t> bytes;
  // A key the store does not have leaves the caller's `value` untouched.
  if (!backing_.secrets->Get(key.str(), &bytes)) return 0;
  value = toHostBytes(bytes);
  return 1;
}

void TestStoreProvider::DeleteSecret(const CString& key) {
  journal_->Call(who_, "DeleteSecret", "DeleteSecret(" + key.str() + ")");
  if (backing_.secrets != nullptr) backing_.secrets->Delete(key.str());
}

// Keeps the host's own error for Errors() before anyone is told, so an app that reads Errors()
// inside its callback already finds this one.
void TestStoreProvider::OnError(const HostError& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }
  journal_->Call(who_, "OnError",
                 "OnError(" + std::to_string(error.host_code) + "," +
                     std::to_string(error.library_code) + ")");
  // The app and the journal get the library's form of the error, and just one of them gets it: the
  // journal's error entry is written only when there is no app to report to.
  const ErrorDesc desc = LibraryError(error);
  if (backing_.app != nullptr) {
    backing_.app->OnHalcyxError(desc);
  } else {
    journal_->Error(who_, desc.printf());
  }
}

// The full text is kept for LogLines(), while the call's journal line shows only its length.
// Without an app the text also goes to the journal as a log entry.
void TestStoreProvider::Log(const CString& line) {
  const std::string text = toLibraryText(line);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
  }
  journal_->Call(who_, "Log", "Log(" + BytesShown(text.size()) + ")");
  if (backing_.app != nullptr) {
    backing_.app->OnHalcyxLog(text, LogLevel::kNormal);
  } else {
    journal_->Log(who_, text, LogLevel::kNormal);
  }
}

// Takes the hardware id from the record's text_1 and the token from its text_4. The app receives
// the token whole, but the journal shows only its size.
void TestStoreProvider::OnUserSetUp(const HostUserRecord& user, const CString& address, uint8_t ok,
                                    const CString& error) {
  const std::string uid = toLibraryText(user.uid);
  const std::string hardware_id = toLibraryText(user.text_1);
  const std::string token = toLibraryText(user.text_4);
  const std::string where = toLibraryText(address);
  const std::string failure = toLibraryText(error);
  journal_->Call(who_, "OnUserSetUp",
                 "OnUserSetUp(" + uid + "," + hardware_id + ",<token:" + BytesShown(token.size()) +
                     ">," + where + "," + std::to_string(ok) + "," + failure + ")");
  if (backing_.app != nullptr) {
    backing_.app->OnInitUserPersistentAuthEx(UserID(uid), hardware_id, token, where, ok != 0,
                                             failure);
  }
}

// A null `type` is kept as 0 in ConfigTypes(), so only the journal line, which says "null", tells
// it from a real 0.
CString TestStoreProvider::GetConfigStr(const uint32_t* type) {
  const uint32_t kind = type != nullptr ? *type : 0;
  std::string scripted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_types_.push_back(kind);
    scripted = script_.config;
  }
  journal_->Call(who_, "GetConfigStr",
                 "GetConfigStr(" + (type != nullptr ? std::to_string(kind) : "null") + ")");
  // The scripted text answers only when there is no app. With one, a null `type` asks it for kind
  // 0.
  if (backing_.app == nullptr) return toHostText(scripted);
  return toHostText(backing_.app->GetConfigStr(static_cast<VexoAppConfigStrTyp>(kind)));
}

// The journal shows the length the caller gave, even when `bytes` is null.
void TestStoreProvider::SendIPCMessage(const uint8_t* bytes, uint32_t length) {
  journal_->Call(who_, "SendIPCMessage", "SendIPCMessage(" + BytesShown(length) + ")");
  if (backing_.ipc == nullptr) return;
  // Null bytes become an empty message whatever the length, because building a string from a null
  // pointer with a nonzero length is undefined.
  backing_.ipc->SendIPCMessage(
      bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), length));
}

void TestStoreProvider::SetMemory(const CString& key, const CString& value) {
  journal_->Call(who_, "SetMemory",
                 "SetMemory(" + key.str() + "," + BytesShown(value.size()) + ")");
  if (backing_.memory != nullptr)
    backing_.memory->SetMemoryKV(key.str(), fromHostByteVector(value));
}

// Returns 1 only when the key was found. With no store or no such key it returns 0 and leaves
// `value` as it was.
uint32_t TestStoreProvider::GetMemory(const CString& key, CString& value) {
  journal_->Call(who_, "GetMemory", "GetMemory(" + key.str() + ")");
  if (backing_.memory == nullptr) return 0;
  std::vector<uint8_t> bytes;
  if (!backing_.memory->GetMemoryKV(key.str(), &bytes)) return 0;
  value = toHostBytes(bytes);
  return 1;
}

void TestStoreProvider::DeleteMemory(const CString& key) {
  journal_->Call(who_, "DeleteMemory", "DeleteMemory(" + key.str() + ")");
  if (backing_.memory != nullptr) backing_.memory->DeleteMemoryKV(key.str());
}

// Both paths append to `servers` and keep what the caller already had there. The URL is journalled
// without its query.
uint32_t TestStoreProvider::GetProxiesForUrl(const CString& url,
                                             std::vector<HostProxyServer>& servers) {
  journal_->Call(who_, "GetProxiesForUrl", "GetProxiesForUrl(" + withoutQuery(url.str()) + ")");
  if (backing_.proxy != nullptr) {
    std::vector<VxObProxyServer> found;
    const int32_t status = backing_.proxy->GetProxiesForUrl(url.str(), found);
    for (const auto& server : found) servers.push_back(toHostProxyServer(server));
    // The signed status keeps its bits in the cast, so -1 reaches the caller as 4294967295.
    return static_cast<uint32_t>(status);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  servers.insert(servers.end(), script_.proxies.begin(), script_.proxies.end());
  return script_.proxies_status;
}

uint32_t TestStoreProvider::GetProxyAuthInfo(uint32_t type, const CString& host, uint32_t port,
                                             CString& user, CString& password) {
  // The credentials are never shown.
  journal_->Call(who_, "GetProxyAuthInfo",
                 "GetProxyAuthInfo(" + std::to_string(type) + "," + host.str() + "," +
                     std::to_string(port) + ")");
  if (backing_.proxy != nullptr) {
    // Both texts start empty and are copied out whatever the status, so a failed lookup still
    // overwrites the caller's `user` and `password`.
    std::string u, p;
    const int32_t status =
        backing_.proxy->GetProxyAuthInfo(static_cast<VxObProxyType>(type), host.str(), port, u, p);
    user = toHostBytes(u);
    password = toHostBytes(p);
    return static_cast<uint32_t>(status);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  user = toHostBytes(script_.auth_user);
  password = toHostBytes(script_.auth_password);
  return script_.auth_status;
}

// The backing provider's status wins; the scripted failed_status is used only without one.
uint32_t TestStoreProvider::OnProxyAuthFailed(const HostProxyServer& server) {
  journal_->Call(who_, "OnProxyAuthFailed",
                 "OnProxyAuthFailed(" + std::to_string(server.type) + "," + server.host.str() +
                     "," + std::to_string(server.port) + ")");
  if (backing_.proxy != nullptr) {
    return static_cast<uint32_t>(
        backing_.proxy->OnProxyAuthFailed(VxObCryptoNS::fromHostProxyServer(server)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return script_.failed_status;
}

// Recorded through AnyThreadCall, unlike the other callbacks here, which use Call. The request
// appears only by its size.
void TestStoreProvider::WebServiceRequest(const CString& request) {
  journal_->AnyThreadCall(who_, "WebServiceRequest",
                          "WebServiceRequest(" + BytesShown(request.size()) + ")");
  if (backing_.web != nullptr) backing_.web->WebServiceRequest(request.str());
}

// --- TestHostSession ---------------------------------------------------------------

TestHostSession::TestHostSession(CallJournal* journal, std::string who, HostMeetingKey key,
                                 IVexoApp* app, MeetingDesc desc)
    : journal_(journal),
      who_(std::move(who)),
      app_(app),
      desc_(std::move(desc)),
      key_(std::move(key)) {}

// Changes what GetMeetingKey() returns and the meeting id at the head of later journal lines. The
// app is still called with the `desc_` given at construction.
void TestHostSession::SetKey(HostMeetingKey key) {
  std::lock_guard<std::mutex> lock(mutex_);
  key_ = std::move(key);
}

void TestHostSession::SetValuesEdit(ValuesEdit edit) {
  std::lock_guard<std::mutex> lock(mutex_);
  values_edit_ = std::move(edit);
}

// This answer is used only when the session has no app; otherwise the app's roles are returned.
void TestHostSession::SetRolesAnswer(uint32_t status, uint32_t mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  roles_status_ = status;
  roles_mask_ = mask;
}

std::vector<HostParticipantList> TestHostSession::ParticipantLists() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lists_;
}

std::vector<std::pair<uint32_t, uint64_t>> TestHostSession::KeyRotations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rotations_;
}

// Builds the journal line with the meeting id as first argument: for mid "m1", args "k" give
// "GetMeetingValue(m1,k)" and empty args give "GetMeetingKey(m1)". It takes `mutex_` itself, so it
// must not be called with the lock held.
void TestHostSession::record(const char* name, const std::string& args) {
  std::string mid;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mid = toLibraryText(key_.mid);
  }
  std::string text = std::string(name) + "(" + mid;
  if (!args.empty()) text += "," + args;
  journal_->Call(who_, name, text + ")");
}

// Meeting values are journalled in full as hex, so a test can compare them, unlike the store's
// secrets, which appear by size.
void TestHostSession::SetMeetingValue(const CString& key, const CString& value) {
  record("SetMeetingValue", key.str() + "," + hexOf(value));
  if (app_ != nullptr) app_->SetMeetingValue(desc_, key.str(), fromHostByteVector(value));
}

// With an app this returns 1 even if the app's value is empty. Without one it returns 0 and leaves
// `value` alone.
uint32_t TestHostSession::GetMeetingValue(const CString& key, CString& value) {
  record("GetMeetingValue", key.str());
  if (app_ == nullptr) return 0;
  value = toHostBytes(app_->GetMeetingValue(desc_, key.str()));
  return 1;
}

void TestHostSession::DeleteMeetingValue(const CString& key) {
  record("DeleteMeetingValue", key.str());
  if (app_ != nullptr) app_->DeleteMeetingValue(desc_, key.str());
}

// The batch makes one journal line, with its pairs joined by "|", but the app gets a separate
// SetMeetingValue for each pair, in order.
void TestHostSession::SetMeetingValues(const std::vector<HostMeetingValue>& values) {
  std::vector<std::string> shown;
  for (const auto& v : values) shown.push_back(v.key.str() + "=" + hexOf(v.value));
  record("SetMeetingValues", joinStrings(shown, "|"));
  if (app_ == nullptr) return;
  for (const auto& v : values)
    app_->SetMeetingValue(desc_, v.key.str(), fromHostByteVector(v.value));
}

// Unlike SetMeetingValues, the app receives this batch as a single call.
void TestHostSession::DeleteMeetingValues(const std::vector<CString>& keys) {
  std::vector<std::string> names;
  for (const auto& k : keys) names.push_back(k.str());
  record("DeleteMeetingValues", joinStrings(names, "|"));
  if (app_ != nullptr) app_->DeleteMeetingValues(desc_, names);
}

// The entries come in with their keys set, and their values are filled in place.
void TestHostSession::GetMeetingValues(std::vector<HostMeetingValue>& values) {
  std::vector<std::string> keys;
  for (const auto& v : values) keys.push_back(v.key.str());
  record("GetMeetingValues", joinStrings(keys, "|"));
  if (app_ != nullptr) {
    const std::vector<std::vector<uint8_t>> found = app_->GetMeetingValues(desc_, keys);
    // Answers are matched to keys by position. If three keys get two answers, the third entry
    // keeps the value it came with, and surplus answers are dropped.
    for (size_t i = 0; i < values.size() && i < found.size(); ++i) {
      values[i].value = toHostBytes(found[i]);
    }
  }
  ValuesEdit edit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that the edit runs without the lock and may call this session again. It runs
    // last, with or without an app, so it has the final say over the values.
    edit = values_edit_;
  }
  if (edit) edit(values);
}

// record() must come before the lock: it locks the same mutex, and taking it twice on one thread
// would hang or worse.
HostMeetingKey TestHostSession::GetMeetingKey() {
  record("GetMeetingKey", "");
  std::lock_guard<std::mutex> lock(mutex_);
  return key_;
}

// The app is given only the message; the two codes can be checked in the journal line alone.
void TestHostSession::OnMeetingAborted(const HostError& reason) {
  const std::string message = toLibraryText(reason.message);
  record("OnMeetingAborted", std::to_string(reason.host_code) + "," +
                                 std::to_string(reason.library_code) + "," + message);
  if (app_ != nullptr) app_->OnMeetingAborted(desc_, message);
}

void TestHostSession::OnParticipantRejected(const HostParticipant& participant) {
  record("OnParticipantRejected", toLibraryText(participant.hwid));
  if (app_ != nullptr) app_->OnParticipantRejected(desc_, fromHostParticipant(participant));
}

// The rotation is stored first, so KeyRotations() already includes it when the app is called.
void TestHostSession::OnKeyRotation(uint32_t generation, uint64_t value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rotations_.emplace_back(generation, value);
  }
  record("OnKeyRotation", std::to_string(generation) + "," + std::to_string(value));
  if (app_ != nullptr) app_->OnKeyRotation(desc_, generation, value);
}

void TestHostSession::OnLeaderSecurityCodeChanged() {
  record("OnLeaderSecurityCodeChanged", "");
  if (app_ != nullptr) app_->OnLeaderSecurityCodeChanged(desc_);
}

// Keeps the host's list unconverted for ParticipantLists(), then gives the app the library form.
// The journal line shows hardware ids only, as in "keyed=a|b,left=,kicked=c".
void TestHostSession::OnParticipantInfoChanged(const HostParticipantList& list) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_.push_back(list);
  }
  record("OnParticipantInfoChanged", "keyed=" + hwidsOf(list.keyed) + ",left=" +
                                         hwidsOf(list.left) + ",kicked=" + hwidsOf(list.kicked));
  if (app_ != nullptr) app_->OnParticipantInfoChanged(desc_, FromHostList(list));
}

// Only the flag and the error are read. On success the app gets a default-built result, so a
// number carried by `result` is neither journalled nor passed on.
void TestHostSession::OnIdentityAttestationPosted(const HostResult<uint64_t>& result) {
  record("OnIdentityAttestationPosted", result.flag != 0
                                            ? std::string("ok")
                                            : "error " + std::to_string(result.error.host_code) +
                                                  "/" + std::to_string(result.error.library_code));
  if (app_ == nullptr) return;
  if (result.flag != 0) {
    app_->OnIdentityAttestationPostResultForMeeting(desc_, IdentityAttestationPostResult{});
  } else {
    app_->OnIdentityAttestationPostResultForMeeting(desc_, LibraryError(result.error));
  }
}

// The journal shows the raw byte while the app gets a bool, so 2 is recorded as "2" and delivered
// as true.
void TestHostSession::OnMeetingLockChanged(uint8_t locked) {
  record("OnMeetingLockChanged", std::to_string(locked));
  if (app_ != nullptr) app_->OnMeetingLockChanged(desc_, locked != 0);
}

// With an app the status is always 1 and the mask is its raw roles cut to 32 bits. Without one,
// both come from SetRolesAnswer.
uint32_t TestHostSession::GetParticipantRoles(uint32_t& mask, const HostParticipant& participant) {
  record("GetParticipantRoles", toLibraryText(participant.hwid));
  if (app_ != nullptr) {
    const ParticipantRoles roles =
        app_->GetParticipantRoles(desc_, fromHostParticipant(participant));
    mask = static_cast<uint32_t>(roles.GetRaw());
    return 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  mask = roles_mask_;
  return roles_status_;
}

void TestHostSession::PostToBoard(const HostBoardItem& item) {
  record("PostToBoard", toLibraryText(item.kind) + "," + hexOf(item.payload));
  if (app_ != nullptr) app_->PostToBoard(desc_, fromHostBoardItem(item));
}

// Journalled as kind, payload in hex, then the target's hardware id.
void TestHostSession::PostToUser(const HostBoardItem& item, const HostParticipant& target) {
  record("PostToUser",
         toLibraryText(item.kind) + "," + hexOf(item.payload) + "," + toLibraryText(target.hwid));
  if (app_ != nullptr)
    app_->PostToUser(desc_, fromHostBoardItem(item), fromHostParticipant(target));
}

// An empty `kind` or a sender without a meeting_user_id means no filter on that side, shown as
// "*"; with neither, the line ends in "*,*".
std::vector<HostBoardItem> TestHostSession::ReadBoard(const HostParticipant& sender,
                                                      const CString& kind) {
  const std::string category = toLibraryText(kind);
  const bool by_sender = !sender.meeting_user_id.empty();
  record("ReadBoard", (category.empty() ? std::string("*") : category) + "," +
                          (by_sender ? toLibraryText(sender.hwid) : std::string("*")));
  std::vector<HostBoardItem> out;
  if (app_ == nullptr) return out;
  // The filter holds pointers to `author` and `category`, so both must be locals that live until
  // GetFromBoard has returned.
  const MeetingParticipant author = fromHostParticipant(sender);
  BulletinBoardFilter filter;
  // Set only when asked for, because `author` exists even for an empty sender and would otherwise
  // be applied as a filter.
  if (by_sender) filter.sender = &author;
  if (!category.empty()) filter.category = &category;
  for (const auto& item : app_->GetFromBoard(desc_, filter)) out.push_back(toHostBoardItem(item));
  return out;
}

}  // namespace test
}  // namespace halcyx
