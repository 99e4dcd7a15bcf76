// The meeting engine the host creates, drives and ends: start-up, heartbeat,
// shutdown and error reporting, the map of joined meetings with the routing
// of the host's meeting calls, and the map of per-user contexts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/global_context.h"
#include "core/manager.h"
#include "core/meeting_finder.h"
#include "core/vexo_app_adapter.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/worker_pool.h"
#include "host/curly.h"
#include "host/host_interfaces.h"
#include "identity/device_secret_storage_cache.h"
#include "meeting/meeting.h"

namespace halcyx {

class HalcyxTestAccess;

// Halcyx is the one object the host holds. Public calls never throw: before
// Init and after Uninit each returns its default result at once (or the
// error code 1 "not inited"); errors of the calls without a result reach the
// host's error callback through reportErr, except "meeting not found"
// (1002), which is dropped.
//
// Threads: the host's main thread makes every call but Encrypt, Decrypt,
// the legacy generations (media threads) and WebServiceResponse (any
// thread). Of the four mutexes (meeting map, per-user map, start-up, set-up)
// no two are held together here, and none is held while a meeting or the
// host is called, except the start-up mutex through Init (the host must not
// call back from GetConfigStr or its log callback). Media frames take none
// of them. The engine's mutexes come before a per-user context's.
class Halcyx : public IHalcyx, public LabelingLogger, public IMeetingFinder {
 public:
  // The constructor sets up empty maps and pointers and calls nothing of the
  // host.
  Halcyx();
  // The destructor shuts a running engine down first, so that no thread of
  // it survives the object.
  ~Halcyx() override;
  Halcyx(const Halcyx&) = delete;
  Halcyx& operator=(const Halcyx&) = delete;

  // setLogger installs the host's log sink; it must come before Init (or
  // after Uninit). With a sink in place it throws ClientException code 1
  // "setLogger: too late to set logger" and drops the given one.
  void setLogger(std::unique_ptr<ILogger>&& logger);

  // Init builds the engine over the host's objects (not owned; they must
  // outlive it) and answers true. A null secret store, an engine already
  // running or any failure answers false, with nothing logged and nothing
  // left of this attempt. The start-up line reaches the host's log callback,
  // at level 2, before Init returns.
  bool Init(IVexoApp* app, ISecretStore* secret_store, IMemoryStore* memory_store) override;
  bool IsInited() override;
  // Uninit leaves every meeting, shuts down the adapter, the worker pool,
  // the per-user contexts and the task manager (whose last flush still
  // delivers queued lines and errors), and deletes the transport and the
  // logger. Every step runs even when an earlier one failed; a failure is
  // reported. Does nothing when the engine is not running.
  void Uninit() override;
  // Heartbeat counts the heartbeat, runs the adapter's queued calls, then
  // the task queue; a failure of either is reported as "Heartbeat" and
  // skips the rest of that heartbeat.
  void Heartbeat() override;
  // WebServiceResponse hands the host's answer to the transport. An answer
  // that arrives while Uninit takes the transport down is waited for; one
  // that arrives later is dropped. Nothing leaves the call.
  void WebServiceResponse(const std::string& answer) override;
  void IncomingIPCMessage(const std::string& message) override;
  void OnUserCompletedInputAuthInfo(const VxObProxyServer& server, bool completed) override;

  // InitUserPersistentAuth sets the user up: on the main thread it makes or
  // refreshes the user's context and services; on the engine's worker it
  // makes sure the device key is known to the key server, stores the
  // options, installs the identity-provider manager and tells the host the
  // outcome through the adapter at a later heartbeat ("" or "error code: "
  // + 1009(S,C), 1010(N) or 1011). Some key-server refusals queue the
  // set-up once more as an anonymous, ephemeral guest instead.
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& address,
                              const InitUserPersistentAuthOptions& options) override;
  // GetHasDeviceKeyInSecretStore: the user's set-up has reported and left a
  // device key in memory. Never throws.
  bool GetHasDeviceKeyInSecretStore(const UserID& uid, const std::string& hardware_id) override;
  // Logout forgets the cached device secret of the user's regular set-up on
  // this hardware; the context, its key and its meetings stay.
  void Logout(const UserID& uid, const std::string& hardware_id) override;
  // ShareIDPAttestation and UnshareIDPAttestation switch the sharing of the
  // user's attestation in one meeting; failures are returned (30001 for a
  // missing token or missing identity-provider options, 1002 for a meeting
  // not joined), never reported.
  ErrorOrResult<std::nullptr_t, ErrorDesc> ShareIDPAttestation(
      const MeetingDesc& desc, bool show_name, bool show_email, const std::string& idp_access_token,
      const std::string& idp_id_token) override;
  ErrorOrResult<std::nullptr_t, ErrorDesc> UnshareIDPAttestation(const MeetingDesc& desc) override;
  // setHalcyxdClient, SetClock and SetKeyServerSettings put a key-server
  // client, a clock or key-server settings into the user's context, made
  // when missing; meant for before the user's first set-up.
  void setHalcyxdClient(const UserID& uid, std::unique_ptr<IHalcyxdClient>&& client);
  void SetClock(const UserID& uid, IClock* clock);
  void SetKeyServerSettings(const UserID& uid, const KeyServerSettings& settings);

