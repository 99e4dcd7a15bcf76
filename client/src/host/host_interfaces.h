// The interfaces through which the library and the host's meeting
// application meet: the engine the host drives (IHalcyx, implemented by the
// library) and the callbacks the host implements (meeting application,
// bulletin board, common callbacks, web service, inter-process messages,
// proxy settings, secret store and memory store).
//
// Every operation is virtual with a default body, so an implementation
// overrides only what it serves. The declaration order is the order of the
// virtual slots and must not change. A throwing default throws a runtime
// error whose text is "<Interface>::<Operation> not implemented" and that
// carries no error code; the defaults whose text differs say so.
//
// The library calls the host's interfaces only on the host's main thread
// (through the host adapter and the task manager), except
// IWebService::WebServiceRequest, which the web transport calls on worker
// threads. The default bodies hold no state and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/throw_error.h"

namespace halcyx {

namespace aesgcm {
class IE2EEMeetingCrypto;
}  // namespace aesgcm

namespace host_detail {
// ThrowNotImplemented throws the default bodies' runtime error.
[[noreturn]] inline void ThrowNotImplemented(const char* interface_name, const char* operation) {
  halcyx_throw_error(std::string(interface_name) + "::" + operation + " not implemented");
}
}  // namespace host_detail

// ParticipantLeftReason says why a participant is removed: 0 means removed
// by the host (kicked); any other value means the participant left.
enum ParticipantLeftReason : int32_t {
  ParticipantLeftReasonKicked = 0,
  ParticipantLeftReasonLeft = 1,
};

// HeartbeatFailureServerReason is why a meeting's heartbeats failed, as the
// key server's heartbeat-failure event carries it: 1 a meeting-value write
// failed, 2 a fatal failure, 3 any other error, 4 to 23 the heartbeat
// checks.
using HeartbeatFailureServerReason = uint32_t;

// MeetingOptionType is a meeting option the host sets.
enum MeetingOptionType : int32_t {
  MeetingOptionType_RATCHET = 0,  // selects the ratcheting meeting-key scheme
};

// VexoAppConfigStrTyp is the kind of configuration text asked of the host;
// the library asks for kind 0 only.
enum VexoAppConfigStrTyp : int32_t {
  VexoAppConfigStrTyp_Default = 0,
};

// VxObProxyType is a proxy kind; 1 to 4 mean something to the host, any
// other value stands for none.
enum VxObProxyType : int32_t {
  VxObProxyType_None = 0,
};

// VxObProxyServer is the host's description of a proxy server. The library
// receives it only to ignore it.
struct VxObProxyServer {
  VxObProxyType type = VxObProxyType_None;
  std::string host;
  uint32_t port = 0;
  std::string text_1;
  std::string text_2;
};

// --- implemented by the library ----------------------------------------------

// IWebServiceSink receives the host's answers to web-service requests, on a
// thread of the host's choosing.
class IWebServiceSink {
 public:
  virtual ~IWebServiceSink() = default;
  virtual void WebServiceResponse(const std::string& /*answer*/) {
    host_detail::ThrowNotImplemented("IWebServiceSink", "WebServiceResponse");
  }
};

// IHxCommonHandler holds the operations common to the library's engines.
class IHxCommonHandler : public IWebServiceSink {
 public:
  ~IHxCommonHandler() override = default;
  virtual void Uninit() { host_detail::ThrowNotImplemented("IHxCommonHandler", "Uninit"); }
  virtual void InitUserPersistentAuth(const UserID& /*uid*/, const std::string& /*hardware_id*/,
                                      const std::string& /*access_token*/,
                                      const std::string& /*address*/,
                                      const InitUserPersistentAuthOptions& /*options*/) {
    host_detail::ThrowNotImplemented("IHxCommonHandler", "InitUserPersistentAuth");
  }
  virtual void IncomingIPCMessage(const std::string& /*message*/) {
    host_detail::ThrowNotImplemented("IHxCommonHandler", "IncomingIPCMessage");
  }
  virtual void Heartbeat() { host_detail::ThrowNotImplemented("IHxCommonHandler", "Heartbeat"); }
};

// IBulletinBoardListener tells the engine of changes on the host's bulletin
// board and meeting values.
class IBulletinBoardListener {
 public:
  virtual ~IBulletinBoardListener() = default;
  // The default's text names IBulletinBoard, not this interface.
  virtual int OnBulletinBoardPost(const MeetingDesc& /*desc*/, const BulletinBoardItem& /*item*/) {
    host_detail::ThrowNotImplemented("IBulletinBoard", "OnBulletinBoardPost");
  }
  virtual void OnBulletinBoardItemsReady(const MeetingDesc& /*desc*/, const std::string& /*text*/) {
  }
  virtual void OnMeetingValueChanged(const MeetingDesc& /*desc*/, const std::string& /*key*/,
                                     const std::vector<uint8_t>& /*value*/) {}
  virtual void OnMeetingValueDeleted(const MeetingDesc& /*desc*/, const std::string& /*key*/) {}
};

class IVexoApp;
class ISecretStore;
class IMemoryStore;

// IHalcyx is the meeting engine that the host creates and drives.
class IHalcyx : public IHxCommonHandler, public IBulletinBoardListener {
 public:
  ~IHalcyx() override = default;
  virtual bool Init(IVexoApp* /*app*/, ISecretStore* /*secret_store*/,
                    IMemoryStore* /*memory_store*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "Init");
  }
  virtual bool IsInited() { host_detail::ThrowNotImplemented("IHalcyx", "IsInited"); }
  virtual bool GetHasDeviceKeyInSecretStore(const UserID& /*uid*/,
                                            const std::string& /*hardware_id*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "GetHasDeviceKeyInSecretStore");
  }
  virtual void JoinMeeting(const UserID& /*uid*/, const std::string& /*text*/,
                           const MeetingDesc& /*desc*/, const MeetingParticipant& /*participant*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "JoinMeeting");
  }
  virtual void LeaveMeeting(const MeetingDesc& /*desc*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "LeaveMeeting");
  }
  virtual void SyncMeetingLockServerState(const MeetingDesc& /*desc*/, bool /*locked*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "SyncMeetingLockServerState");
  }
  virtual void SetMeetingLock(const MeetingDesc& /*desc*/, bool /*locked*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "SetMeetingLock");
  }
  virtual void OnParticipantJoin(const MeetingDesc& /*desc*/,
                                 const MeetingParticipant& /*participant*/) {}
  virtual void OnParticipantLeave(const MeetingDesc& /*desc*/,
                                  const MeetingParticipant& /*participant*/,
                                  const ParticipantLeftReason& /*reason*/) {}
  virtual void OnParticipantProfileUpdate(const MeetingDesc& /*desc*/,
                                          const MeetingParticipant& /*participant*/) {}
  virtual void SetMeetingOption(const MeetingDesc& /*desc*/, const MeetingOptionType& /*option*/,
                                bool /*value*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "SetMeetingOption");
  }
  virtual void SetLeader(const MeetingDesc& /*desc*/, const MeetingParticipant& /*participant*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "SetLeader");
  }
  virtual ParticipantInfo GetParticipantInfo(const MeetingDesc& /*desc*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "GetParticipantInfo");
  }
  virtual ErrorOrResult<std::string, ErrorDesc> GetMeetingLeaderSecurityCode(
      const MeetingDesc& /*desc*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "GetMeetingLeaderSecurityCode");
  }
  virtual ErrorOrResult<uint32_t, ErrorDesc> GetLatestMeetingKeyGeneration(
      const MeetingDesc& /*desc*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "GetLatestMeetingKeyGeneration");
  }
  // The next five defaults read "is not implemented".
  virtual aesgcm::IE2EEMeetingCrypto* CreateE2EEMeetingCrypto(const MeetingDesc& /*desc*/) {
    halcyx_throw_error("IHalcyx::CreateE2EEMeetingCrypto is not implemented");
  }
  virtual void DestroyE2EEMeetingCrypto(aesgcm::IE2EEMeetingCrypto** /*crypto*/) {
    halcyx_throw_error("IHalcyx::DestroyE2EEMeetingCrypto is not implemented");
  }
  virtual ErrorOrResult<std::vector<uint8_t>, ErrorDesc> GetMeetingKey(
      const MeetingDesc& /*desc*/, const unsigned int& /*generation*/) {
    halcyx_throw_error("IHalcyx::GetMeetingKey is not implemented");
  }
  virtual ErrorOrResult<std::vector<uint8_t>, ErrorDesc> GetPairwiseMeetingKey(
      const MeetingDesc& /*desc*/, const MeetingParticipant& /*participant*/) {
    halcyx_throw_error("IHalcyx::GetPairwiseMeetingKey is not implemented");
  }
  virtual void OnUserCompletedInputAuthInfo(const VxObProxyServer& /*server*/, bool /*completed*/) {
  }
  virtual void Logout(const UserID& /*uid*/, const std::string& /*hardware_id*/) {
    halcyx_throw_error("IHalcyx::Logout is not implemented");
  }
  virtual ErrorOrResult<bool, ErrorDesc> Encrypt(
      unsigned char* /*out*/, unsigned long& /*out_len*/, const unsigned char* /*in*/,
      unsigned long /*in_len*/, const MeetingDesc& /*desc*/, const MeetingUserID& /*sender*/,
      const unsigned int& /*value*/, unsigned long /*header_len*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "Encrypt");
  }
  virtual ErrorOrResult<bool, ErrorDesc> Decrypt(
      unsigned char* /*out*/, unsigned long& /*out_len*/, const unsigned char* /*in*/,
      unsigned long /*in_len*/, const MeetingDesc& /*desc*/, const MeetingUserID& /*sender*/,
      const unsigned int& /*value*/, unsigned long /*header_len*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "Decrypt");
  }
  virtual ErrorOrResult<uint32_t, ErrorDesc> GetLegacyEncryptionGeneration(
      const MeetingDesc& /*desc*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "GetLegacyEncryptionGeneration");
  }
  virtual ErrorOrResult<uint32_t, ErrorDesc> GetLegacyDecryptionGeneration(
      const MeetingDesc& /*desc*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "GetLegacyDecryptionGeneration");
  }
  virtual ErrorOrResult<std::nullptr_t, ErrorDesc> ShareIDPAttestation(
      const MeetingDesc& /*desc*/, bool /*show_name*/, bool /*show_email*/,
      const std::string& /*idp_access_token*/, const std::string& /*idp_id_token*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "ShareIDPAttestation");
  }
  virtual ErrorOrResult<std::nullptr_t, ErrorDesc> UnshareIDPAttestation(
      const MeetingDesc& /*desc*/) {
    host_detail::ThrowNotImplemented("IHalcyx", "UnshareIDPAttestation");
  }
};

// --- implemented by the host ---------------------------------------------------

// IBulletinBoard is the host's bulletin board of a meeting. Its PostToBoard
// stands before the destructor; the three posting defaults forward to it
// through the virtual slot, so a host that serves PostToBoard serves all four.
class IBulletinBoard {
 public:
  virtual void PostToBoard(const MeetingDesc& /*desc*/, const BulletinBoardItem& /*item*/) {
    host_detail::ThrowNotImplemented("IBulletinBoard", "PostToBoard");
  }
  virtual ~IBulletinBoard() = default;
  virtual void PostPKP(const MeetingDesc& desc, const MeetingParticipant& author,
                       const std::vector<uint8_t>& payload) {
    PostToBoard(desc, BulletinBoardItem(author, "pkp", payload));
  }
  virtual void PostIST(const MeetingDesc& desc, const MeetingParticipant& author,
                       const std::vector<uint8_t>& payload) {
    PostToBoard(desc, BulletinBoardItem(author, "ist", payload));
  }
  virtual void BroadcastToBoard(const MeetingDesc& desc, const BulletinBoardItem& item) {
    PostToBoard(desc, item);
  }
  // The default's text has no interface name.
  virtual void PostToUser(const MeetingDesc& /*desc*/, const BulletinBoardItem& /*item*/,
                          const MeetingParticipant& /*target*/) {
    halcyx_throw_error("PostToUser not implemented");
  }
  virtual std::vector<BulletinBoardItem> GetFromBoard(const MeetingDesc& /*desc*/,
                                                      const BulletinBoardFilter& /*filter*/) {
    host_detail::ThrowNotImplemented("IBulletinBoard", "GetFromBoard");
  }
};

// IWebService is the host's web service: it carries the library's HTTP
// requests and DNS TXT look-ups.
class IWebService {
 public:
  virtual ~IWebService() = default;
  virtual void WebServiceRequest(const std::string& /*request*/) {
    host_detail::ThrowNotImplemented("IWebService", "WebServiceRequest");
  }
};

// IAppCommon holds the callbacks common to every host application.
//
// The two set-up callbacks forward to each other (IVexoApp turns the
// direction round), so a host overrides either form. A host that overrides
// neither gets no effect: each default returns at once when it is re-entered
// on the same object and thread.
class IAppCommon : public virtual IWebService {
 public:
  ~IAppCommon() override = default;
  virtual std::string GetConfigStr(const VexoAppConfigStrTyp& /*kind*/) {
    host_detail::ThrowNotImplemented("IAppCommon", "GetConfigStr");
  }
  // OnHalcyxError receives an error that the library reports.
  virtual void OnHalcyxError(const ErrorDesc& /*error*/) {}
  // OnHalcyxLog receives one finished log line.
  virtual void OnHalcyxLog(const std::string& /*line*/, const LogLevel& /*level*/) {}
  // OnInitUserPersistentAuthEx receives the outcome of a user's set-up: `ok`
  // false and the error's text when it failed.
  virtual void OnInitUserPersistentAuthEx(const UserID& /*uid*/, const std::string& /*hardware_id*/,
                                          const std::string& /*access_token*/,
                                          const std::string& /*address*/, bool /*ok*/,
                                          const std::string& /*error*/) {}
  // OnInitUserPersistentAuth forwards to OnInitUserPersistentAuthEx with an
  // empty error text.
  virtual void OnInitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                                        const std::string& access_token, const std::string& address,
                                        bool ok);
  virtual void OnLogoutAndDeprovision(const UserID& /*uid*/) {}
};

