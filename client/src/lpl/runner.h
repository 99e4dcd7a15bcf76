// The engine of a meeting's leader participant list: its worker thread, the
// leader it follows, and the entry points through which the meeting hands
// it heartbeats, key rotations, leader changes and participant changes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/global_context.h"
#include "core/meeting_finder.h"
#include "foundation/async_value.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "identity/identity_callbacks.h"
#include "lpl/heartbeat_listener.h"
#include "lpl/leader_info.h"
#include "lpl/membership.h"
#include "lpl/participant_info_sender.h"
#include "lpl/participant_key_packs.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// The meeting's flags live in the meeting area above this one; the runner
// only keeps a pointer to them. The acknowledged setter's interface is
// core's.
class IMeetingValueSetter;
class MeetingFeatureFlags;

namespace lpl {

// Runner is one meeting's leader participant list. Its worker thread
// "lpl_worker" starts with the constructor and ends with Shutdown, which
// the meeting calls before it lets the runner go.
//
// Built so far: the worker (it waits on a 2 s tick for shutdown and runs no
// cycle yet, so no heartbeat is written or verified and the bootstrap never
// completes), the queue of received heartbeats, the leader change as it is
// recorded, the own record, the membership (admission, the removal queue,
// profile updates, the departed devices) and the key-rotation record. With
// no broadcast yet, admissions and removals stay in the pending state and
// no removal comes due. A locked meeting refuses newcomers and posts each
// the signed lock rejection. The writer, the verifier and the rest of the
// meeting lock come with their own parts; until then a runner acts as a
// follower that never catches up.
//
// Locks: `mutex_` guards every member below it except the sender and the
// bootstrap status, which lock themselves; it comes before the bootstrap
// status's lock. The worker is woken through the user's clock after the
// mutex is released.
class Runner : public Contextified, private LabelingLogger {
 public:
  // The arguments are not owned and outlive the runner: the meeting owns
  // them all. The worker starts last.
  Runner(const MeetingFeatureFlags* flags, GlobalContext* gctx, ParticipantKeyPacks* key_packs,
         IMeetingValueSetter* setter, IHeartbeatListener* listener, IMeetingFinder* finder,
         identity::ISelfIdentityCallback* self_identity, const MeetingParticipant& me,
         const MeetingDesc& meeting);
  // A runner still running is shut down first, so that its thread never
  // outlives it.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The hooks the worker calls for tests; they do nothing here.
  virtual void fulfillStatePromiseForTests();
  virtual void pushToAsyncQueueForTests(const std::shared_ptr<Context>& ctx);
  // createTail is the name of a chain link whose state hashes to `hash`: 64
  // lower-case hex digits, high nibble first. The link itself is not read.
  virtual std::string createTail(client::LPLChainLink& link, std::array<uint8_t, 32>& hash) const;
  // signHeartbeat signs the material's canonical hash with the user's device
  // key under "Halcyx-1-ClientOnly-Sig-LeaderParticipantList". Throws
  // ClientException 2001 or 2002 when the user has no device key.
  virtual tarnik::signing::DetachedSig signHeartbeat(
      const client::LPLHeartbeatSigMaterial& material) const;
  // isWorkerLoopStalled answers false.
  virtual bool isWorkerLoopStalled();