  // Meeting calls of the host, routed by desc.mid.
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
  void SetMeetingOption(const MeetingDesc& desc, const MeetingOptionType& option,
                        bool value) override;
  void SetLeader(const MeetingDesc& desc, const MeetingParticipant& participant) override;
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
  // Encrypt and Decrypt: one media frame of a joined meeting, from any
  // thread. The meeting is found in the published copy of the map without a
  // lock or a reference count, so frames on many threads do not contend
  // here; a leave waits for the frames already inside the meeting, and a
  // frame that comes later gets "meeting not found" (1002). No allocation on
  // success, but for a thread's first frame, which takes its read slot; an
  // unknown meeting leaves the output untouched.
  ErrorOrResult<bool, ErrorDesc> Encrypt(unsigned char* out, unsigned long& out_len,
                                         const unsigned char* in, unsigned long in_len,
                                         const MeetingDesc& desc, const MeetingUserID& sender,
                                         const unsigned int& key_domain,
                                         unsigned long length_field_size) override;
  ErrorOrResult<bool, ErrorDesc> Decrypt(unsigned char* out, unsigned long& out_len,
                                         const unsigned char* in, unsigned long in_len,
                                         const MeetingDesc& desc, const MeetingUserID& sender,
                                         const unsigned int& key_domain,
                                         unsigned long length_field_size) override;
  ErrorOrResult<uint32_t, ErrorDesc> GetLegacyEncryptionGeneration(
      const MeetingDesc& desc) override;
  ErrorOrResult<uint32_t, ErrorDesc> GetLegacyDecryptionGeneration(
      const MeetingDesc& desc) override;

  // The finder through which meetings reach each other.
  std::shared_ptr<Meeting> GetMeeting(const MeetingDesc& desc) override;
  std::shared_ptr<Meeting> GetMeeting(const std::string& id, const MeetingType& type) override;
  std::vector<ParticipantInfoUser> GetKeyedParticipants(const std::string& id,
                                                        const MeetingType& type) override;

  // Board and value notices; the version byte 0x01 is removed here, and a
  // notice without it is dropped silently (OnBulletinBoardPost then answers
  // -1).
  int OnBulletinBoardPost(const MeetingDesc& desc, const BulletinBoardItem& item) override;
  void OnBulletinBoardItemsReady(const MeetingDesc& desc, const std::string& text) override;
  void OnMeetingValueChanged(const MeetingDesc& desc, const std::string& key,
                             const std::vector<uint8_t>& value) override;
  void OnMeetingValueDeleted(const MeetingDesc& desc, const std::string& key) override;