// IAppIPC sends messages to the host's other processes.
class IAppIPC {
 public:
  virtual ~IAppIPC() = default;
  virtual void SendIPCMessage(const std::string& /*message*/) {
    host_detail::ThrowNotImplemented("IAppIPC", "SendIPCMessage");
  }
  virtual bool IPCSupported() { host_detail::ThrowNotImplemented("IAppIPC", "IPCSupported"); }
};

// IVxObCryptoProxy gives the host's proxy settings. The status (0, 1 or 2) is
// the host's answer; the library calls none of these.
class IVxObCryptoProxy {
 public:
  virtual ~IVxObCryptoProxy() = default;
  virtual int32_t GetProxiesForUrl(const std::string& /*url*/,
                                   std::vector<VxObProxyServer>& /*servers*/) {
    host_detail::ThrowNotImplemented("IVxObCryptoProxy", "GetProxiesForUrl");
  }
  virtual int32_t GetProxyAuthInfo(VxObProxyType /*type*/, const std::string& /*host*/,
                                   unsigned int /*port*/, std::string& /*text_1*/,
                                   std::string& /*text_2*/) {
    host_detail::ThrowNotImplemented("IVxObCryptoProxy", "GetProxyAuthInfo");
  }
  virtual int32_t OnProxyAuthFailed(const VxObProxyServer& /*server*/) {
    host_detail::ThrowNotImplemented("IVxObCryptoProxy", "OnProxyAuthFailed");
  }
};

