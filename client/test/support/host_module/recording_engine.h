// An engine double for the module's adapters: a meeting engine that records
// every call the adapter makes, answers from its script and can be made to
// throw, installed in place of the real engine through the module's engine
// factory seam. For the cases the real engine cannot show (an engine that
// fails to initialise, one that throws, a chosen library error).
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host_module/test_hooks.h"

namespace halcyx {
namespace test {

// EngineScript is what a RecordingEngine answers.
struct EngineScript {
  bool inits = true;  // whether IsInited answers true after Init (and until Uninit)
  // throws: the exception an operation throws, by its name ("GetMeetingKey").
  std::map<std::string, std::exception_ptr> throws;
  bool has_device_key = false;
  ErrorOrResult<std::string, ErrorDesc> security_code{std::string("0123456789")};
  ErrorOrResult<uint32_t, ErrorDesc> generation{uint32_t{7}};
  ErrorOrResult<std::vector<uint8_t>, ErrorDesc> meeting_key{std::vector<uint8_t>(32, 0x11)};
  ErrorOrResult<std::vector<uint8_t>, ErrorDesc> pairwise_key{std::vector<uint8_t>(32, 0x22)};
  ErrorOrResult<std::nullptr_t, ErrorDesc> sharing{nullptr};
  ParticipantInfo info;
};

// EngineRecord is what the engines of one factory were told, in order, as
// journal-like lines ("Heartbeat", "LeaveMeeting(m1)"); it outlives them.
// Tokens and e-mail addresses show as lengths only. Safe from any thread.
class EngineRecord {
 public:
  void Add(const std::string& line);
  std::vector<std::string> Lines() const;
  // Count counts the lines that start with `name` followed by "(" or the end.
  size_t Count(const std::string& name) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

// RecordingEngine is the double. Meetings are shown by id, participants by
// hardware id, bytes in lower-case hex.
class RecordingEngine : public IHalcyx {
 public:
  // `record` is shared with the test.
  RecordingEngine(EngineScript script, std::shared_ptr<EngineRecord> record);

  void WebServiceResponse(const std::string& answer) override;
  void Uninit() override;
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& address,
                              const InitUserPersistentAuthOptions& options) override;
  void IncomingIPCMessage(const std::string& message) override;
  void Heartbeat() override;
  int OnBulletinBoardPost(const MeetingDesc& desc, const BulletinBoardItem& item) override;
  void OnBulletinBoardItemsReady(const MeetingDesc& desc, const std::string& text) override;
  void OnMeetingValueChanged(const MeetingDesc& desc, const std::string& key,
                             const std::vector<uint8_t>& value) override;
  void OnMeetingValueDeleted(const MeetingDesc& desc, const std::string& key) override;
  bool Init(IVexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) override;
  bool IsInited() override;
  bool GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& hardware_id) override;
  void JoinMeeting(const UserID& uid, const std::string& text, const MeetingDesc& desc,
                   const MeetingParticipant& participant) override;
  void LeaveMeeting(const MeetingDesc& desc) override;
  void SyncMeetingLockServerState(const MeetingDesc& desc, bool locked) override;
  void SetMeetingLock(const MeetingDesc& desc, bool locked) override;
  void OnParticipantJoin(const MeetingDesc& desc, const MeetingParticipant& participant) override;
  void OnParticipantLeave(const MeetingDesc& desc, const MeetingParticipant& participant,
                          const ParticipantLeftReason& reason) override;
  void OnParticipantProfileUpdate(const MeetingDesc& desc,
                                  const MeetingParticipant& participant) override;
  void SetLeader(const MeetingDesc& desc, const MeetingParticipant& participant) override;
  ParticipantInfo GetParticipantInfo(const MeetingDesc& desc) override;
  ErrorOrResult<std::string, ErrorDesc> GetMeetingLeaderSecurityCode(
      const MeetingDesc& desc) override;
  ErrorOrResult<uint32_t, ErrorDesc> GetLatestMeetingKeyGeneration(
      const MeetingDesc& desc) override;
  ErrorOrResult<std::vector<uint8_t>, ErrorDesc> GetMeetingKey(
      const MeetingDesc& desc, const unsigned int& generation) override;
  ErrorOrResult<std::vector<uint8_t>, ErrorDesc> GetPairwiseMeetingKey(
      const MeetingDesc& desc, const MeetingParticipant& participant) override;
  void OnUserCompletedInputAuthInfo(const VxObProxyServer& server, bool completed) override;
  void Logout(const UserID& uid, const std::string& hardware_id) override;
  ErrorOrResult<std::nullptr_t, ErrorDesc> ShareIDPAttestation(
      const MeetingDesc& desc, bool show_name, bool show_email, const std::string& idp_access_token,
      const std::string& idp_id_token) override;
  ErrorOrResult<std::nullptr_t, ErrorDesc> UnshareIDPAttestation(const MeetingDesc& desc) override;

  // The objects Init was given (null before).
  IVexoApp* App() const { return app_; }
  // What InitUserPersistentAuth received last, for a test to compare whole:
  // its record line shows the e-mail address and the provider's text only by
  // their length.
  InitUserPersistentAuthOptions last_options;

 private:
  // call records `line` and throws what the script names for `name`.
  void call(const std::string& name, const std::string& line);
  // maybeThrow throws what the script names for `name`, if anything.
  void maybeThrow(const std::string& name) const;

  const EngineScript script_;
  const std::shared_ptr<EngineRecord> record_;
  IVexoApp* app_ = nullptr;
  bool inited_ = false;
};

// RecordingEngines is a factory of RecordingEngines over one script and one
// record; its destroy records "Destroy" and deletes the engine (it does not
// call Uninit: the adapter's own shutdown is what a test looks at).
VxObCryptoNS::test_hooks::MeetingEngineFactory RecordingEngines(
    EngineScript script, std::shared_ptr<EngineRecord> record);

// ScopedEngineFactory installs a factory for its lifetime and then restores
// the real engines.
class ScopedEngineFactory {
 public:
  explicit ScopedEngineFactory(VxObCryptoNS::test_hooks::MeetingEngineFactory factory) {
    VxObCryptoNS::test_hooks::SetMeetingEngineFactory(std::move(factory));
  }
  ~ScopedEngineFactory() { VxObCryptoNS::test_hooks::SetMeetingEngineFactory({}); }
  ScopedEngineFactory(const ScopedEngineFactory&) = delete;
  ScopedEngineFactory& operator=(const ScopedEngineFactory&) = delete;
};

// InstallRecordingEngines puts RecordingEngines over `script` and `record`
// behind the seam in place of what `*hook` held. The old seam ends first:
// its end restores the real engines, which would otherwise undo the new one.
inline void InstallRecordingEngines(std::unique_ptr<ScopedEngineFactory>* hook,
                                    EngineScript script, std::shared_ptr<EngineRecord> record) {
  hook->reset();
  *hook = std::make_unique<ScopedEngineFactory>(
      RecordingEngines(std::move(script), std::move(record)));
}

}  // namespace test
}  // namespace halcyx
