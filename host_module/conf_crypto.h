// The meeting adapter: it stands between the host and the library's main
// object. Towards the host it is IVxObConfCrypto; towards the library it is
// the host application the library was initialised with (IVexoApp and its
// bases, the secret store, the memory store), and it turns each library
// callback into a call on a host object: per meeting on the meeting object
// of the meeting's session, otherwise on the host's store provider.
//
// The adapter has no thread and takes no lock. The library calls it on the
// host's main thread, except WebServiceRequest, which comes on the library's
// worker threads; the host must not create or remove sessions while the
// library may be calling in from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_interfaces.h"
#include "host_module/conf_api.h"
#include "host_module/dru/dru_string.h"
#include "host_module/host_records.h"

namespace VxObCryptoNS {

class VxObConfSession;

class VxObConfCrypto : public IVxObConfCrypto,
                       public halcyx::IVexoApp,
                       public halcyx::ISecretStore,
                       public halcyx::IMemoryStore {
 public:
  VxObConfCrypto();
  // Deletes the sessions, then shuts the library down and destroys it.
  ~VxObConfCrypto() override;
  VxObConfCrypto(const VxObConfCrypto&) = delete;
  VxObConfCrypto& operator=(const VxObConfCrypto&) = delete;

  // StartLibrary makes the library's main object and initialises it with
  // this adapter; true when the library reports itself initialised.
  bool StartLibrary();

  // Library is the library's main object (null before StartLibrary); the
  // sessions reach it through here.
  halcyx::IHalcyx* Library() const { return library_; }
  // Available tells whether the library exists and is initialised; never
  // throws.
  bool Available() const;
  IVxObHostStoreProvider* Provider() const { return provider_.load(); }
  // ReportError hands `error` to the provider's error report (nothing without
  // a provider); never throws.
  void ReportError(const halcyx::ErrorDesc& error);
  // ReportCurrent reports the exception being handled, as the failure of
  // host operation `operation`; call it only inside a catch block.
  void ReportCurrent(const char* operation);

  // findSession is the host meeting object of the first session whose
  // meeting, as that session hands it to the library, is `desc`; null when
  // none.
  IVxObHostSession* findSession(const halcyx::MeetingDesc& desc);
  // SetMeetingValues hands several values to the meeting's host object.
  void SetMeetingValues(const halcyx::MeetingDesc& desc,
                        const std::vector<std::pair<std::string, std::vector<uint8_t>>>& values);

  // IVxObConfCrypto (host to library)
  void OnUserCompletedInputAuthInfo(const HostProxyServer& server, uint32_t completed) override;
  void WebServiceResponse(const CString& answer) override;
  bool IsReady(const HostSSLVerifyInfo& info) override;
  void InitUserPersistentAuth(const HostUserRecord& user, const CString& address,
                              const HostAuthOptions& options) override;
  bool GetHasDeviceKeyInSecretStore(const CString& uid, const CString& hardware_id) override;
  void Logout(const CString& uid, const CString& hardware_id) override;
  // IncomingIPCMessage hands the host's `length` bytes at `bytes` to the
  // library; a null `bytes` with a non-zero `length` reaches nothing.
  void IncomingIPCMessage(const uint8_t* bytes, uint32_t length) override;
  void Heartbeat() override;
  void SetStoreProvider(IVxObHostStoreProvider* provider) override;
  IVxObConfSession* CreateSession(IVxObHostSession* meeting) override;
  void RemoveSession(IVxObConfSession* session) override;

  // IBulletinBoard (library to host)
  void PostToBoard(const halcyx::MeetingDesc& desc, const halcyx::BulletinBoardItem& item) override;
  void PostToUser(const halcyx::MeetingDesc& desc, const halcyx::BulletinBoardItem& item,
                  const halcyx::MeetingParticipant& target) override;
  std::vector<halcyx::BulletinBoardItem> GetFromBoard(
      const halcyx::MeetingDesc& desc, const halcyx::BulletinBoardFilter& filter) override;

  // IVexoApp
  void OnKeyRotation(const halcyx::MeetingDesc& desc, const unsigned int& generation,
                     const unsigned long long& value) override;
  void OnLeaderSecurityCodeChanged(const halcyx::MeetingDesc& desc) override;
  void OnParticipantInfoChanged(const halcyx::MeetingDesc& desc,
                                const halcyx::ParticipantInfo& info) override;
  void OnMeetingLockChanged(const halcyx::MeetingDesc& desc, bool locked) override;
  void OnMeetingAborted(const halcyx::MeetingDesc& desc, const std::string& reason) override;
  void OnParticipantRejected(const halcyx::MeetingDesc& desc,
                             const halcyx::MeetingParticipant& participant) override;
  void OnIdentityAttestationPostResultForMeeting(
      const halcyx::MeetingDesc& desc,
      const halcyx::ErrorOrResult<halcyx::IdentityAttestationPostResult, halcyx::ErrorDesc>& result)
      override;
  // The four-argument form is not overridden: the host has no
  // compare-and-set, so the expected old value is dropped here.
  using halcyx::IVexoApp::SetMeetingValue;
  void SetMeetingValue(const halcyx::MeetingDesc& desc, const std::string& key,
                       const std::vector<uint8_t>& value) override;
  std::vector<uint8_t> GetMeetingValue(const halcyx::MeetingDesc& desc,
                                       const std::string& key) override;
  std::vector<std::vector<uint8_t>> GetMeetingValues(const halcyx::MeetingDesc& desc,
                                                     const std::vector<std::string>& keys) override;
  void DeleteMeetingValue(const halcyx::MeetingDesc& desc, const std::string& key) override;
  void DeleteMeetingValues(const halcyx::MeetingDesc& desc,
                           const std::vector<std::string>& keys) override;
  halcyx::ParticipantRoles GetParticipantRoles(
      const halcyx::MeetingDesc& desc, const halcyx::MeetingParticipant& participant) override;

  // IVxObCryptoProxy
  int32_t GetProxiesForUrl(const std::string& url,
                           std::vector<halcyx::VxObProxyServer>& servers) override;
  int32_t GetProxyAuthInfo(halcyx::VxObProxyType type, const std::string& host, unsigned int port,
                           std::string& user, std::string& password) override;
  int32_t OnProxyAuthFailed(const halcyx::VxObProxyServer& server) override;

  // IAppCommon and IWebService
  std::string GetConfigStr(const halcyx::VexoAppConfigStrTyp& kind) override;
  void OnHalcyxError(const halcyx::ErrorDesc& error) override;
  void OnHalcyxLog(const std::string& line, const halcyx::LogLevel& level) override;
  void OnInitUserPersistentAuthEx(const halcyx::UserID& uid, const std::string& text_1,
                                  const std::string& text_2, const std::string& text_3, bool ok,
                                  const std::string& text_4) override;
  void OnInitUserPersistentAuth(const halcyx::UserID& uid, const std::string& text_1,
                                const std::string& text_2, const std::string& text_3,
                                bool ok) override;
  void WebServiceRequest(const std::string& request) override;

  // IAppIPC (and IVexoApp's own two)
  void SendIPCMessage(const std::string& message) override;
  bool IPCSupported() override;

  // ISecretStore
  void Set(const std::string& key, const std::vector<uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<uint8_t>* value) override;
  void Delete(const std::string& key) override;

  // IMemoryStore
  void SetMemoryKV(const std::string& key, const std::vector<uint8_t>& value) override;
  bool GetMemoryKV(const std::string& key, std::vector<uint8_t>* value) override;
  void DeleteMemoryKV(const std::string& key) override;

 private:
  halcyx::IHalcyx* library_ = nullptr;  // owned; ended by destroy_library_
  std::function<void(halcyx::IHalcyx*)> destroy_library_;
  CString log_prefix_;
  // Not owned. Atomic, not locked: WebServiceRequest reads it on the
  // library's worker threads while the host may replace it.
  std::atomic<IVxObHostStoreProvider*> provider_{nullptr};
  std::vector<std::unique_ptr<VxObConfSession>> sessions_;
};

// VxObCrypto is the meeting part of the module object: it makes the adapter
// on demand and owns it.
class VxObCrypto : public IVxObCrypto {
 public:
  VxObCrypto() = default;
  ~VxObCrypto() override;
  VxObCrypto(const VxObCrypto&) = delete;
  VxObCrypto& operator=(const VxObCrypto&) = delete;

  IVxObConfCrypto* GetConfCrypto() override;
  void ReleaseConfCrypto() override;

 private:
  std::unique_ptr<VxObConfCrypto> conf_;
};

}  // namespace VxObCryptoNS
