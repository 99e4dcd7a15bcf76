// The host's objects that the meeting adapter calls: the store provider
// (secret store, memory store, error, log and user set-up reports,
// configuration, inter-process messages, proxies, web service) and, per
// meeting, the host meeting object (meeting values, notifications, roles,
// bulletin board). The host implements them; the module never owns or
// destroys one. Declaration order is slot order and must not change.
//
// Answers of type uint32_t are the host's: non-zero means found or valid;
// the proxy statuses are 0, 1 or 2.
#pragma once

#include <cstdint>
#include <vector>

#include "host_module/host_records.h"

namespace VxObCryptoNS {

class IVxObHostProvider {
 public:
  virtual ~IVxObHostProvider() = default;
  virtual void SetSecret(const CString& key, const CString& value) = 0;
  virtual uint32_t GetSecret(const CString& key, CString& value) = 0;
  virtual void DeleteSecret(const CString& key) = 0;
  virtual void OnError(const HostError& error) = 0;
  virtual void Log(const CString& line) = 0;
  // Not called by the module.
  virtual void Reserved() {}
  // OnUserSetUp reports a user's set-up: the user, the key-server address,
  // whether it succeeded and, when it failed, the error's text.
  virtual void OnUserSetUp(const HostUserRecord& user, const CString& address, uint8_t ok,
                           const CString& error) = 0;
  virtual CString GetConfigStr(const uint32_t* type) = 0;
  virtual void SendIPCMessage(const uint8_t* bytes, uint32_t length) = 0;
};

class IVxObHostMemoryStore {
 public:
  virtual ~IVxObHostMemoryStore() = default;
  virtual void SetMemory(const CString& key, const CString& value) = 0;
  virtual uint32_t GetMemory(const CString& key, CString& value) = 0;
  virtual void DeleteMemory(const CString& key) = 0;
};

class IVxObHostProxy {
 public:
  virtual ~IVxObHostProxy() = default;
  // GetProxiesForUrl appends the proxies for `url` to `servers`.
  virtual uint32_t GetProxiesForUrl(const CString& url, std::vector<HostProxyServer>& servers) = 0;
  virtual uint32_t GetProxyAuthInfo(uint32_t type, const CString& host, uint32_t port,
                                    CString& user, CString& password) = 0;
  virtual uint32_t OnProxyAuthFailed(const HostProxyServer& server) = 0;
};

class IVxObHostWebService {
 public:
  virtual ~IVxObHostWebService() = default;
  // WebServiceRequest carries the library's request text; the host answers
  // later through the adapter's WebServiceResponse. It is called on the
  // library's worker threads.
  virtual void WebServiceRequest(const CString& request) = 0;
};

class IVxObHostStoreProvider : public IVxObHostProvider,
                               public IVxObHostMemoryStore,
                               public IVxObHostProxy,
                               public IVxObHostWebService {
 public:
  ~IVxObHostStoreProvider() override = default;
};

class IVxObHostMeeting {
 public:
  virtual ~IVxObHostMeeting() = default;
  virtual void SetMeetingValue(const CString& key, const CString& value) = 0;
  virtual uint32_t GetMeetingValue(const CString& key, CString& value) = 0;
  virtual void DeleteMeetingValue(const CString& key) = 0;
  virtual void SetMeetingValues(const std::vector<HostMeetingValue>& values) = 0;
  virtual void DeleteMeetingValues(const std::vector<CString>& keys) = 0;
  // Not called by the module.
  virtual void Reserved() {}
  // GetMeetingValues fills the value of each entry whose key it holds; the
  // module uses the answer only when it has one entry per key asked.
  virtual void GetMeetingValues(std::vector<HostMeetingValue>& values) = 0;
  // GetMeetingKey names the meeting this object stands for.
  virtual HostMeetingKey GetMeetingKey() = 0;
  virtual void OnMeetingAborted(const HostError& reason) = 0;
  virtual void OnParticipantRejected(const HostParticipant& participant) = 0;
  virtual void OnKeyRotation(uint32_t generation, uint64_t value) = 0;
  virtual void OnLeaderSecurityCodeChanged() = 0;
  virtual void OnParticipantInfoChanged(const HostParticipantList& list) = 0;
  virtual void OnIdentityAttestationPosted(const HostResult<uint64_t>& result) = 0;
  virtual void OnMeetingLockChanged(uint8_t locked) = 0;
  virtual uint32_t GetParticipantRoles(uint32_t& mask, const HostParticipant& participant) = 0;
};

class IVxObHostBoard {
 public:
  virtual ~IVxObHostBoard() = default;
  virtual void PostToBoard(const HostBoardItem& item) = 0;
  virtual void PostToUser(const HostBoardItem& item, const HostParticipant& target) = 0;
  // ReadBoard gives the posts of `sender` (any sender when its meeting user
  // id is empty) of `kind` (any kind when empty), in the board's order.
  virtual std::vector<HostBoardItem> ReadBoard(const HostParticipant& sender,
                                               const CString& kind) = 0;
};

class IVxObHostSession : public IVxObHostMeeting, public IVxObHostBoard {
 public:
  ~IVxObHostSession() override = default;
};

}  // namespace VxObCryptoNS
