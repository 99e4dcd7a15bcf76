/*
 * Plays the host side of the library for tests: callbacks are written to the shared journal, and
 * meeting traffic is passed on to the meeting server the host was given. Most go through call,
 * which demands the main thread; web requests are exempt from that. A callback is as a rule
 * journaled before it is acted on, with none of the fake's locks held, so an OnEntry hook that
 * throws stops the call before the server changes. Results are written as success or an error
 * code, and tokens and IPC messages as sizes, which keeps their contents out of the journal.
 */
#include "support/core/fake_host.h"

#include <utility>

#include "foundation/hex.h"

namespace halcyx {
namespace test {

namespace {

std::string joined(const std::vector<std::string>& keys) { return joinStrings(keys, "|"); }

// Spelled out because std::to_string would turn a bool into 1 or 0.
std::string flag(bool b) { return b ? "true" : "false"; }

// outcome shows a result as "ok" or "error <code>", never its value.
template <typename T>
std::string outcome(const ErrorOrResult<T, ErrorDesc>& result) {
  // An error with code 7 gives "error 7"; its message text is left out too, so expected lines
  // depend on the code alone.
  return result.HasResult() ? "ok" : "error " + std::to_string(result.GetError().code);
}

}  // namespace

// --- HostIdentity -------------------------------------------------------------------

MeetingParticipant HostIdentity::Participant() const {
  // Carries over what other participants see of this identity; uid stays behind, and name travels
  // only if profile holds it, as FromName arranges.
  MeetingParticipant p;
  p.u = meeting_uid;
  p.uqid = uqid;
  p.hwid = hardware_id;
  p.profile = profile;
  return p;
}

// All but uqid follows from name, so the same name gives the same ids each time, and two
// participants in one test need different names. "ann" becomes "uid-ann", "hw-ann" and "mu-ann".
HostIdentity HostIdentity::FromName(const std::string& name, uint64_t uqid) {
  HostIdentity id;
  id.name = name;
  id.uid = UserID("uid-" + name);
  id.hardware_id = "hw-" + name;
  const std::string mu = "mu-" + name;
  // Takes the bytes of the characters without a terminator: "mu-ann" gives six bytes.
  id.meeting_uid = MeetingUserID(std::vector<uint8_t>(mu.begin(), mu.end()));
  id.uqid = uqid;
  id.profile.un = name;
  return id;
}

// --- FakeAppCommon -------------------------------------------------------------------

FakeAppCommon::FakeAppCommon(CallJournal* journal, std::string who, IWebService* web)
    : journal_(journal), who_(std::move(who)), web_(web) {}

void FakeAppCommon::call(const char* name, const std::string& args) {
  // Empty args still get their brackets, as in "IPCSupported()". Arguments are joined without
  // escaping, so tests should compare whole lines and not split them at commas.
  journal_->Call(who_, name, std::string(name) + "(" + args + ")");
}

void FakeAppCommon::SetConfigStr(int32_t kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later text for the same kind replaces the earlier one. The lock lets a test change settings
  // while the library reads them.
  config_[kind] = text;
}

void FakeAppCommon::WebServiceRequest(const std::string& request) {
  // With a service the request is handed on and nothing is journaled here. Without one the request
  // is noted and dropped, so its sender gets no reply from this object. AnyThreadCall is used
  // because such requests need not come on the main thread.
  if (web_ != nullptr) {
    web_->WebServiceRequest(request);
  } else {
    journal_->AnyThreadCall(who_, "WebServiceRequest", "WebServiceRequest(no service)");
  }
}

std::string FakeAppCommon::GetConfigStr(const VexoAppConfigStrTyp& kind) {
  // Journaled before the mutex is taken, so a hook may call SetConfigStr from inside this call
  // without deadlock, and the text it sets is the one returned.
  call("GetConfigStr", std::to_string(static_cast<int32_t>(kind)));
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = config_.find(static_cast<int32_t>(kind));
  // A kind that was never set reads the same as one set to an empty text.
  return it == config_.end() ? std::string() : it->second;
}

void FakeAppCommon::OnHalcyxError(const ErrorDesc& error) {
  {
    // The error is kept before it is journaled, so a hook on the entry already finds it through
    // Errors. The inner scope frees the mutex first, or that hook would deadlock. This list also
    // outlives the journal's Forget.
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error);
  }
  journal_->Error(who_, error.printf());
}

std::vector<LoggedLine> FakeAppCommon::Logs() const {
  std::vector<LoggedLine> logs;
  // Log lines live only in the journal, so those dropped by Forget are gone here as well.
  // EntriesOf returns copies, which is why the text can be moved out.
  for (auto& e : journal_->EntriesOf(who_)) {
    if (e.kind == EntryKind::kLog) logs.push_back(LoggedLine{std::move(e.text), e.level});
  }
  return logs;
}

std::vector<std::string> FakeAppCommon::LinesAt(LogLevel level) const {
  std::vector<std::string> lines;
  for (auto& l : Logs()) {
    // Matches this level exactly; lines of other levels, higher or lower, are left out.
    if (l.level == level) lines.push_back(std::move(l.line));
  }
  return lines;
}

std::vector<ErrorDesc> FakeAppCommon::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void FakeAppCommon::OnHalcyxLog(const std::string& line, const LogLevel& level) {
  journal_->Log(who_, line, level);
}

void FakeAppCommon::OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                               const std::string& access_token,
                                               const std::string& address, bool ok,
                                               const std::string& error) {
  // The token is shown by its length alone: one of 12 bytes appears as "<token:12 bytes>".
  call("OnInitUserPersistentAuthEx", uid + "," + hardware_id +
                                         ",<token:" + std::to_string(access_token.size()) +
                                         " bytes>," + address + "," + flag(ok) + "," + error);
}