  // reportErr queues the error for the host's error callback and writes one
  // log line; "meeting not found" (1002) is dropped. Never throws.
  void reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error);
  // runWithReportErr runs `body`; a failure goes to reportErr under `name`
  // and gives false.
  bool runWithReportErr(const std::shared_ptr<Context>& ctx, const std::string& name,
                        const std::function<void()>& body);
  // getUserGCtx is the user's context; UnknownUserError (code 1006, reason
  // 20) when the user has none.
  GlobalContext* getUserGCtx(const UserID& uid) const;

  // StartupLine is the line Init hands the host: "Halcyx::Init: git hash: "
  // + the build's 40-digit source hash + " (Release/NDEBUG/NO_LOG/HX/!HMK)".
  static const std::string& StartupLine();

 private:
  friend class HalcyxTestAccess;

  bool isInited() const;
  ReportErrorCallback reporter();
  // runMainThreadOperation is the pattern of the calls without a result:
  // the running check, a main-thread context and the body under `name`.
  void runMainThreadOperation(const std::string& name,
                              const std::function<void(const std::shared_ptr<Context>&)>& body);
  template <typename T, typename Fn>
  ErrorOrResult<T, ErrorDesc> runResultOperation(const std::string& name, Fn&& body);
  template <typename Fn>
  ErrorOrResult<bool, ErrorDesc> runFrame(const char* name, const MeetingDesc& desc, Fn&& frame);
  using LegacyGenerationQuery = uint32_t (Meeting::*)(const std::shared_ptr<Context>&,
                                                      const MeetingDesc&);
  ErrorOrResult<uint32_t, ErrorDesc> legacyGeneration(const char* name, const MeetingDesc& desc,
                                                      LegacyGenerationQuery query);

  // FrameMeetings is the meeting map as media frames see it: a copy made
  // after each change and published whole, never changed in place.
  struct FrameMeetings {
    std::vector<std::pair<std::string, std::shared_ptr<Meeting>>> entries;
    // Find is the meeting of `mid`; null when there is none. A user is in a
    // few meetings at most, so a scan beats hashing the id per frame.
    Meeting* Find(const std::string& mid) const;
  };
  // frameMeetingsOf is a copy of meetings_ without `skip` (when not null);
  // null for no meetings. Throws only for lack of memory.
  std::unique_ptr<const FrameMeetings> frameMeetingsOf(const std::string* skip) const;
  // publishFrameMeetings makes `next` the map frames see and frees the one
  // it replaces once no frame can still be inside it. Under meetings_mutex_
  // (so that publications do not interleave), never in a read section.
  void publishFrameMeetings(std::unique_ptr<const FrameMeetings> next) noexcept;

  std::shared_ptr<Meeting> getMeetingLocked(const MeetingDesc& desc) const;
  std::shared_ptr<Meeting> getMeetingLocked(const std::string& id, const MeetingType& type) const;
  std::shared_ptr<Meeting> popMeeting(const MeetingDesc& desc);

  // mutateUserGCtx runs `fn` on the user's context, made when missing,
  // under the per-user map's mutex; the context stays in the map when `fn`
  // throws. The one writer of the map.
  GlobalContext* mutateUserGCtx(const UserID& uid, const std::function<void(GlobalContext*)>& fn);

  // setUpOnWorker is the worker step of a user's set-up.
  void setUpOnWorker(const std::shared_ptr<Context>& wctx, GlobalContext* gctx, const UserID& uid,
                     const std::string& hardware_id, const std::string& access_token,
                     const std::string& address, const InitUserPersistentAuthOptions& options);
  ErrorOrResult<std::nullptr_t, ErrorDesc> handleIDPAttestationSharing(
      const MeetingDesc& desc, bool share, bool show_name, bool show_email,
      const std::string& idp_access_token, const std::string& idp_id_token);
  // getProxyAddress is `address` with "proxy." put before its host; "" when
  // the address does not parse or the host cannot be set.
  static std::string getProxyAddress(const std::shared_ptr<Context>& ctx,
                                     const std::string& address);

  // tearDown deletes what a failed Init built and what a previous start-up
  // left, dependants first.
  void tearDown(bool logger_made_here);

  std::unique_ptr<WorkerThread> worker_pool_;
  mutable std::mutex meetings_mutex_;
  std::unordered_map<std::string, std::shared_ptr<Meeting>> meetings_;
  std::unique_ptr<IDeviceSecretStorageCache> device_secret_cache_;
  mutable std::mutex gctxs_mutex_;
  std::unordered_map<GlobalContext::MapKey, std::unique_ptr<GlobalContext>,
                     GlobalContext::MapKeyHash>
      gctxs_;
  // The published copy of meetings_ (null: none); replaced under
  // meetings_mutex_, read by frames in a read section.
  std::atomic<const FrameMeetings*> frame_meetings_{nullptr};
  mutable std::mutex inited_mutex_;
  // Written under inited_mutex_; read without it, so that a frame's check
  // writes nothing shared.
  std::atomic<bool> inited_{false};
  std::unique_ptr<ILogger> logger_;
  std::unique_ptr<VexoAppAdapter> va_;
  std::unique_ptr<Manager> manager_;
  std::string config_str_;
  std::shared_ptr<Context> any_thread_ctx_;
  std::mutex setup_mutex_;
  std::unique_ptr<Curly> curly_;
  // The transport's answer entry. Answers run under the shared lock; Uninit
  // clears the entry under the exclusive one.
  std::shared_mutex web_service_mutex_;
  std::function<void(const std::string&)> web_service_response_;
  HeartbeatLogger heartbeat_logger_;
};

}  // namespace halcyx
