// The engine of a test-host participant whose host speaks to the library only
// through the module: a ModuleEngine is the IHalcyx the participant holds,
// but behind it stands the module's meeting part (VxObCrypto), its meeting
// adapter and one session per meeting, with the module-level test host's
// recording host objects (TestStoreProvider, TestHostSession) forwarding to
// the participant's own FakeHost, stores and web service. So every notice,
// answer and question of the test host reaches the library the way a host
// application's would, in the host's records, and every callback comes back
// through the adapter.
//
// What the module has no door for (the engine's own Encrypt and Decrypt,
// crypto objects bound to a meeting, meeting options, the legacy
// generations, the raw pairwise key) throws std::runtime_error naming it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host_module/conf_api.h"
#include "host_module/conf_crypto.h"
#include "support/core/test_host.h"
#include "support/engine/host_media.h"
#include "support/host_module/host_objects.h"

namespace halcyx {
namespace test {

class ModuleEngine : public IHalcyx {
 public:
  // The module's meeting part made in this process, from the module's
  // sources linked in.
  ModuleEngine();
  // The meeting part of a module object that a host made from the loaded
  // module file (QueryInterface of "vexous.class.IVexoOBCryptoAPI"), not
  // owned: Init asks it for the adapter, Uninit releases the adapter, and the
  // host ends the module object (TermModule) after the engine. Nothing behind
  // the module's doors is reachable then: Library() is null. A null part
  // makes Init fail.
  explicit ModuleEngine(VxObCryptoNS::IVxObCrypto* loaded);
  // Ends the sessions and the adapter, if Uninit has not.
  ~ModuleEngine() override;
  ModuleEngine(const ModuleEngine&) = delete;
  ModuleEngine& operator=(const ModuleEngine&) = delete;

  // Journal names under which the host objects record: the participant's
  // name and this suffix.
  static constexpr const char* kWhoSuffix = ".module";

  // Library is the library's main object behind the adapter; null before
  // Init and after Uninit, and always over a loaded module.
  IHalcyx* Library() const;
  VxObCryptoNS::IVxObConfCrypto* Adapter() const { return conf_; }
  TestStoreProvider* Provider() const { return provider_.get(); }
  // Session and HostSession are the module's session of meeting `desc` and
  // the host meeting object behind it, while the meeting is joined; null
  // otherwise. Main thread.
  VxObCryptoNS::IVxObConfSession* Session(const MeetingDesc& desc) const;
  TestHostSession* HostSession(const MeetingDesc& desc) const;
  size_t SessionCount() const;

  // IHalcyx, through the adapter and the sessions.
  void WebServiceResponse(const std::string& answer) override;
  void Uninit() override;
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& address,
                              const InitUserPersistentAuthOptions& options) override;
  void IncomingIPCMessage(const std::string& message) override;
  void Heartbeat() override;
  // Init makes the module's meeting part and its adapter (which makes and
  // initialises the library) and gives the adapter a store provider over
  // `app` (the participant's FakeHost), `secret_store` and `memory_store`.
  bool Init(IVexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) override;
  bool IsInited() override;
  bool GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& hardware_id) override;
  // JoinMeeting makes the meeting's host object and its session, then joins
  // through the session.
  void JoinMeeting(const UserID& uid, const std::string& text, const MeetingDesc& desc,
                   const MeetingParticipant& participant) override;
  // LeaveMeeting leaves through the session, then removes it.
  void LeaveMeeting(const MeetingDesc& desc) override;
  void SyncMeetingLockServerState(const MeetingDesc& desc, bool locked) override;
  void SetMeetingLock(const MeetingDesc& desc, bool locked) override;
  void OnParticipantJoin(const MeetingDesc& desc, const MeetingParticipant& participant) override;
  void OnParticipantLeave(const MeetingDesc& desc, const MeetingParticipant& participant,
                          const ParticipantLeftReason& reason) override;
  void OnParticipantProfileUpdate(const MeetingDesc& desc,
                                  const MeetingParticipant& participant) override;
  void SetMeetingOption(const MeetingDesc& desc, const MeetingOptionType& option,
                        bool value) override;
  void SetLeader(const MeetingDesc& desc, const MeetingParticipant& participant) override;
  // GetParticipantInfo has what the host's list carries: the keyed, left
  // and kicked participants with their user ids and identities; no own
  // record, device keys or lock flag (the host hears the lock apart).
  ParticipantInfo GetParticipantInfo(const MeetingDesc& desc) override;
  ErrorOrResult<std::string, ErrorDesc> GetMeetingLeaderSecurityCode(
      const MeetingDesc& desc) override;
  ErrorOrResult<uint32_t, ErrorDesc> GetLatestMeetingKeyGeneration(
      const MeetingDesc& desc) override;
  aesgcm::IE2EEMeetingCrypto* CreateE2EEMeetingCrypto(const MeetingDesc& desc) override;
  void DestroyE2EEMeetingCrypto(aesgcm::IE2EEMeetingCrypto** crypto) override;
  ErrorOrResult<std::vector<uint8_t>, ErrorDesc> GetMeetingKey(
      const MeetingDesc& desc, const unsigned int& generation) override;
  ErrorOrResult<std::vector<uint8_t>, ErrorDesc> GetPairwiseMeetingKey(
      const MeetingDesc& desc, const MeetingParticipant& participant) override;
  void OnUserCompletedInputAuthInfo(const VxObProxyServer& server, bool completed) override;
  void Logout(const UserID& uid, const std::string& hardware_id) override;
  ErrorOrResult<bool, ErrorDesc> Encrypt(unsigned char* out, unsigned long& out_len,
                                         const unsigned char* in, unsigned long in_len,
                                         const MeetingDesc& desc, const MeetingUserID& sender,
                                         const unsigned int& value,
                                         unsigned long header_len) override;
  ErrorOrResult<bool, ErrorDesc> Decrypt(unsigned char* out, unsigned long& out_len,
                                         const unsigned char* in, unsigned long in_len,
                                         const MeetingDesc& desc, const MeetingUserID& sender,
                                         const unsigned int& value,
                                         unsigned long header_len) override;
  ErrorOrResult<uint32_t, ErrorDesc> GetLegacyEncryptionGeneration(
      const MeetingDesc& desc) override;
  ErrorOrResult<uint32_t, ErrorDesc> GetLegacyDecryptionGeneration(
      const MeetingDesc& desc) override;
  // ShareIDPAttestation hands the two flags as the session's flag bits
  // (bit 0 the name, bit 1 the e-mail address); UnshareIDPAttestation is
  // flags 0.
  ErrorOrResult<std::nullptr_t, ErrorDesc> ShareIDPAttestation(
      const MeetingDesc& desc, bool show_name, bool show_email,
      const std::string& idp_access_token, const std::string& idp_id_token) override;
  ErrorOrResult<std::nullptr_t, ErrorDesc> UnshareIDPAttestation(const MeetingDesc& desc) override;