void FakeAppCommon::OnLogoutAndDeprovision(const UserID& uid) {
  call("OnLogoutAndDeprovision", uid);
}

// --- FakeProxy ---------------------------------------------------------------------------

int32_t FakeProxy::GetProxiesForUrl(const std::string& url, std::vector<VxObProxyServer>&) {
  journal_->Call(who_, "GetProxiesForUrl",
                 "GetProxiesForUrl(" + url.substr(0, url.find_first_of("?#")) + ")");
  // The caller's proxy list is left as it came.
  return 0;
}

int32_t FakeProxy::GetProxyAuthInfo(VxObProxyType type, const std::string& host, unsigned int port,
                                    std::string&, std::string&) {
  journal_->Call(who_, "GetProxyAuthInfo",
                 "GetProxyAuthInfo(" + std::to_string(static_cast<int32_t>(type)) + "," + host +
                     "," + std::to_string(port) + ")");
  // Both output strings are left untouched, so the caller keeps whatever it had put in them.
  return 0;
}

int32_t FakeProxy::OnProxyAuthFailed(const VxObProxyServer& server) {
  // Notes host and port only; other fields of the server record stay out of the line.
  journal_->Call(who_, "OnProxyAuthFailed",
                 "OnProxyAuthFailed(" + server.host + "," + std::to_string(server.port) + ")");
  return 0;
}

// --- FakeHost --------------------------------------------------------------------------

FakeHost::FakeHost(CallJournal* journal, HostIdentity identity, MeetingServer* server,
                   IWebService* web)
    : FakeAppCommon(journal, identity.name, web),
      FakeProxy(journal, identity.name),
      identity_(std::move(identity)),
      server_(server) {}

void FakeHost::PostToBoard(const MeetingDesc& desc, const BulletinBoardItem& item) {
  // The payload is written in hex, so binary content stays printable and two posts can be compared
  // by their lines.
  call("PostToBoard", desc.mid + "," + item.category + "," + hexEncode(item.payload));
  server_->PostPublic(desc, item);
}

void FakeHost::PostPKP(const MeetingDesc& desc, const MeetingParticipant& author,
                       const std::vector<uint8_t>& payload) {
  call("PostPKP", desc.mid + "," + author.hwid + "," + hexEncode(payload));
  // The item is built here under the fixed category "pkp", with the author the caller named and
  // not this host's own identity.
  server_->PostPublic(desc, BulletinBoardItem(author, "pkp", payload));
}

