// The meeting side of the module as the host sees it: the meeting part of
// the module object (IVxObCrypto), the meeting adapter (IVxObConfCrypto) and
// one session per meeting (IVxObConfSession). Declaration order is slot
// order and must not change.
//
// Every operation catches what the library throws; an error reaches the host
// through its provider's error report and, for the operations with a result,
// in the result.
#pragma once

#include <cstdint>

#include "host_module/host_objects.h"
#include "host_module/host_records.h"

namespace VxObCryptoNS {

class IVxObCryptoProxySink {
 public:
  virtual ~IVxObCryptoProxySink() = default;
  // OnUserCompletedInputAuthInfo tells that the user entered (`completed`
  // non-zero) or gave up entering the credentials of `server`.
  virtual void OnUserCompletedInputAuthInfo(const HostProxyServer& server, uint32_t completed) = 0;
};

class IHxWebServiceSink {
 public:
  virtual ~IHxWebServiceSink() = default;
  // WebServiceResponse hands over the host's answer to a web-service
  // request; any thread.
  virtual void WebServiceResponse(const CString& answer) = 0;
};

class IVxObSSLVerifier {
 public:
  virtual ~IVxObSSLVerifier() = default;
  // IsReady tells whether the library is made and initialised.
  virtual bool IsReady(const HostSSLVerifyInfo& info) = 0;
};

class IVxObConfUtil : public IVxObCryptoProxySink, public IHxWebServiceSink, public IVxObSSLVerifier {
 public:
  ~IVxObConfUtil() override = default;
  // InitUserPersistentAuth sets a user up: `user` names the device's
  // hardware id (first text), the user (third) and the key server's access
  // token (fourth); `address` is the key server's address. The outcome
  // comes later through the provider's OnUserSetUp.
  virtual void InitUserPersistentAuth(const HostUserRecord& user, const CString& address,
                                      const HostAuthOptions& options) = 0;
  virtual bool GetHasDeviceKeyInSecretStore(const CString& uid, const CString& hardware_id) = 0;
  virtual void Logout(const CString& uid, const CString& hardware_id) = 0;
  // IncomingIPCMessage hands the library the `length` bytes at `bytes`; a
  // null `bytes` with a non-zero `length` is no message and reaches nothing.
  virtual void IncomingIPCMessage(const uint8_t* bytes, uint32_t length) = 0;
  // Heartbeat runs the library's queued work; the host calls it often on its
  // main thread.
  virtual void Heartbeat() = 0;
};

class IVxObConfSession;

class IVxObConfCrypto : public IVxObConfUtil {
 public:
  ~IVxObConfCrypto() override = default;
  // SetStoreProvider gives the adapter the host's store provider (null
  // allowed); it is not owned.
  virtual void SetStoreProvider(IVxObHostStoreProvider* provider) = 0;
  // CreateSession makes the session of one meeting over the host's meeting
  // object, which must outlive it; null for a null object. The adapter owns
  // the session.
  virtual IVxObConfSession* CreateSession(IVxObHostSession* meeting) = 0;
  // RemoveSession deletes a session this adapter made; any other pointer does
  // nothing.
  virtual void RemoveSession(IVxObConfSession* session) = 0;
};

class IVxObCrypto {
 public:
  virtual ~IVxObCrypto() = default;
  // GetConfCrypto makes the meeting adapter and the library's main object on
  // first use and returns the adapter; null when the library cannot be
  // initialised.
  virtual IVxObConfCrypto* GetConfCrypto() = 0;
  // ReleaseConfCrypto ends the adapter, its sessions and the library.
  virtual void ReleaseConfCrypto() = 0;
};

class IVxObGlobalStoreSink {
 public:
  virtual ~IVxObGlobalStoreSink() = default;
  // OnGlobalStoreChanged tells of a meeting value: kind 2 deleted, any other
  // kind set to `value`.
  virtual void OnGlobalStoreChanged(const CString& key, uint32_t kind, const CString& value) = 0;
};

class IVxObBulletinBoardSink {
 public:
  virtual ~IVxObBulletinBoardSink() = default;
  virtual void OnBulletinBoardPost(const HostBoardItem& item) = 0;
  virtual void OnBulletinBoardItemsReady(const CString& kind) = 0;
};

class IVxObConfSession : public IVxObGlobalStoreSink, public IVxObBulletinBoardSink {
 public:
  ~IVxObConfSession() override = default;
  // `user`: the first text is handed to the library beside the user id,
  // which is the third.
  virtual void JoinMeeting(const HostUserRecord& user, const HostParticipant& self) = 0;
  virtual void LeaveMeeting() = 0;
  virtual void OnParticipantJoin(const HostParticipant& participant) = 0;
  // `reason`: 0 and 1 left, 2 removed by the meeting, larger values left for
  // another reason.
  virtual void OnParticipantLeave(const HostParticipant& participant, uint32_t reason) = 0;
  virtual void OnParticipantProfileUpdate(const HostParticipant& participant) = 0;
  virtual void SetLeader(const HostParticipant& leader) = 0;
  virtual void GetParticipantInfo(HostParticipantList* list) = 0;
  virtual void SetMeetingLock(bool locked) = 0;
  virtual void SyncMeetingLockServerState(bool locked) = 0;
  virtual HostResult<CString> GetMeetingLeaderSecurityCode() = 0;
  virtual HostResult<uint32_t> GetLatestMeetingKeyGeneration() = 0;
  virtual HostResult<CString> GetMeetingKey(uint32_t generation) = 0;
  // GetPairwiseEncryptionKey is the frame key of `sender_meeting_user_id`
  // under the pairwise meeting key of `participant`.
  virtual HostResult<CString> GetPairwiseEncryptionKey(const CString& sender_meeting_user_id,
                                                       const HostParticipant& participant,
                                                       uint32_t value) = 0;
  // DeriveEncryptionKey is the frame key of `meeting_user_id` under `seed`;
  // empty when the meeting is not available or the seed is not a key.
  virtual CString DeriveEncryptionKey(const CString& seed, const CString& meeting_user_id,
                                      uint32_t value) = 0;
  // ShareIDPAttestation shares the user's identity in the meeting: flag bit 0
  // shows the name, bit 1 the e-mail address; flags 0 stop sharing. The
  // texts are the identity provider's access and ID tokens.
  virtual HostResult<uint32_t> ShareIDPAttestation(const CString& access_token,
                                                   const CString& id_token, uint32_t flags) = 0;
  void OnBulletinBoardPost(const HostBoardItem& item) override = 0;
  void OnBulletinBoardItemsReady(const CString& kind) override = 0;
};

}  // namespace VxObCryptoNS