  // IBulletinBoardListener
  int OnBulletinBoardPost(const MeetingDesc& desc, const BulletinBoardItem& item) override;
  void OnBulletinBoardItemsReady(const MeetingDesc& desc, const std::string& text) override;
  void OnMeetingValueChanged(const MeetingDesc& desc, const std::string& key,
                             const std::vector<uint8_t>& value) override;
  void OnMeetingValueDeleted(const MeetingDesc& desc, const std::string& key) override;

  // hostLeaveReason is the host's leave reason for the library's: left 1,
  // kicked 2, any other 3.
  static uint32_t hostLeaveReason(ParticipantLeftReason reason);

 private:
  using Key = std::tuple<std::string, std::string, int32_t>;
  struct Joined {
    std::unique_ptr<TestHostSession> host;
    VxObCryptoNS::IVxObConfSession* session = nullptr;  // owned by the adapter
  };
  static Key keyOf(const MeetingDesc& desc);
  // session is the joined meeting's session, null when none.
  VxObCryptoNS::IVxObConfSession* session(const MeetingDesc& desc) const;
  // end removes every session and ends the adapter and the library.
  void end();

  IVexoApp* app_ = nullptr;  // the participant's FakeHost, not owned
  CallJournal* journal_ = nullptr;
  std::string who_;
  std::unique_ptr<TestStoreProvider> provider_;
  std::unique_ptr<VxObCryptoNS::VxObCrypto> crypto_;
  // A loaded module's meeting part, not owned; only with `from_loaded_`.
  const bool from_loaded_ = false;
  VxObCryptoNS::IVxObCrypto* const loaded_ = nullptr;
  VxObCryptoNS::IVxObConfCrypto* conf_ = nullptr;  // owned by crypto_
  // Written on the main thread; read there and by the tests' looks, which
  // come through the main thread too. The lock guards the map only and is
  // never held while the module is called.
  mutable std::mutex mutex_;
  std::map<Key, Joined> joined_;  // guarded by mutex_
};

// ModuleEngines makes the test host's module engines: a new ModuleEngine
// each, ended by Uninit and delete, whose library engine (the factory's
// inner) gets the test host's time-outs after every Init.
EngineFactory ModuleEngines();

// ModuleEngineOf is the participant's running engine as a module engine;
// null when none runs or it is not one. Main thread.
ModuleEngine* ModuleEngineOf(IHalcyx& engine);

// SessionKeys is the key source of hosts that speak through the module: for
// meeting `desc`, the newest generation and the keys from the session's
// GetLatestMeetingKeyGeneration and GetMeetingKey, and the key-rotation
// notices its host meeting object received; each asked on the main thread.
HostMedia::KeySource SessionKeys(const MeetingDesc& desc);

}  // namespace test
}  // namespace halcyx