void FakeHost::PostIST(const MeetingDesc& desc, const MeetingParticipant& author,
                       const std::vector<uint8_t>& payload) {
  call("PostIST", desc.mid + "," + author.hwid + "," + hexEncode(payload));
  // Same path as PostPKP with category "ist", so a reader filtering by category can tell the two
  // apart.
  server_->PostPublic(desc, BulletinBoardItem(author, "ist", payload));
}

void FakeHost::BroadcastToBoard(const MeetingDesc& desc, const BulletinBoardItem& item) {
  call("BroadcastToBoard", desc.mid + "," + item.category + "," + hexEncode(item.payload));
  // The server is asked for the same public post as in PostToBoard; the difference shows in the
  // journal name alone.
  server_->PostPublic(desc, item);
}

void FakeHost::PostToUser(const MeetingDesc& desc, const BulletinBoardItem& item,
                          const MeetingParticipant& target) {
  // The target's hardware id comes last in the line, after the payload, and is what sets it apart
  // from a public post.
  call("PostToUser",
       desc.mid + "," + item.category + "," + hexEncode(item.payload) + "," + target.hwid);
  server_->PostPrivate(desc, item, target);
}

std::vector<BulletinBoardItem> FakeHost::GetFromBoard(const MeetingDesc& desc,
                                                      const BulletinBoardFilter& filter) {
  // A filter field that is not set is written as "*": reading all "pkp" items of m1 gives
  // "GetFromBoard(m1,pkp,*)".
  call("GetFromBoard", desc.mid + "," + (filter.category ? *filter.category : "*") + "," +
                           (filter.sender ? filter.sender->hwid : "*"));
  // Passes this host's own participant as the reader, so the server knows who is asking.
  return server_->Read(desc, identity_.Participant(), filter.category, filter.sender);
}

void FakeHost::OnKeyRotation(const MeetingDesc& desc, const unsigned int& generation,
                             const unsigned long long& milliseconds) {
  // Leaves its trace in the journal and nowhere else; no state of the fake changes.
  call("OnKeyRotation",
       desc.mid + "," + std::to_string(generation) + "," + std::to_string(milliseconds));
}

void FakeHost::OnLeaderSecurityCodeChanged(const MeetingDesc& desc) {
  call("OnLeaderSecurityCodeChanged", desc.mid);
}

void FakeHost::OnParticipantInfoChanged(const MeetingDesc& desc, const ParticipantInfo& info) {
  // The line holds the meeting id alone, since the info itself is kept in infos_. A hook run by
  // this call does not find the new info yet, and if it throws the info is not kept.
  call("OnParticipantInfoChanged", desc.mid);
  std::lock_guard<std::mutex> lock(infos_mutex_);
  infos_.emplace_back(desc.mid, info);
}

std::vector<ParticipantInfo> FakeHost::ParticipantInfos(const std::string& mid) const {
  std::lock_guard<std::mutex> lock(infos_mutex_);
  std::vector<ParticipantInfo> out;
  // Gives the infos in arrival order, repeats included, so the last element is the latest. An
  // unknown meeting gives an empty list.
  for (const auto& entry : infos_) {
    if (entry.first == mid) out.push_back(entry.second);
  }
  return out;
}

void FakeHost::OnMeetingLockChanged(const MeetingDesc& desc, bool locked) {
  call("OnMeetingLockChanged", desc.mid + "," + flag(locked));
}

void FakeHost::OnMeetingAborted(const MeetingDesc& desc, const std::string& reason) {
  call("OnMeetingAborted", desc.mid + "," + reason);
}

void FakeHost::OnParticipantRejected(const MeetingDesc& desc,
                                     const MeetingParticipant& participant) {
  call("OnParticipantRejected", desc.mid + "," + participant.hwid);
}

void FakeHost::OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& address, bool ok,
                                          const std::string& error) {
  // The base name must be spelled out: an unqualified call would enter this override again without
  // end.
  FakeAppCommon::OnInitUserPersistentAuthEx(uid, hardware_id, access_token, address, ok, error);
}

