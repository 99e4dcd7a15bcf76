// The host applications of one participant: the meeting application with
// all its bases, over the shared meeting server, and the account-service,
// mail and voicemail applications. Every callback is recorded in the journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host/service_interfaces.h"
#include "support/core/call_journal.h"
#include "support/core/meeting_server.h"

namespace halcyx {
namespace test {

// LoggedLine is one line a host application's log callback received.
struct LoggedLine {
  std::string line;
  LogLevel level;
};

// HostIdentity is who a participant's host is: the user, the device and the
// participant record the meeting knows it by.
struct HostIdentity {
  std::string name;  // names the participant in the journal
  UserID uid;
  std::string hardware_id;
  MeetingUserID meeting_uid;
  uint64_t uqid = 0;
  ParticipantProfile profile;

  // Participant is the record of this host in every meeting.
  MeetingParticipant Participant() const;
  // FromName derives an identity: uid "uid-<name>", hardware id "hw-<name>",
  // meeting user id the bytes of "mu-<name>", the given uqid, and the name as
  // profile name.
  static HostIdentity FromName(const std::string& name, uint64_t uqid);
};

// FakeAppCommon serves the callbacks that every host application shares.
// GetConfigStr answers the text set for the kind, "" for a kind not set.
// Log lines and error records are journalled as such (their text is what
// the secret canary scans); every other callback as a call. The set-up
// outcome is journalled with the access token reduced to its length.
// WebServiceRequest goes to the web service given, if any, and is the one
// callback allowed off the main thread.
class FakeAppCommon : public virtual IAppCommon {
 public:
  // Neither pointer is owned; `web` may be null (requests are then only
  // journalled).
  FakeAppCommon(CallJournal* journal, std::string who, IWebService* web);

  void SetConfigStr(int32_t kind, const std::string& text);

  void WebServiceRequest(const std::string& request) override;
  std::string GetConfigStr(const VexoAppConfigStrTyp& kind) override;
  void OnHalcyxError(const ErrorDesc& error) override;
  void OnHalcyxLog(const std::string& line, const LogLevel& level) override;
  void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token, const std::string& address,
                                  bool ok, const std::string& error) override;
  void OnLogoutAndDeprovision(const UserID& uid) override;

  const std::string& Who() const { return who_; }
  // Journal is the journal this application records in: a host object made
  // beside it (the module's, say) records in the same one.
  CallJournal* Journal() const { return journal_; }
  // Logs gives the log lines this application received, with their levels;
  // LinesAt those at one level; Errors the error records, whole.
  std::vector<LoggedLine> Logs() const;
  std::vector<std::string> LinesAt(LogLevel level) const;
  std::vector<ErrorDesc> Errors() const;

 protected:
  // call journals "<name>(<args>)" as a main-thread call.
  void call(const char* name, const std::string& args);

  CallJournal* journal_;

 private:
  const std::string who_;
  IWebService* web_;
  mutable std::mutex mutex_;
  std::map<int32_t, std::string> config_;  // guarded by mutex_
  std::vector<ErrorDesc> errors_;          // guarded by mutex_
};

// FakeProxy serves the proxy settings of the applications that have them:
// each call is journalled and answers 0 with nothing filled.
class FakeProxy : public virtual IVxObCryptoProxy {
 public:
  // `journal` is not owned.
  FakeProxy(CallJournal* journal, std::string who) : journal_(journal), who_(std::move(who)) {}

  int32_t GetProxiesForUrl(const std::string& url, std::vector<VxObProxyServer>& servers) override;
  int32_t GetProxyAuthInfo(VxObProxyType type, const std::string& host, unsigned int port,
                           std::string& text_1, std::string& text_2) override;
  int32_t OnProxyAuthFailed(const VxObProxyServer& server) override;

 private:
  CallJournal* journal_;
  const std::string who_;
};

// FakeHost is one participant's meeting application. Meeting values,
// bulletin-board posts and reads and role queries go to the meeting server
// (its header lists the choices); this host's participant record is the
// reader of every GetFromBoard. The posting operations are journalled under
// their own names and build the items as the interface's defaults do. The
// four-argument SetMeetingValue is compare-and-set. The proxy operations
// answer 0 with nothing filled, SendIPCMessage does nothing and
// IPCSupported answers SetIPCSupported's flag (false at first).
class FakeHost : public IVexoApp, public FakeAppCommon, public FakeProxy {
 public:
  // None of the pointers is owned.
  FakeHost(CallJournal* journal, HostIdentity identity, MeetingServer* server, IWebService* web);

