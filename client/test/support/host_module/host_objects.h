// The host objects of the module-level test host: a host store provider and
// host meeting objects as a host application hands them to the module's
// meeting adapter. Each records every call it receives in the test host's
// journal (under its `who`, by the host operation's name, with the journal's
// rules: bytes in hex, store values never shown) and then either forwards
// it to the pieces of the multi-participant test host behind it (the
// participant's FakeHost, secret store, memory store and web service),
// converting the host's records back into the library's, or, where no piece
// is given, answers from its script. So a participant's host can speak to
// the library only through the module, while the meeting server, stores,
// web service and key server stay those of the test host.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host_module/host_objects.h"
#include "host_module/host_records.h"
#include "support/core/call_journal.h"

namespace halcyx {
namespace test {

// FromHostList is the library's form of a host participant list: its keyed,
// left and kicked participants, converted back; the totals stay 0.
ParticipantInfo FromHostList(const VxObCryptoNS::HostParticipantList& list);

// TestStoreProvider is the store provider of one participant's host.
class TestStoreProvider : public VxObCryptoNS::IVxObHostStoreProvider {
 public:
  // Backing names the test host's pieces the provider forwards to; each may
  // be null, and a call whose piece is null is only recorded and answered
  // from the script. None is owned.
  struct Backing {
    IAppCommon* app = nullptr;          // errors, log lines, set-up reports, configuration
    IWebService* web = nullptr;         // web-service requests
    IAppIPC* ipc = nullptr;             // inter-process messages
    IVxObCryptoProxy* proxy = nullptr;  // proxies
    ISecretStore* secrets = nullptr;
    IMemoryStore* memory = nullptr;
  };
  // Script holds the answers of the unbacked calls.
  struct Script {
    std::string config;           // GetConfigStr
    uint32_t proxies_status = 0;  // GetProxiesForUrl
    std::vector<VxObCryptoNS::HostProxyServer> proxies;
    uint32_t auth_status = 0;  // GetProxyAuthInfo
    std::string auth_user, auth_password;
    uint32_t failed_status = 0;  // OnProxyAuthFailed
  };

  // `journal` is not owned and must outlive the provider. Without a
  // backing every call is answered from the script.
  //
  // GetSecret answers as host_module/host_objects.h says a host does: 1
  // with the value, or with an empty value when nothing is stored (an
  // unbacked provider stores nothing); 0 only for a failed read of the
  // backing store.
  TestStoreProvider(CallJournal* journal, std::string who);
  TestStoreProvider(CallJournal* journal, std::string who, Backing backing);

  void SetScript(Script script);
  // Errors and LogLines give what the error report and the log received, in
  // order; ConfigTypes the types GetConfigStr was asked for.
  std::vector<VxObCryptoNS::HostError> Errors() const;
  std::vector<std::string> LogLines() const;
  std::vector<uint32_t> ConfigTypes() const;

  void SetSecret(const VxObCryptoNS::CString& key, const VxObCryptoNS::CString& value) override;
  uint32_t GetSecret(const VxObCryptoNS::CString& key, VxObCryptoNS::CString& value) override;
  void DeleteSecret(const VxObCryptoNS::CString& key) override;
  void OnError(const VxObCryptoNS::HostError& error) override;
  void Log(const VxObCryptoNS::CString& line) override;
  void OnUserSetUp(const VxObCryptoNS::HostUserRecord& user, const VxObCryptoNS::CString& address,
                   uint8_t ok, const VxObCryptoNS::CString& error) override;
  VxObCryptoNS::CString GetConfigStr(const uint32_t* type) override;
  void SendIPCMessage(const uint8_t* bytes, uint32_t length) override;
  void SetMemory(const VxObCryptoNS::CString& key, const VxObCryptoNS::CString& value) override;
  uint32_t GetMemory(const VxObCryptoNS::CString& key, VxObCryptoNS::CString& value) override;
  void DeleteMemory(const VxObCryptoNS::CString& key) override;
  uint32_t GetProxiesForUrl(const VxObCryptoNS::CString& url,
                            std::vector<VxObCryptoNS::HostProxyServer>& servers) override;
  uint32_t GetProxyAuthInfo(uint32_t type, const VxObCryptoNS::CString& host, uint32_t port,
                            VxObCryptoNS::CString& user, VxObCryptoNS::CString& password) override;
  uint32_t OnProxyAuthFailed(const VxObCryptoNS::HostProxyServer& server) override;
  void WebServiceRequest(const VxObCryptoNS::CString& request) override;

