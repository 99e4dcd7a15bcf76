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
#include "protocol/lpl/elapsed_time.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// The meeting's flags and acknowledged setter live in the meeting area
// above this one; the runner only keeps pointers to them.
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
// no removal comes due. A locked meeting refuses newcomers but does not yet
// post them the signed lock rejection. The writer, the verifier and the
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
  // createTail is not built yet: it throws InternalError code 1 naming
  // "Runner::createTail".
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
  // is a newcomer: InternalError code 7004 "Kicked user rejected from
  // meeting." or "Meeting locked policy violated, new participant
  // rejected.", the pending state unchanged. Worker threads only.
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

  // --- Heartbeat application and the chain-link walk ------------------------
  // Everything in this block runs on "lpl_worker" with `mutex_` held on
  // entry and on return; the walk releases it while it waits on the host.
 public:
  // MonotonicTimestampOptions says whether a heartbeat's monotonic reading
  // goes through the elapsed-time check: the worker loop checks, both
  // bootstraps skip.
  enum MonotonicTimestampOptions : uint32_t { Check = 0, Skip = 1 };

  // verifiedLastHeartbeatInfo is the last heartbeat this runner verified (or,
  // as leader, published) with its canonical hash; equal when the hashes are.
  // `signer` is the leader key it was applied under, none until it was: what
  // a later bootstrap may trust as the last verified signer.
  struct verifiedLastHeartbeatInfo {
    client::LPLHeartbeat hb;
    tarnik::Hash32 hash{};
    std::optional<tarnik::signing::PublicKey> signer;
    bool operator==(const verifiedLastHeartbeatInfo& other) const { return hash == other.hash; }
    bool operator!=(const verifiedLastHeartbeatInfo& other) const { return !(*this == other); }
  };

 private:
  friend class RunnerTestAccess;

  // verifyAndApplyHeartbeat checks `hb` (checkHeartbeatBeforeApplyLocked),
  // applies the chain links between its tail and the known tail link hash
  // to working copies of the state and the user index, takes over its
  // counters, clears the failure record and commits the copies; a follower
  // then drops its pending state, and the host is told of the generations
  // the heartbeat confirms; the heartbeat becomes the last verified one,
  // with the leader's key as its signer. Returns the links fetched, newest
  // first (empty when the tail was known). Any failure before the commit
  // leaves the state, the user index and the pending state as they were.
  std::vector<client::LPLChainLink> verifyAndApplyHeartbeat(
      const std::shared_ptr<Context>& ctx, const LeaderInfo& leader, const client::LPLHeartbeat& hb,
      const MonotonicTimestampOptions& options, std::unique_lock<std::mutex>& lock);
  // checkHeartbeatBeforeApplyLocked is where the heartbeat's own checks (the
  // previous-heartbeat link, the signature, the counters and the elapsed
  // time) run before anything is applied. Not built yet: it accepts every
  // heartbeat.
  void checkHeartbeatBeforeApplyLocked(const std::shared_ptr<Context>& ctx,
                                       const LeaderInfo& leader, const client::LPLHeartbeat& hb,
                                       const MonotonicTimestampOptions& options);
  // notifyKeyGenerationFromHeartbeatLocked tells the host, oldest first, of
  // every recorded key rotation up to `mk_seqno`, with what is left of its
  // delay, and forgets those records; later ones stay. The leader and a
  // runner without records do nothing. Host errors are swallowed.
  void notifyKeyGenerationFromHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                              const uint32_t& mk_seqno);

  // fetchLink reads the link named `link_hash` (five reads, 100 ms apart)
  // and parses it, unverified. Throws HeartbeatException 15 when it stays
  // empty, 16 when it does not inflate (under the inflate cap), 5 or 13 for
  // a malformed name (before any read), and ProtobufParseException 6001 when
  // it does not parse. `inflated` counts the walk's inflated bytes.
  client::LPLChainLink fetchLink(const std::shared_ptr<Context>& ctx, const LeaderInfo& leader,
                                 const std::string& link_hash, size_t* inflated = nullptr);
  // verifyLink returns when `link` carries the state named `expected_link_hash`
  // and that state's annex hash matches; throws HeartbeatException 13 or 14.
  void verifyLink(const std::shared_ptr<Context>& ctx, const client::LPLChainLink& link,
                  const std::string& expected_link_hash) const;
  // fetchAndVerifyChain appends to `out`, newest first, the verified links
  // from `tail` back to the tail link hash or the start of the chain.
  // `lock` is released for the walk and held again on every way out. Every
  // name must be empty or 64 lower-case hex characters (else reason 5 or
  // 13, before it is read); a cycle, more than kMaxWalkLinks links or more
  // than kMaxWalkInflatedBytes inflated throw reason 18.
  void fetchAndVerifyChain(const std::shared_ptr<Context>& ctx,
                           std::vector<client::LPLChainLink>& out, const LeaderInfo& leader,
                           const std::string& tail, std::unique_lock<std::mutex>& lock);
  // prepopulatePKPHashes fetches and fully verifies into the key-pack store
  // the packs of every member the links name, each hash once; a store
  // failure is swallowed (the conversion then reports the missing pack). A
  // member hash of the wrong length throws.
  void prepopulatePKPHashes(const std::shared_ptr<Context>& ctx,
                            const std::vector<client::LPLChainLink>& links);
  // verifyAndApplyChainUpdateWithMutables applies the chain between `tail`
  // and the tail link hash, oldest first, to `state` and `users`, runs the
  // breakout-room check and, for a follower, requires the leader keyed
  // (reason 19) and records `tail`; then hands the state to the
  // participant-info sender. Returns the links, newest first. On failure
  // `state` and `users` may be part-changed: they are the caller's copies.
  std::vector<client::LPLChainLink> verifyAndApplyChainUpdateWithMutables(
      const std::shared_ptr<Context>& ctx, State& state, UserIndex& users,
      const LeaderInfo& leader, const std::string& tail, std::unique_lock<std::mutex>& lock);
  // verifyBreakoutRoomParticipants returns unless this is a breakout room
  // outside a bootstrap ("bootstrapctxkey") in which a keyed participant of
  // `state`, not waiting in the pending state as left or kicked, has no
  // device key among the master meeting's (reason 21). The master meeting's
  // lookup errors pass on.
  void verifyBreakoutRoomParticipants(const std::shared_ptr<Context>& ctx, const State& state);
  // fetchBreakoutRoomParentDeviceKeys is the hex device keys of the master
  // meeting's keyed participants, in list order, read afresh. Throws the
  // finder's not-found error when the master meeting is not joined.
  std::vector<std::string> fetchBreakoutRoomParentDeviceKeys(const std::shared_ptr<Context>& ctx);
  // deleteMeetingValues deletes `keys` one by one, in order; the first host
  // error passes on.
  void deleteMeetingValues(const std::shared_ptr<Context>& ctx,
                           const std::vector<std::string>& keys);

  // A walk reads at most this many links and inflates at most this much.
  static constexpr size_t kMaxWalkLinks = 1000;
  static constexpr size_t kMaxWalkInflatedBytes = 64u * 1024u * 1024u;

  // Written by the worker only; the walk reads it without the mutex.
  std::string tail_link_hash_;
  std::optional<verifiedLastHeartbeatInfo> last_verified_heartbeat_;  // guarded by mutex_
  ElapsedTimeChecker elapsed_time_checker_;                           // guarded by mutex_
  // --- end of heartbeat application and the chain-link walk ----------------
};

}  // namespace lpl
}  // namespace halcyx