  const HostIdentity& Identity() const { return identity_; }
  void SetIPCSupported(bool supported) { ipc_supported_ = supported; }
  // ValueReadEdit may change what this host's meeting-value reads answer
  // (both forms), before they are handed out: a host whose copy of the
  // values lags behind the service, say. It is told the asked keys and the
  // answer, one value per key, and runs on the reading thread with no lock
  // held. SetValueReadEdit installs it (null: reads are left alone).
  using ValueReadEdit = std::function<void(const std::vector<std::string>& keys,
                                           std::vector<std::vector<uint8_t>>& values)>;
  void SetValueReadEdit(ValueReadEdit edit);
  // ParticipantInfos gives the participant lists OnParticipantInfoChanged
  // received for meeting `mid`, oldest first (the journal shows only the
  // meeting).
  std::vector<ParticipantInfo> ParticipantInfos(const std::string& mid) const;

  // IBulletinBoard
  void PostToBoard(const MeetingDesc& desc, const BulletinBoardItem& item) override;
  void PostPKP(const MeetingDesc& desc, const MeetingParticipant& author,
               const std::vector<uint8_t>& payload) override;
  void PostIST(const MeetingDesc& desc, const MeetingParticipant& author,
               const std::vector<uint8_t>& payload) override;
  void BroadcastToBoard(const MeetingDesc& desc, const BulletinBoardItem& item) override;
  void PostToUser(const MeetingDesc& desc, const BulletinBoardItem& item,
                  const MeetingParticipant& target) override;
  std::vector<BulletinBoardItem> GetFromBoard(const MeetingDesc& desc,
                                              const BulletinBoardFilter& filter) override;

  // IVexoApp
  void OnKeyRotation(const MeetingDesc& desc, const unsigned int& generation,
                     const unsigned long long& milliseconds) override;
  void OnLeaderSecurityCodeChanged(const MeetingDesc& desc) override;
  void OnParticipantInfoChanged(const MeetingDesc& desc, const ParticipantInfo& info) override;
  void OnMeetingLockChanged(const MeetingDesc& desc, bool locked) override;
  void OnMeetingAborted(const MeetingDesc& desc, const std::string& reason) override;
  void OnParticipantRejected(const MeetingDesc& desc,
                             const MeetingParticipant& participant) override;
  void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token, const std::string& address,
                                  bool ok, const std::string& error) override;
  void OnIdentityAttestationPostResult(
      const ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>& result) override;
  void OnIdentityAttestationPostResultForMeeting(
      const MeetingDesc& desc,
      const ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>& result) override;
  void SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                       const std::vector<uint8_t>& value) override;
  void SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                       const std::vector<uint8_t>& value,
                       const std::vector<uint8_t>& expected_old_value) override;
  std::vector<uint8_t> GetMeetingValue(const MeetingDesc& desc, const std::string& key) override;
  std::vector<std::vector<uint8_t>> GetMeetingValues(const MeetingDesc& desc,
                                                     const std::vector<std::string>& keys) override;
  void DeleteMeetingValue(const MeetingDesc& desc, const std::string& key) override;
  void DeleteMeetingValues(const MeetingDesc& desc, const std::vector<std::string>& keys) override;
  ParticipantRoles GetParticipantRoles(const MeetingDesc& desc,
                                       const MeetingParticipant& participant) override;
  void SendIPCMessage(const std::string& message) override;
  bool IPCSupported() override;

 private:
  const HostIdentity identity_;
  MeetingServer* server_;
  std::atomic<bool> ipc_supported_{false};
  std::mutex edit_mutex_;
  ValueReadEdit value_read_edit_;  // guarded by edit_mutex_
  // editValues applies the value-read edit, if any.
  std::vector<std::vector<uint8_t>> editValues(const std::vector<std::string>& keys,
                                               std::vector<std::vector<uint8_t>> values);
  mutable std::mutex infos_mutex_;
  std::vector<std::pair<std::string, ParticipantInfo>> infos_;  // guarded by infos_mutex_
};

// FakeServiceApp is the account-service application: every callback is
// journalled with its request text and "ok" or "error <code>" (results are
// not shown: some carry secrets); SendIPCMessage does nothing.
class FakeServiceApp : public IVexoAppService, public FakeAppCommon {
 public:
  FakeServiceApp(CallJournal* journal, std::string who, IWebService* web)
      : FakeAppCommon(journal, std::move(who), web) {}