// ISecretStore is the host's persistent secret store. The library also
// implements it for its own wrapper of the host's store.
class ISecretStore {
 public:
  virtual ~ISecretStore() = default;
  virtual void Set(const std::string& /*key*/, const std::vector<uint8_t>& /*value*/) {
    host_detail::ThrowNotImplemented("ISecretStore", "Set");
  }
  // Get fills `*value` and returns whether the key was found.
  virtual bool Get(const std::string& /*key*/, std::vector<uint8_t>* /*value*/) {
    host_detail::ThrowNotImplemented("ISecretStore", "Get");
  }
  virtual void Delete(const std::string& /*key*/) {
    host_detail::ThrowNotImplemented("ISecretStore", "Delete");
  }
};

// IMemoryStore is the host's in-memory store, alive as long as the host
// process. Its defaults' texts carry no interface name.
class IMemoryStore {
 public:
  virtual ~IMemoryStore() = default;
  virtual void SetMemoryKV(const std::string& /*key*/, const std::vector<uint8_t>& /*value*/) {
    halcyx_throw_error("SetMemoryKV not implemented");
  }
  // GetMemoryKV fills `*value` and returns whether the key was found.
  virtual bool GetMemoryKV(const std::string& /*key*/, std::vector<uint8_t>* /*value*/) {
    halcyx_throw_error("GetMemoryKV not implemented");
  }
  virtual void DeleteMemoryKV(const std::string& /*key*/) {
    halcyx_throw_error("DeleteMemoryKV not implemented");
  }
};