void FakeHost::OnIdentityAttestationPostResult(
    const ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>& result) {
  call("OnIdentityAttestationPostResult", outcome(result));
}

void FakeHost::OnIdentityAttestationPostResultForMeeting(
    const MeetingDesc& desc,
    const ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>& result) {
  // The meeting id comes before the outcome, so results for several meetings can be told apart.
  call("OnIdentityAttestationPostResultForMeeting", desc.mid + "," + outcome(result));
}

void FakeHost::SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                               const std::vector<uint8_t>& value) {
  call("SetMeetingValue", desc.mid + "," + key + "," + hexEncode(value));
  // Sets the value with no condition on the old one, unlike the overload below.
  server_->Set(desc, key, value);
}

void FakeHost::SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                               const std::vector<uint8_t>& value,
                               const std::vector<uint8_t>& expected_old_value) {
  // Both overloads use the same name, so Count adds them together. The line tells them apart: this
  // one has a fourth argument, the expected old value, which is blank when that value is empty.
  call("SetMeetingValue",
       desc.mid + "," + key + "," + hexEncode(value) + "," + hexEncode(expected_old_value));
  // Nothing is returned, so the caller does not learn here whether the swap took place.
  server_->CompareAndSet(desc, key, value, expected_old_value);
}

void FakeHost::SetValueReadEdit(ValueReadEdit edit) {
  std::lock_guard<std::mutex> lock(edit_mutex_);
  // An empty function switches editing off. A read already under way goes on with the copy it
  // took.
  value_read_edit_ = std::move(edit);
}

std::vector<std::vector<uint8_t>> FakeHost::editValues(const std::vector<std::string>& keys,
                                                       std::vector<std::vector<uint8_t>> values) {
  ValueReadEdit edit;
  {
    // The edit is copied under the lock and run without it, so it may itself call SetValueReadEdit
    // without deadlock.
    std::lock_guard<std::mutex> lock(edit_mutex_);
    edit = value_read_edit_;
  }
  // Works on this call's own list, so what the library reads can differ from what the server
  // holds.
  if (edit) edit(keys, values);
  return values;
}

std::vector<uint8_t> FakeHost::GetMeetingValue(const MeetingDesc& desc, const std::string& key) {
  call("GetMeetingValue", desc.mid + "," + key);
  // Reads through the list form, so one edit covers single and multiple reads. The edit may
  // shorten the list, hence the check for empty before front.
  auto values = editValues({key}, server_->Get(desc, {key}));
  return values.empty() ? std::vector<uint8_t>() : values.front();
}

std::vector<std::vector<uint8_t>> FakeHost::GetMeetingValues(const MeetingDesc& desc,
                                                             const std::vector<std::string>& keys) {
  // One line covers the whole read: keys a and b of m1 give "GetMeetingValues(m1,a|b)".
  call("GetMeetingValues", desc.mid + "," + joined(keys));
  return editValues(keys, server_->Get(desc, keys));
}

void FakeHost::DeleteMeetingValue(const MeetingDesc& desc, const std::string& key) {
  call("DeleteMeetingValue", desc.mid + "," + key);
  server_->Delete(desc, key);
}

void FakeHost::DeleteMeetingValues(const MeetingDesc& desc, const std::vector<std::string>& keys) {
  call("DeleteMeetingValues", desc.mid + "," + joined(keys));
  // One journal line, but a separate server call per key, so another participant may read between
  // two deletes. An empty list is journaled and deletes nothing.
  for (const auto& key : keys) server_->Delete(desc, key);
}

ParticipantRoles FakeHost::GetParticipantRoles(const MeetingDesc& desc,
                                               const MeetingParticipant& participant) {
  call("GetParticipantRoles", desc.mid + "," + participant.hwid);
  ParticipantRoles roles;
  // Asked of the server on each call and not cached here, so a role changed there shows at the
  // next call.
  roles.SetRaw(server_->Roles(desc, participant));
  return roles;
}

void FakeHost::SendIPCMessage(const std::string& message) {
  // The size is all that is kept; the message goes no further than this fake.
  call("SendIPCMessage", std::to_string(message.size()) + " bytes");
}