  void OnDeviceIsProvisioned(const std::string& request,
                             const ErrorOrResult<bool, ErrorDesc>& result) override;
  void OnGetProvisioningIdentityChanges(
      const std::string& request, const ErrorOrResult<IdentityChanges, ErrorDesc>& result) override;
  void OnProvisioningReviewIdentityChanges(
      const std::string& request, const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void OnGetIdentityChanges(const std::string& request,
                            const ErrorOrResult<IdentityChanges, ErrorDesc>& result) override;
  void OnReviewIdentityChanges(const std::string& request,
                               const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void OnRevokeDevice(const std::string& request,
                      const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void OnRotateDeviceKey(const std::string& request,
                         const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void OnRenameDevice(const std::string& request,
                      const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void OnRotatePUK(const std::string& request,
                   const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void OnApprovalModal(const IdentityChanges& changes) override;
  void OnAccessLossWarning(const std::string& text, const AccessLossWarning& warning) override;
  void SendIPCMessage(const unsigned long long& target, const std::string& message) override;
  void OnGenerateBackupKey(const std::string& request,
                           const ErrorOrResult<std::string, ErrorDesc>& result) override;
  void OnApproveFromBackupKey(const std::string& request,
                              const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void NotifyNeedBackupKey() override;
};

// FakeMailApp is the mail application, journalled like FakeServiceApp;
// the proxy operations answer 0, IPCSupported false.
class FakeMailApp : public quillo::IQuilloApp, public FakeAppCommon, public FakeProxy {
 public:
  FakeMailApp(CallJournal* journal, const std::string& who, IWebService* web)
      : FakeAppCommon(journal, who, web), FakeProxy(journal, who) {}
  void SendIPCMessage(const std::string& message) override;
  bool IPCSupported() override;

  void OnManifestCreated(const std::string& request,
                         const ErrorOrResult<std::string, ErrorDesc>& result) override;
  void OnOpenDecrypterSession(const std::string& request,
                              const ErrorOrResult<unsigned long long, ErrorDesc>& result) override;
  void OnHasIdentityByEmail(
      const std::string& request,
      const ErrorOrResult<quillo::EmailIdentityResponse, ErrorDesc>& result) override;
  void OnHasIdentityByEmailBatch(
      const std::string& request,
      const ErrorOrResult<std::vector<quillo::EmailIdentityResponse>, ErrorDesc>& result) override;
  void OnLabelEncrypted(const std::string& request,
                        const ErrorOrResult<std::string, ErrorDesc>& result) override;
  void OnLabelDecrypted(
      const std::string& request,
      const ErrorOrResult<quillo::MetadataDecryptionResponse, ErrorDesc>& result) override;
  void OnUserSettingEncrypted(const std::string& request, const quillo::UserSettingType& type,
                              const ErrorOrResult<std::string, ErrorDesc>& result) override;
  void OnUserSettingDecrypted(
      const std::string& request, const quillo::UserSettingType& type,
      const ErrorOrResult<quillo::MetadataDecryptionResponse, ErrorDesc>& result) override;
  void OnSubjectEncrypted(const std::string& request,
                          const ErrorOrResult<std::string, ErrorDesc>& result) override;
  void OnSubjectDecrypted(const std::string& request,
                          const ErrorOrResult<std::string, ErrorDesc>& result) override;
  void FingerprintChanged(const std::string& text,
                          const std::vector<quillo::FingerprintChange>& changes) override;
  void NeedDeviceApproval(const std::string& text,
                          const quillo::NeedDeviceApprovalResponse& response) override;
  void OnFingerprintVerified(const std::string& request,
                             const ErrorOrResult<std::nullptr_t, ErrorDesc>& result) override;
  void NotifyUserKeys(const std::string& request,
                      const ErrorOrResult<quillo::UserKeysAtSeqno, ErrorDesc>& result) override;
  void NotifyDeviceApproved() override;
};

// FakeVoicemailApp is the voicemail application.
class FakeVoicemailApp : public voicemail::IVoicemailApp, public FakeAppCommon {
 public:
  FakeVoicemailApp(CallJournal* journal, std::string who, IWebService* web)
      : FakeAppCommon(journal, std::move(who), web) {}

  void NotifyDeviceApproved(const DeviceApprovedInfo& info) override;
};

}  // namespace test
}  // namespace halcyx