  // OnLPLHeartbeat takes a heartbeat the leader published under "hb": a
  // follower queues it for the worker, the leader drops its queue. Worker
  // threads only (InternalError code 1, reason 65).
  void OnLPLHeartbeat(const std::shared_ptr<Context>& ctx, const client::LPLHeartbeat& heartbeat);
  // OnKeyRotation takes a meeting-key generation that comes into use after
  // `delay`: the highest one is kept, and a follower records each. Worker
  // threads only.
  void OnKeyRotation(const std::shared_ptr<Context>& ctx, const uint32_t& generation,
                     const std::chrono::milliseconds& delay);
  // OnLeaderChange records the pair (new leader, previous leader) for the
  // worker; an empty new leader, or the known one again, changes nothing.
  // When the leader's device key changes the host is told that its
  // security code changed. Worker threads only.
  void OnLeaderChange(const std::shared_ptr<Context>& ctx,
                      const std::pair<LeaderInfo, LeaderInfo>& leaders);
  // Shutdown stops and joins the worker, then shuts the sender down; a
  // second call does nothing. Never from "lpl_worker" itself.
  void Shutdown(const std::shared_ptr<Context>& ctx);
  // GetBootstrapStatus is resolved once this client has bootstrapped as
  // leader or follower, and rejected with InternalError code 1 (reason 85)
  // "bootstrap won't happen since LPL has shutdown" when the worker ends
  // first.
  AsyncValueReader<Empty>& GetBootstrapStatus() const { return *bootstrap_status_; }
  // OnIdentitySharingToken and OnIdentitySharingTokensReady go to the
  // participant-info sender.
  void OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                              const MeetingParticipant& author);
  void OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx);
  // NumQueuedHeartbeats is the number of heartbeats waiting for the worker.
  size_t NumQueuedHeartbeats() const;

  // InitializeMe stores this client's own record.
  void InitializeMe(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& me);
  // AddKeyedParticipant admits the participant into the pending state and
  // wakes the worker; one already keyed changes nothing. A kicked user is
  // refused (the listener hears of it) and, while the meeting is locked, so
  // is a newcomer (it is posted the signed lock rejection first):
  // InternalError code 7004 "Kicked user rejected from meeting." or
  // "Meeting locked policy violated, new participant rejected.", the
  // pending state unchanged. Worker threads only.
  void AddKeyedParticipant(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& record);
  // RemoveParticipant and RemoveParticipantByMapKey queue the participant's
  // removal, which takes effect once the meeting key has moved on. By key,
  // the current state's record is taken; a key it does not hold is dropped.
  // Worker threads only.
  void RemoveParticipant(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& record,
                         const ParticipantLeftReason& reason);
  void RemoveParticipantByMapKey(const std::shared_ptr<Context>& ctx,
                                 const MeetingParticipant::MapKey& key,
                                 const ParticipantLeftReason& reason);
  // IsQueuedForRemoval is whether a removal of the participant is queued
  // and not yet applied. Worker threads only.
  bool IsQueuedForRemoval(const std::shared_ptr<Context>& ctx,
                          const MeetingParticipant& participant);
  // CheckDeviceKey returns when the user's device never left, or left with
  // `key_hex`; otherwise throws InternalError code 1 (reason 83).
  void CheckDeviceKey(const std::shared_ptr<Context>& ctx, const UserID& uid,
                      const std::string& hwid, const std::string& key_hex) const;
  // GetKeyedParticipantPKPHash is the key-pack hash of a keyed participant
  // of the current state; none throws ClientException code 1 (reason 151).
  tarnik::Hash32 GetKeyedParticipantPKPHash(const std::shared_ptr<Context>& ctx,
                                            const MeetingParticipant& participant) const;
  // OnParticipantProfileUpdate takes a participant's new profile: the own
  // record follows it. A participant the list does not hold throws
  // InternalError code 2 "OnParticipantProfileUpdate: participant not
  // found". Worker threads only.
  void OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                  const ParticipantInfoUser& record);
  // HandleMeetingLockRequest takes a host's request to lock or unlock the
  // meeting; ignored until the meeting lock is built. Worker threads only.
  void HandleMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                const ParticipantInfoUser& author,
                                const client::MeetingLockRequest& request);
  // GetKeyedParticipants is the keyed participants of the current state.
  std::vector<ParticipantInfoUser> GetKeyedParticipants() const;
  // GetParticipantInfo is what the participant-info sender last told the
  // host.
  ParticipantInfo GetParticipantInfo(const std::shared_ptr<Context>& ctx);
  // UIDForParticipant is the user of a participant the list has seen.
  std::optional<UserID> UIDForParticipant(const std::shared_ptr<Context>& ctx,
                                          const MeetingParticipant& participant) const;

 private:
  // drainRemovalQueueLocked applies the removals that are due; `mutex_`
  // held.
  void drainRemovalQueueLocked(const std::shared_ptr<Context>& ctx);
  void removeParticipant(const std::shared_ptr<Context>& ctx,
                         const std::optional<ParticipantInfoUser>& record,
                         const MeetingParticipant::MapKey& key, ParticipantLeftReason reason);
  // KeyRotation is one generation a follower was told about.
  struct KeyRotation {
    uint32_t generation = 0;
    int64_t monotonic_ns = 0;
    int64_t delay_ms = 0;
  };

  void workerLoop();
  // notify wakes the worker; the caller has released `mutex_`.
  void notify();

  // sendMeetingLockRejection posts the signed lock rejection, from the own
  // participant under "mlr", to `p`'s participant alone: an empty transport
  // and the own device key's signature over the material that carries only
  // true. `mutex_` held; the post is only queued. Throws when the user has
  // no device key (ClientException 2001 or 2002).
  void sendMeetingLockRejection(const std::shared_ptr<Context>& ctx, const ParticipantInfoUser& p);

  bool am_leader_ = false;              // guarded by mutex_
  bool pending_leader_change_ = false;  // guarded by mutex_
  const MeetingFeatureFlags* const flags_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;  // waited on and notified through the user's clock
  std::thread worker_;
  bool shutdown_ = false;                        // guarded by mutex_
  std::deque<client::LPLHeartbeat> heartbeats_;  // guarded by mutex_; oldest first
  const std::chrono::seconds heartbeat_timeout_{10};
  const std::chrono::seconds tick_{2};
  ParticipantKeyPacks* const key_packs_;
  IMeetingValueSetter* const setter_;
  IHeartbeatListener* const listener_;
  IMeetingFinder* const finder_;
  ParticipantInfoUser me_;  // guarded by mutex_
  const MeetingDesc meeting_;
  OnParticipantInfoChangedSender sender_;
  LeaderInfo leader_;                          // guarded by mutex_
  LeaderInfo past_leader_;                     // guarded by mutex_
  std::optional<uint32_t> in_use_generation_;  // guarded by mutex_
  std::vector<KeyRotation> key_rotations_;     // guarded by mutex_
  Membership membership_;     // guarded by mutex_
  DepartedDevices departed_;  // locks itself, after mutex_
  bool wake_ = false;                                                  // guarded by mutex_
  const std::shared_ptr<AsyncValue<Empty>> bootstrap_status_;

  // --- The heartbeat and chain-link writer (runner_broadcast.cpp) ---
 public:
  // verifiedLastHeartbeatInfo is a heartbeat this runner accepted, with its
  // canonical hash (signature included); two are equal when their hashes
  // are.
  class verifiedLastHeartbeatInfo {
   public:
    explicit verifiedLastHeartbeatInfo(const client::LPLHeartbeat& heartbeat);
    client::LPLHeartbeat get_hb() const { return heartbeat_; }
    const tarnik::Hash32& get_hash() const { return hash_; }
    bool operator==(const verifiedLastHeartbeatInfo& other) const { return hash_ == other.hash_; }

   private:
    client::LPLHeartbeat heartbeat_;
    tarnik::Hash32 hash_;
  };
  // BroadcastCoalesceMode says when a broadcast starts a new chain: at
  // every 20th version (Periodic, the worker loop's) or now (Always, a new
  // leader's first broadcast).
  enum class BroadcastCoalesceMode : uint32_t { Periodic = 0, Always = 1 };

  // PopulateLPLBinding is the binding a heartbeat signature covers: the
  // meeting's two strings, the leader's user, participant and device, and
  // its signing and encryption keys when `leader` carries them.
  client::LPLBinding PopulateLPLBinding(const LeaderInfo& leader) const;
  // linkKey is the meeting-value key of the link named `tail`: "lpl_" and
  // its first 20 characters. A shorter text throws HeartbeatException
  // (reason 5) "invalid link hash of size: " and its length.
  std::string linkKey(const std::string& tail) const;

 private:
  friend class RunnerTestAccess;

  // broadcast publishes the pending changes as chain links (a new chain
  // carrying the whole list at every 20th version, and always with
  // `Always`) and then a signed heartbeat naming the newest link; after the
  // heartbeat the replaced chain and the key packs of departed participants
  // are deleted. Leader only, on "lpl_worker", with `lock` holding mutex_ on
  // entry and on return; the mutex is released while the writes wait.
  // The links and the heartbeat are built on copies: the list, the tail,
  // the link keys and the pending changes are committed only once every
  // link write is acknowledged, and the failure record is cleared only once
  // the heartbeat is. So an error before or during the link writes changes
  // nothing but the keys of links already stored (deleted at the next
  // coalescing point), and the next broadcast publishes the same changes.
  // Throws what the conversions, the signing and the writes throw
  // (SetMeetingValueException for a write not acknowledged; a heartbeat
  // write that fails also sets the wake flag).
  void broadcast(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
                 const BroadcastCoalesceMode& mode);
  // shouldCoalesce is whether the current version is a multiple of the
  // coalesce modulus; shouldCreateLink whether the pending state holds
  // changes or a link is forced.
  bool shouldCoalesce() const;
  bool shouldCreateLink() const;
  // recordOwnHeartbeatLocked makes `heartbeat`, which this runner built and
  // the store took, the last verified heartbeat, when it follows the one
  // held; otherwise throws HeartbeatException (reason 23).
  void recordOwnHeartbeatLocked(const client::LPLHeartbeat& heartbeat);
  // onOwnHeartbeatEchoLocked takes a leader's echo of "hb": a heartbeat this
  // runner built and has not seen acknowledged becomes the last verified one
  // (a write that timed out may still have been stored); any other echo
  // changes nothing.
  void onOwnHeartbeatEchoLocked(const client::LPLHeartbeat& heartbeat);

  const uint32_t coalesce_modulus_ = 20;
  std::string tail_link_hash_;  // guarded by mutex_; the newest link written, "" for none
  // The keys of the links written since the last coalescing point, in
  // writing order (links of failed broadcasts included).
  std::vector<std::string> link_keys_;  // guarded by mutex_
  // The keys the next acknowledged heartbeat lets go: departed
  // participants' key packs, then the links of a replaced chain.
  std::vector<std::string> keys_to_delete_;                           // guarded by mutex_
  bool force_link_ = false;                                           // guarded by mutex_
  std::optional<verifiedLastHeartbeatInfo> last_verified_heartbeat_;  // guarded by mutex_
  // The heartbeats built since the last acknowledged one, oldest first.
  std::deque<verifiedLastHeartbeatInfo> own_heartbeats_;  // guarded by mutex_
};

using BroadcastCoalesceMode = Runner::BroadcastCoalesceMode;

}  // namespace lpl
}  // namespace halcyx
