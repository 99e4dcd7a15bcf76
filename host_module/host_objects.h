// The host's objects that the meeting adapter calls: the store provider
// (secret store, memory store, error, log and user set-up reports,
// configuration, inter-process messages, proxies, web service) and, per
// meeting, the host meeting object (meeting values, notifications, roles,
// bulletin board). The host implements them; the module never owns or
// destroys one. Declaration order is slot order and must not change.
//
// The uint32_t answers do not all mean the same: each is stated where it is
// declared.
#pragma once

#include <cstdint>
#include <vector>

#include "host_module/host_records.h"

namespace VxObCryptoNS {

class IVxObHostProvider {
 public:
  virtual ~IVxObHostProvider() = default;
  virtual void SetSecret(const CString& key, const CString& value) = 0;
  // GetSecret reads the secret store's value of `key` (keys and values
  // byte for byte) into `value`. Non-zero means the store answered: `value`
  // then holds the stored bytes, or is left empty when nothing is stored
  // under `key`, which is the usual answer for a new user. 0 means the store
  // failed, and the library then fails what needed the value: a host that
  // answers 0 for a key it does not hold fails every new user's set-up.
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
  // GetMemory reads the in-memory value of `key` into `value`: non-zero when
  // the store holds `key` (`value` then holds its bytes), 0 when it does
  // not, which is no failure: the library keeps only a cache here.
  virtual uint32_t GetMemory(const CString& key, CString& value) = 0;
  virtual void DeleteMemory(const CString& key) = 0;
};

class IVxObHostProxy {
 public:
  virtual ~IVxObHostProxy() = default;
  // The three proxy operations answer a status that the module hands on
  // as it is when it is 1 or 2 and as 0 otherwise; what 1 and 2 mean is the
  // host's (the library makes no proxy call of its own in this build).
  //
  // GetProxiesForUrl appends the proxies for `url` to `servers`.
  virtual uint32_t GetProxiesForUrl(const CString& url, std::vector<HostProxyServer>& servers) = 0;
  // GetProxyAuthInfo fills `user` and `password` for the proxy `host`:`port`
  // of kind `type` (1 to 4, 0 for any other); the module hands on what the
  // two texts hold afterwards, empty when the host filled nothing.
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
  // GetMeetingValue reads the meeting value of `key` into `value`: non-zero
  // when the meeting holds `key` (`value` then holds its bytes), 0 when it
  // does not. A non-zero answer with an empty `value` counts as no value.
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
  // GetParticipantRoles writes the host's role mask of `participant` to
  // `mask` (bit 0 attendee, 1 host, 2 co-host, 3 breakout moderator) and
  // answers non-zero; 0 when it knows no roles of the participant, and the
  // library then takes none, whatever `mask` holds.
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