bool FakeHost::IPCSupported() {
  call("IPCSupported", "");
  // Read anew on each call, so a test can switch the answer between two calls.
  return ipc_supported_.load();
}

// --- FakeServiceApp ----------------------------------------------------------------------

void FakeServiceApp::OnDeviceIsProvisioned(const std::string& request,
                                           const ErrorOrResult<bool, ErrorDesc>& result) {
  // "ok" means that an answer came, not that it was true: a result of false is written as "ok" as
  // well. The request leads the line so that a test can match answers to requests.
  call("OnDeviceIsProvisioned", request + "," + outcome(result));
}

void FakeServiceApp::OnGetProvisioningIdentityChanges(
    const std::string& request, const ErrorOrResult<IdentityChanges, ErrorDesc>& result) {
  // The changes themselves are not kept, so a test can learn from the line that they arrived but
  // not what they were.
  call("OnGetProvisioningIdentityChanges", request + "," + outcome(result));
}

void FakeServiceApp::OnProvisioningReviewIdentityChanges(
    const std::string& request, const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  // A nullptr_t result has no content, so here "ok" tells all there is to know.
  call("OnProvisioningReviewIdentityChanges", request + "," + outcome(result));
}

void FakeServiceApp::OnGetIdentityChanges(const std::string& request,
                                          const ErrorOrResult<IdentityChanges, ErrorDesc>& result) {
  call("OnGetIdentityChanges", request + "," + outcome(result));
}

void FakeServiceApp::OnReviewIdentityChanges(
    const std::string& request, const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  call("OnReviewIdentityChanges", request + "," + outcome(result));
}

void FakeServiceApp::OnRevokeDevice(const std::string& request,
                                    const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  // A failure with code 5 for request "r1" gives "OnRevokeDevice(r1,error 5)".
  call("OnRevokeDevice", request + "," + outcome(result));
}

void FakeServiceApp::OnRotateDeviceKey(const std::string& request,
                                       const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  call("OnRotateDeviceKey", request + "," + outcome(result));
}

void FakeServiceApp::OnRenameDevice(const std::string& request,
                                    const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  call("OnRenameDevice", request + "," + outcome(result));
}

void FakeServiceApp::OnRotatePUK(const std::string& request,
                                 const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  call("OnRotatePUK", request + "," + outcome(result));
}

void FakeServiceApp::OnApprovalModal(const IdentityChanges& changes) {
  // The sequence number stands for the whole change set.
  call("OnApprovalModal", std::to_string(changes.seqno));
}

void FakeServiceApp::OnAccessLossWarning(const std::string& text, const AccessLossWarning&) {
  call("OnAccessLossWarning", text);
}

void FakeServiceApp::SendIPCMessage(const unsigned long long& target, const std::string& message) {
  // The target comes before the size: 20 bytes for target 7 give "SendIPCMessage(7,20 bytes)". The
  // host and mail versions have no target.
  call("SendIPCMessage", std::to_string(target) + "," + std::to_string(message.size()) + " bytes");
}

void FakeServiceApp::OnGenerateBackupKey(const std::string& request,
                                         const ErrorOrResult<std::string, ErrorDesc>& result) {
  // The string in a successful result is replaced by "ok", so a generated key does not end up in
  // the journal.
  call("OnGenerateBackupKey", request + "," + outcome(result));
}

void FakeServiceApp::OnApproveFromBackupKey(
    const std::string& request, const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  call("OnApproveFromBackupKey", request + "," + outcome(result));
}

void FakeServiceApp::NotifyNeedBackupKey() { call("NotifyNeedBackupKey", ""); }

// --- FakeMailApp -------------------------------------------------------------------------

void FakeMailApp::SendIPCMessage(const std::string& message) {
  call("SendIPCMessage", std::to_string(message.size()) + " bytes");
}

bool FakeMailApp::IPCSupported() {
  call("IPCSupported", "");
  // Fixed, where FakeHost reads a switch; the question is still journaled, so a test can see that
  // it was asked.
  return false;
}

void FakeMailApp::OnManifestCreated(const std::string& request,
                                    const ErrorOrResult<std::string, ErrorDesc>& result) {
  call("OnManifestCreated", request + "," + outcome(result));
}