// IVexoApp is the host's meeting application.
class IVexoApp : public IBulletinBoard,
                 public virtual IVxObCryptoProxy,
                 public virtual IAppCommon,
                 public virtual IAppIPC {
 public:
  ~IVexoApp() override = default;
  virtual void OnKeyRotation(const MeetingDesc& /*desc*/, const unsigned int& /*generation*/,
                             const unsigned long long& /*milliseconds*/) {}
  virtual void OnLeaderSecurityCodeChanged(const MeetingDesc& /*desc*/) {}
  virtual void OnParticipantInfoChanged(const MeetingDesc& /*desc*/,
                                        const ParticipantInfo& /*info*/) {}
  virtual void OnMeetingLockChanged(const MeetingDesc& /*desc*/, bool /*locked*/) {}
  virtual void OnMeetingAborted(const MeetingDesc& /*desc*/, const std::string& /*reason*/) {}
  virtual void OnParticipantRejected(const MeetingDesc& /*desc*/,
                                     const MeetingParticipant& /*participant*/) {}
  // The default forwards to the five-value OnInitUserPersistentAuth and
  // drops the error text, so a host that overrides only the older form
  // receives the outcome.
  void OnInitUserPersistentAuthEx(const UserID& uid, const std::string& hardware_id,
                                  const std::string& access_token, const std::string& address,
                                  bool ok, const std::string& error) override;
  virtual void OnIdentityAttestationPostResult(
      const ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>& /*result*/) {}
  virtual void OnIdentityAttestationPostResultForMeeting(
      const MeetingDesc& /*desc*/,
      const ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>& /*result*/) {}
  virtual void SetMeetingValue(const MeetingDesc& /*desc*/, const std::string& /*key*/,
                               const std::vector<uint8_t>& /*value*/) {
    host_detail::ThrowNotImplemented("IVexoApp", "SetMeetingValue");
  }
  // The default is an unconditional set: the expected old value is dropped.
  // A host that can compare and set overrides it.
  virtual void SetMeetingValue(const MeetingDesc& desc, const std::string& key,
                               const std::vector<uint8_t>& value,
                               const std::vector<uint8_t>& /*expected_old_value*/) {
    SetMeetingValue(desc, key, value);
  }
  virtual std::vector<uint8_t> GetMeetingValue(const MeetingDesc& /*desc*/,
                                               const std::string& /*key*/) {
    host_detail::ThrowNotImplemented("IVexoApp", "GetMeetingValue");
  }
  // The default makes one GetMeetingValue call per key, in key order; a
  // failing call ends it.
  virtual std::vector<std::vector<uint8_t>> GetMeetingValues(const MeetingDesc& desc,
                                                             const std::vector<std::string>& keys);
  virtual void DeleteMeetingValue(const MeetingDesc& /*desc*/, const std::string& /*key*/) {}
  virtual void DeleteMeetingValues(const MeetingDesc& /*desc*/,
                                   const std::vector<std::string>& /*keys*/) {}
  virtual ParticipantRoles GetParticipantRoles(const MeetingDesc& /*desc*/,
                                               const MeetingParticipant& /*participant*/) {
    host_detail::ThrowNotImplemented("IVexoApp", "GetParticipantRoles");
  }
  // The meeting application answers inter-process calls without throwing.
  void SendIPCMessage(const std::string& /*message*/) override {}
  bool IPCSupported() override { return false; }
};

}  // namespace halcyx