 private:
  CallJournal* journal_;
  const std::string who_;
  const Backing backing_;
  mutable std::mutex mutex_;
  Script script_;                                // guarded by mutex_
  std::vector<VxObCryptoNS::HostError> errors_;  // guarded by mutex_
  std::vector<std::string> lines_;               // guarded by mutex_
  std::vector<uint32_t> config_types_;           // guarded by mutex_
};

// TestHostSession is the host meeting object of one meeting of one
// participant's host. It names the meeting by the key it was given (a test
// may change it) and forwards to the participant's FakeHost for the meeting
// `desc`, when one is given.
class TestHostSession : public VxObCryptoNS::IVxObHostSession {
 public:
  // `journal` is not owned; `app`, when not null, is not owned and must
  // outlive the object.
  TestHostSession(CallJournal* journal, std::string who, VxObCryptoNS::HostMeetingKey key,
                  IVexoApp* app = nullptr, MeetingDesc desc = {});

  void SetKey(VxObCryptoNS::HostMeetingKey key);
  // ValuesEdit may change the list GetMeetingValues hands back (its length
  // too), after the backing host filled it.
  using ValuesEdit = std::function<void(std::vector<VxObCryptoNS::HostMeetingValue>& values)>;
  void SetValuesEdit(ValuesEdit edit);
  // SetRolesAnswer scripts GetParticipantRoles when there is no backing
  // host: the status and the mask written.
  void SetRolesAnswer(uint32_t status, uint32_t mask);
  // The host-side notices received, converted back: the participant lists
  // (keyed, left, kicked) and the key rotations (generation, value).
  std::vector<VxObCryptoNS::HostParticipantList> ParticipantLists() const;
  std::vector<std::pair<uint32_t, uint64_t>> KeyRotations() const;

  void SetMeetingValue(const VxObCryptoNS::CString& key,
                       const VxObCryptoNS::CString& value) override;
  uint32_t GetMeetingValue(const VxObCryptoNS::CString& key, VxObCryptoNS::CString& value) override;
  void DeleteMeetingValue(const VxObCryptoNS::CString& key) override;
  void SetMeetingValues(const std::vector<VxObCryptoNS::HostMeetingValue>& values) override;
  void DeleteMeetingValues(const std::vector<VxObCryptoNS::CString>& keys) override;
  void GetMeetingValues(std::vector<VxObCryptoNS::HostMeetingValue>& values) override;
  VxObCryptoNS::HostMeetingKey GetMeetingKey() override;
  void OnMeetingAborted(const VxObCryptoNS::HostError& reason) override;
  void OnParticipantRejected(const VxObCryptoNS::HostParticipant& participant) override;
  void OnKeyRotation(uint32_t generation, uint64_t value) override;
  void OnLeaderSecurityCodeChanged() override;
  void OnParticipantInfoChanged(const VxObCryptoNS::HostParticipantList& list) override;
  void OnIdentityAttestationPosted(const VxObCryptoNS::HostResult<uint64_t>& result) override;
  void OnMeetingLockChanged(uint8_t locked) override;
  uint32_t GetParticipantRoles(uint32_t& mask,
                               const VxObCryptoNS::HostParticipant& participant) override;
  void PostToBoard(const VxObCryptoNS::HostBoardItem& item) override;
  void PostToUser(const VxObCryptoNS::HostBoardItem& item,
                  const VxObCryptoNS::HostParticipant& target) override;
  std::vector<VxObCryptoNS::HostBoardItem> ReadBoard(const VxObCryptoNS::HostParticipant& sender,
                                                     const VxObCryptoNS::CString& kind) override;

 private:
  // record journals "<name>(<mid>[,<args>])" for the meeting this object
  // names now.
  void record(const char* name, const std::string& args);

  CallJournal* journal_;
  const std::string who_;
  IVexoApp* const app_;
  const MeetingDesc desc_;
  mutable std::mutex mutex_;
  VxObCryptoNS::HostMeetingKey key_;                      // guarded by mutex_
  ValuesEdit values_edit_;                                // guarded by mutex_
  uint32_t roles_status_ = 0, roles_mask_ = 0;            // guarded by mutex_
  std::vector<VxObCryptoNS::HostParticipantList> lists_;  // guarded by mutex_
  std::vector<std::pair<uint32_t, uint64_t>> rotations_;  // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