void FakeMailApp::OnOpenDecrypterSession(
    const std::string& request, const ErrorOrResult<unsigned long long, ErrorDesc>& result) {
  // The number in a successful result is not written, so it cannot be picked up from the journal.
  call("OnOpenDecrypterSession", request + "," + outcome(result));
}

void FakeMailApp::OnHasIdentityByEmail(
    const std::string& request,
    const ErrorOrResult<quillo::EmailIdentityResponse, ErrorDesc>& result) {
  // "ok" tells that a response came, not what it says about the address.
  call("OnHasIdentityByEmail", request + "," + outcome(result));
}

void FakeMailApp::OnHasIdentityByEmailBatch(
    const std::string& request,
    const ErrorOrResult<std::vector<quillo::EmailIdentityResponse>, ErrorDesc>& result) {
  // One line for the whole batch, without the number of responses.
  call("OnHasIdentityByEmailBatch", request + "," + outcome(result));
}

void FakeMailApp::OnLabelEncrypted(const std::string& request,
                                   const ErrorOrResult<std::string, ErrorDesc>& result) {
  call("OnLabelEncrypted", request + "," + outcome(result));
}

void FakeMailApp::OnLabelDecrypted(
    const std::string& request,
    const ErrorOrResult<quillo::MetadataDecryptionResponse, ErrorDesc>& result) {
  call("OnLabelDecrypted", request + "," + outcome(result));
}

void FakeMailApp::OnUserSettingEncrypted(const std::string& request,
                                         const quillo::UserSettingType& type,
                                         const ErrorOrResult<std::string, ErrorDesc>& result) {
  // The type sits between request and outcome, so the two setting callbacks give lines that differ
  // in name alone when their arguments match.
  call("OnUserSettingEncrypted", request + "," + to_string(type) + "," + outcome(result));
}

void FakeMailApp::OnUserSettingDecrypted(
    const std::string& request, const quillo::UserSettingType& type,
    const ErrorOrResult<quillo::MetadataDecryptionResponse, ErrorDesc>& result) {
  call("OnUserSettingDecrypted", request + "," + to_string(type) + "," + outcome(result));
}

void FakeMailApp::OnSubjectEncrypted(const std::string& request,
                                     const ErrorOrResult<std::string, ErrorDesc>& result) {
  call("OnSubjectEncrypted", request + "," + outcome(result));
}

void FakeMailApp::OnSubjectDecrypted(const std::string& request,
                                     const ErrorOrResult<std::string, ErrorDesc>& result) {
  // The decrypted subject stays out of the line, as the encrypted one does above.
  call("OnSubjectDecrypted", request + "," + outcome(result));
}

void FakeMailApp::FingerprintChanged(const std::string& text,
                                     const std::vector<quillo::FingerprintChange>& changes) {
  // Records how many changes came, not which: two changes end the line with ",2".
  call("FingerprintChanged", text + "," + std::to_string(changes.size()));
}

void FakeMailApp::NeedDeviceApproval(const std::string& text,
                                     const quillo::NeedDeviceApprovalResponse&) {
  // The response is ignored, so the text is the one argument a test can check.
  call("NeedDeviceApproval", text);
}

void FakeMailApp::OnFingerprintVerified(const std::string& request,
                                        const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) {
  call("OnFingerprintVerified", request + "," + outcome(result));
}

void FakeMailApp::NotifyUserKeys(const std::string& request,
                                 const ErrorOrResult<quillo::UserKeysAtSeqno, ErrorDesc>& result) {
  call("NotifyUserKeys", request + "," + outcome(result));
}

void FakeMailApp::NotifyDeviceApproved() { call("NotifyDeviceApproved", ""); }

// --- FakeVoicemailApp -----------------------------------------------------------------------

void FakeVoicemailApp::NotifyDeviceApproved(const DeviceApprovedInfo&) {
  // The info is ignored, so the line equals that of FakeMailApp; the participant name on the entry
  // tells them apart.
  call("NotifyDeviceApproved", "");
}

}  // namespace test
}  // namespace halcyx
