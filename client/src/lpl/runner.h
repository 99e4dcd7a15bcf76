// The engine of a meeting's leader participant list: its worker thread, the
// leader it follows, and the entry points through which the meeting hands
// it heartbeats, key rotations, leader changes and participant changes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/global_context.h"
#include "core/meeting_finder.h"
#include "foundation/async_value.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "identity/identity_callbacks.h"
#include "lpl/heartbeat_listener.h"
#include "lpl/held_members.h"
#include "lpl/leader_info.h"
#include "lpl/membership.h"
#include "lpl/participant_info_sender.h"
#include "lpl/participant_key_packs.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/lpl/elapsed_time.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// The meeting's flags live in the meeting area above this one; the runner
// only keeps a pointer to them. The acknowledged setter's interface is
// core's.
class IMeetingValueSetter;
class MeetingFeatureFlags;

namespace lpl {

// BroadcastCoalesceMode says when a broadcast starts a new chain: at its
// coalescing points only, or always (the leader's bootstrap).
enum class BroadcastCoalesceMode : int32_t { Periodic = 0, Always = 1 };

// Runner is one meeting's leader participant list. Its worker thread
// "lpl_worker" starts with the constructor and ends with Shutdown, which
// the meeting calls before it lets the runner go.
//
// The worker wakes on a 2 s tick, or at once when work arrives. A leader
// broadcasts the list in each cycle; a follower applies the next queued
// heartbeat, and counts a missed one in a cycle that finds none (at least
// every 10 s). After at least 10 failures and 100 s since the last good
// cycle the meeting hears OnHeartbeatFailure and the worker ends. All of
// the loop's time is monotonic time read through the user's clock, so a
// step of the wall clock neither stalls nor bursts it.
//
// A locked meeting refuses newcomers and posts each the signed lock
// rejection.
//
// Locks: `mutex_` guards every member below it except the sender and the
// bootstrap status, which lock themselves; it comes before the bootstrap
// status's lock. The worker releases it while it waits on the host. The
// worker is woken through the user's clock after the mutex is released.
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
  // `delay`: the highest one is kept, and a follower records each until a
  // heartbeat confirms it. A leader whose list is behind it moves the list
  // on, applies the removals that fall due, tells the host and wakes the
  // worker to broadcast. Worker threads only.
  void OnKeyRotation(const std::shared_ptr<Context>& ctx, const uint32_t& generation,
                     const std::chrono::milliseconds& delay);
  // OnLeaderChange records the pair (new leader, previous leader) for the
  // worker; an empty new leader, or the known one again, changes nothing.
  // An empty previous leader is taken as the leader known until now. When
  // the leader's device key changes the host is told that its
  // security code changed. Worker threads only.
  void OnLeaderChange(const std::shared_ptr<Context>& ctx,
                      const std::pair<LeaderInfo, LeaderInfo>& leaders);
  // Shutdown stops and joins the worker, rejects a bootstrap status still
  // pending (also when the worker had ended on its own) and shuts the
  // sender down; a second call does nothing. On "lpl_worker" itself it
  // throws InternalError code 1 and changes nothing.
  void Shutdown(const std::shared_ptr<Context>& ctx);
  // GetBootstrapStatus is resolved once this client has bootstrapped as
  // leader or follower, and rejected with InternalError code 1 (reason 85)
  // "bootstrap won't happen since LPL has shutdown" when the runner shuts
  // down first.
  AsyncValueReader<Empty>& GetBootstrapStatus() const { return *bootstrap_status_; }
  // OnIdentitySharingToken and OnIdentitySharingTokensReady go to the
  // participant-info sender.
  void OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                              const MeetingParticipant& author);
  void OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx);
  // NumQueuedHeartbeats is the number of heartbeats waiting for the worker.
  size_t NumQueuedHeartbeats() const;
  // OnServerMeetingLockChanged takes the lock state the host last reported
  // and wakes the worker; a list not yet locked that the host reports
  // locked is locked at once. Worker threads only.
  void OnServerMeetingLockChanged(const std::shared_ptr<Context>& ctx, bool locked);
  // notifyKeyRotation tells the host adapter that `generation` comes into
  // use after `delay`. A negative delay tells nothing; an error of the
  // adapter is dropped, so it never throws a std::exception.
  void notifyKeyRotation(const std::shared_ptr<Context>& ctx, const uint32_t& generation,
                         const std::chrono::milliseconds& delay);

  // MonotonicTimestampOptions says whether a heartbeat's timestamp is held
  // against the local clock: in cycles, not in bootstraps.
  enum class MonotonicTimestampOptions : int32_t { Check = 0, Skip = 1 };
  // verifiedLastHeartbeatInfo is a heartbeat this runner accepted (verified,
  // or as leader built and saw stored), with its canonical hash (signature
  // included); two are equal when their hashes are.
  class verifiedLastHeartbeatInfo {
   public:
    explicit verifiedLastHeartbeatInfo(const client::LPLHeartbeat& heartbeat);
    // With the hash already known (it must be `heartbeat`'s).
    verifiedLastHeartbeatInfo(const client::LPLHeartbeat& heartbeat, const tarnik::Hash32& hash)
        : heartbeat_(heartbeat), hash_(hash) {}
    const client::LPLHeartbeat& get_hb() const { return heartbeat_; }
    const tarnik::Hash32& get_hash() const { return hash_; }
    bool operator==(const verifiedLastHeartbeatInfo& other) const { return hash_ == other.hash_; }
    bool operator!=(const verifiedLastHeartbeatInfo& other) const { return !(*this == other); }

   private:
    client::LPLHeartbeat heartbeat_;
    tarnik::Hash32 hash_;
  };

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
  // CheckDeviceKey with the key's hexadecimal asked for only when the
  // device has left.
  void CheckDeviceKey(const std::shared_ptr<Context>& ctx, const UserID& uid,
                      const std::string& hwid, const std::function<std::string()>& key_hex) const;
  // IsAlreadyKeyed is whether AddKeyedParticipant would leave the
  // participant with map key `key` of user `uid` as it is (keyed, and the
  // user not kicked), so that a caller may skip making its record.
  bool IsAlreadyKeyed(const UserID& uid, const MeetingParticipant::MapKey& key) const;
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
  // HandleMeetingLockRequest takes a host's or co-host's request to lock or
  // unlock the meeting: on the leader, a request from a keyed host or
  // co-host signed over the leader's own tail link hash sets the list lock
  // (SetMeetingLock). Anywhere else it is ignored. An author that is neither
  // host nor co-host, or not keyed, throws InternalError code 1 (reason 82)
  // "rejecting request, author is not a co-host " and the author's printout;
  // a signature that does not verify (another tail among the causes) throws
  // CryptoException 8; the author's key-pack and role errors pass on. The
  // list is then unchanged. Worker threads only (InternalError code 1,
  // reason 65).
  void HandleMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                const ParticipantInfoUser& author,
                                const client::MeetingLockRequest& request);
  // GetKeyedParticipants is the keyed participants of the current state.
  std::vector<ParticipantInfoUser> GetKeyedParticipants() const;
  // GetKeyedMeetingParticipants puts the participants of those records in
  // `*out`, reusing its storage: a rekey takes them every time.
  void GetKeyedMeetingParticipants(std::vector<MeetingParticipant>* out) const;
  // GetParticipantInfo is what the participant-info sender last told the
  // host.
  ParticipantInfo GetParticipantInfo(const std::shared_ptr<Context>& ctx);
  // UIDForParticipant is the user of a participant the list has seen.
  std::optional<UserID> UIDForParticipant(const std::shared_ptr<Context>& ctx,
                                          const MeetingParticipant& participant) const;
  // HoldsApart is whether the list holds apart a keyed member whose pack
  // hash, as the leader's signed chain names it, is `hash`: a pack of that
  // hash that verifies keys the member at the next heartbeat. No host call.
  bool HoldsApart(const tarnik::Hash32& hash) const;
  // ListGeneration is the highest meeting-key generation a leader's signed
  // heartbeat verified here has named, or this list's own when higher: the
  // followers may hold seeds up to it, so a new leader makes its next full
  // generation past it. 0 before any. Never throws.
  uint32_t ListGeneration() const;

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
  // The highest mk_seqno of the heartbeats verified and applied; it never
  // goes back, not even when a failed take-over drops the list.
  uint32_t verified_generation_ = 0;           // guarded by mutex_
  std::vector<KeyRotation> key_rotations_;     // guarded by mutex_
  Membership membership_;                      // guarded by mutex_
  DepartedDevices departed_;                   // locks itself, after mutex_
  bool wake_ = false;                          // guarded by mutex_
  // A leader change to this client found no device key to sign with: the
  // change is applied again at the next tick, not at once.
  bool leader_change_retry_ = false;  // guarded by mutex_
  const std::shared_ptr<AsyncValue<Empty>> bootstrap_status_;

  // --- The worker loop, leader changes and bootstraps (runner.cpp). ---
  // Every operation of this block runs on "lpl_worker" with `mutex_` held
  // through `lock` on entry and on return, unless it says otherwise.
  friend class RunnerTestAccess;

  // wakePredicateLocked is whether the worker should run a cycle now.
  bool wakePredicateLocked();
  // runCycleLocked runs one cycle and its failure accounting; false when the
  // worker must end (the meeting has been told).
  bool runCycleLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // escalateLocked reports a failure that is due to the listener, with
  // `mutex_` released for the call; true when it did.
  bool escalateLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  void onHeartbeatException(const std::shared_ptr<Context>& ctx, const HeartbeatException& e);
  // setLeaderInfoLocked applies the pending leader change. A locked meeting
  // that holds no record of the new leader throws InternalError 7004, and a
  // new leader that is this client under another key than its device key
  // throws ClientException 2 (reason 84); both mark the list failed for
  // good and leave this client no leader. A new leader that is this client
  // while the user has no device key throws ClientException 2001 and is
  // applied again at the next tick. Bootstrap failures are dropped.
  void setLeaderInfoLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  void bootstrapLeader(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // bootstrapLeaderInitAndBroadcast takes over the predecessor's list from
  // the heartbeat a bootstrap starts from (`held` when "hb" holds none, or
  // a value that is no heartbeat, one that names no key pack, one that does
  // not verify, or one older than `held`), removes `departures` from it
  // again (those an earlier attempt had applied: a departure of a keyed
  // participant, a kick of a user not kicked there), applies the removals
  // due, keys this client in and broadcasts a new chain. `taken` is the
  // list an earlier attempt verified; an attempt whose own verification of
  // the held heartbeat fails takes that list over again.
  using Departures = std::vector<std::pair<ParticipantInfoUser, ParticipantLeftReason>>;
  struct TakenOver {
    State state;
    UserIndex users;
    verifiedLastHeartbeatInfo heartbeat;
    std::string tail;
    std::vector<client::LPLChainLink> links;
  };
  std::vector<client::LPLChainLink> bootstrapLeaderInitAndBroadcast(
      const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
      const std::optional<client::LPLHeartbeat>& held, const Departures& departures,
      std::optional<TakenOver>& taken);
  void bootstrapFollower(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // trustedBootstrapSignerLocked is whether a heartbeat signed by
  // `candidate` may seed a bootstrap: the host named it leader in this
  // meeting, or it signed the last heartbeat this client verified. A client
  // with neither kind of history takes the signer the heartbeat names.
  bool trustedBootstrapSignerLocked(const LeaderInfo& candidate) const;
  // getLastHeartbeatForBootstrap is the last verified heartbeat, else the
  // "hb" value (read up to 5 times, 100 ms apart, `mutex_` released), or a
  // newer queued one of a follower. Throws HeartbeatException 17 when no
  // value comes, ProtobufParseException 6001 when it does not parse.
  client::LPLHeartbeat getLastHeartbeatForBootstrap(const std::shared_ptr<Context>& ctx,
                                                    std::unique_lock<std::mutex>& lock);
  // reject_participant tells the listener and throws InternalError 7004
  // with `text`.
  [[noreturn]] void reject_participant(const std::shared_ptr<Context>& ctx,
                                       const ParticipantInfoUser& record, const std::string& text);
  bool hasPendingSetLeaderLocked() const { return pending_leader_change_; }
  bool hasPendingHbLocked() const;
  bool hasPendingLink();
  // settleBootstrapStatus resolves the pending status, or rejects it as
  // abandoned; a settled status stays. Any thread, `mutex_` held or not.
  void settleBootstrapStatus(bool resolve);

  // --- The heartbeat and chain-link writer (runner_broadcast.cpp). ---
 public:
  // PopulateLPLBinding is the binding a heartbeat signature covers: the
  // meeting's two strings, the leader's user, participant and device, and
  // its signing and encryption keys when `leader` carries them.
  client::LPLBinding PopulateLPLBinding(const LeaderInfo& leader) const;
  // linkKey is the meeting-value key of the link named `tail`: "lpl_" and
  // its first 20 characters. A shorter text throws HeartbeatException
  // (reason 5) "invalid link hash of size: " and its length.
  std::string linkKey(const std::string& tail) const;

 private:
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
  // readBackHeartbeatLocked reads "hb" after a write of `written` was not
  // acknowledged, `lock` released for the read. Unless the store holds
  // `written` itself, the next write is unconditional: another participant
  // may have written "hb", and may write it again before that write, so a
  // write expecting this runner's own last heartbeat, or the bytes read
  // here, could be refused for as long as it goes on. A heartbeat of this
  // runner's own found there becomes the last verified one, as its echo
  // would make it. Returns whether the store holds `written` itself.
  bool readBackHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                               const std::vector<uint8_t>& written,
                               std::unique_lock<std::mutex>& lock);
  // onOwnHeartbeatEchoLocked takes a leader's echo of "hb": a heartbeat this
  // runner built and has not seen acknowledged becomes the last verified one
  // (a write that timed out may still have been stored). Returns whether the
  // heartbeat is this runner's own; another's changes nothing here.
  bool onOwnHeartbeatEchoLocked(const client::LPLHeartbeat& heartbeat);

  // --- Heartbeat application and the chain-link walk (runner_verify.cpp,
  // runner_chain.cpp) and the meeting lock, called by the loop. The walk
  // releases `mutex_` while it waits on the host. ---
  // verifyAndApplyHeartbeat checks `hb` (checkHeartbeatBeforeApplyLocked),
  // applies the chain links between its tail and the known tail link hash
  // to working copies of the state and the user index, takes over its
  // counters, clears the failure record and commits the copies; a follower
  // then drops its pending state, and the host is told of the generations
  // the heartbeat confirms; the heartbeat becomes the last verified one,
  // with the leader's key as its signer. Returns the links fetched, newest
  // first (empty when the tail was known). Any failure leaves the state,
  // the user index, the pending state, the last verified heartbeat, the
  // elapsed-time checker and the tail link hash as they were; a follower
  // keeps only the hash of a heartbeat that was refused after its
  // signature verified, as unapplied.
  std::vector<client::LPLChainLink> verifyAndApplyHeartbeat(
      const std::shared_ptr<Context>& ctx, const LeaderInfo& leader, const client::LPLHeartbeat& hb,
      const MonotonicTimestampOptions& options, std::unique_lock<std::mutex>& lock);
  // CheckedHeartbeat is what a heartbeat that passed its checks records
  // once it is applied: its hash, and the timestamp pair (remote, local)
  // the elapsed-time checker keeps when it holds none.
  struct CheckedHeartbeat {
    tarnik::Hash32 hash{};
    std::optional<std::pair<int64_t, int64_t>> timestamps;
    bool after_stored_bootstrap = false;  // taken without naming the one held
    // The leader's, but not newer than the one applied: let go unapplied.
    bool stale = false;
  };
  // checkHeartbeatBeforeApplyLocked runs the heartbeat's own checks, in
  // this order, and changes nothing but the unapplied hash of a
  // follower's signed heartbeat that the last two refuse: it follows the
  // last verified heartbeat (directly or across heartbeats of the leader a
  // full queue let go; any heartbeat does after a follower's bootstrap from
  // the stored one, and any newer one of the leader that verifies after
  // lost or reordered notices) or is or names the unapplied one (else
  // HeartbeatException 23); a follower's repeat of the one applied last,
  // or the leader's older one, comes back `stale` and is let go. Its annex is bound and the leader's
  // signature verifies (verifyHeartbeatSig), its counters do not go back
  // (verifyHeartbeatCountersLocked) and, with `Check` and an annex, its
  // monotonic timestamp keeps within 15 s of the local clock since the
  // first one checked (ElapsedTimeException). Returns what to record.
  // resyncFromStoredHeartbeatLocked reads "hb" once (mutex released) and,
  // when it holds a heartbeat newer than the one applied, applies it as a
  // heard one from `leader` (every check of a heard heartbeat, so only the
  // leader's signed heartbeat and links count). Returns whether it applied
  // one; a value that does not parse or is not newer is not.
  bool resyncFromStoredHeartbeatLocked(const std::shared_ptr<Context>& ctx,
                                       const LeaderInfo& leader,
                                       std::unique_lock<std::mutex>& lock);
  CheckedHeartbeat checkHeartbeatBeforeApplyLocked(const std::shared_ptr<Context>& ctx,
                                                   const LeaderInfo& leader,
                                                   const client::LPLHeartbeat& hb,
                                                   const MonotonicTimestampOptions& options);
  // notifyRecordedKeyRotationsLocked tells the host, oldest first, of every
  // recorded key rotation up to `up_to`, with what is left of its delay, and
  // forgets those records; later ones stay. A follower calls it with the
  // generation of a heartbeat it applied, a new leader with every one.
  // Host errors are swallowed.
  void notifyRecordedKeyRotationsLocked(const std::shared_ptr<Context>& ctx, uint32_t up_to);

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

  // resolveHeldLocked keys into `state` the members of `held` whose packs
  // the store now holds, and drops those the list has since seen leave, be
  // removed or come back under another pack; the others stay held. No host
  // call.
  void resolveHeldLocked(const std::shared_ptr<Context>& ctx, State& state, UserIndex& users,
                         HeldMembers& held);
  // Keyed members of applied links whose packs could not be read or did
  // not verify (a value overwritten after the leader read it): not keyed
  // here, and tried again at every heartbeat until their packs verify.
  // Written by "lpl_worker" only.
  HeldMembers held_members_;  // guarded by mutex_

  // A walk reads at most this many links and inflates at most this much.
  static constexpr size_t kMaxWalkLinks = 1000;
  static constexpr size_t kMaxWalkInflatedBytes = 64u * 1024u * 1024u;

  const uint64_t member_cap_ = 100;
  const uint64_t coalesce_modulus_ = 20;
  // The newest link known, "" for none; guarded by mutex_, written on
  // "lpl_worker" only, so the walk may read it with the mutex released.
  std::string tail_link_hash_;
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
  // The signer's pack hash of the heartbeats this runner builds.
  std::string own_pack_hash_;  // guarded by mutex_
  // What the next heartbeat write expects under "hb" in place of the last
  // verified heartbeat: empty bytes, which make it unconditional, once a
  // write was refused. Cleared by every acknowledged heartbeat.
  std::optional<std::vector<uint8_t>> stored_heartbeat_;  // guarded by mutex_
  bool server_lock_ = false;                              // guarded by mutex_
  ElapsedTimeChecker elapsed_time_checker_;               // used by "lpl_worker" only
  // Whom a bootstrap may take a heartbeat from: every leader the host named
  // here, and the signer of the last heartbeat verified.
  std::set<MeetingParticipant::MapKey> host_named_leaders_;         // guarded by mutex_
  std::optional<MeetingParticipant::MapKey> last_verified_signer_;  // guarded by mutex_

  // --- The heartbeat checks (runner_verify.cpp). ---
 public:
  // SetRatchetFlag gives the counter checks the meeting's "ratchet" flag,
  // read afresh for every heartbeat; until it is set the flag reads off.
  // The reader runs with `mutex_` held, so it may take only leaf locks.
  void SetRatchetFlag(std::function<bool()> ratchet);

 private:
  // verifyHeartbeatSig returns when `hb`'s annex is bound to its data and
  // its signature is `leader`'s over this meeting's binding. Throws
  // HeartbeatException 6 or 22, or CryptoException 8 for a signature that
  // is not exactly 64 bytes or does not verify.
  void verifyHeartbeatSig(const LeaderInfo& leader, const client::LPLHeartbeat& hb) const;
  // verifyHeartbeatCountersLocked returns when `d`'s counters may follow
  // the current state's: t not back for the leader (reason 7) and forward
  // for a follower (8), mk_seqno not back (10) and, for a follower that
  // knows the generation in use, within one generation below it (11) and
  // not above it (12), in full generations when the meeting ratchets.
  void verifyHeartbeatCountersLocked(const client::LPLHeartbeatData& d) const;
  std::function<bool()> ratchet_;  // guarded by mutex_
  // A follower's newest heartbeat that follows its own and carries the
  // leader's signature but was refused by a later check or its chain
  // update: the leader's next heartbeat names it, and applies (with the
  // links of both) once it passes. Cleared by every commit.
  std::optional<tarnik::Hash32> unapplied_heartbeat_;  // guarded by mutex_
  // SkippedHeartbeat is a heartbeat of the leader that a follower's full
  // queue let go unapplied: its hash, and the hash of the one before it.
  struct SkippedHeartbeat {
    tarnik::Hash32 previous{};
    tarnik::Hash32 hash{};
  };
  // noteSkippedHeartbeatLocked records `hb`, let go by the queue, when it
  // carries the leader's signature, so that the heartbeats after it still
  // follow the one this runner applied last.
  void noteSkippedHeartbeatLocked(const client::LPLHeartbeat& hb);
  // followsThroughSkippedLocked is the hash of the heartbeat `hb` follows
  // when it follows `held` across skipped heartbeats of the leader; none
  // when it does not.
  std::optional<tarnik::Hash32> followsThroughSkippedLocked(
      const client::LPLHeartbeat& hb, const std::optional<tarnik::Hash32>& held) const;
  // The newest skipped heartbeats, oldest first; at most kMaxSkippedHeartbeats.
  std::deque<SkippedHeartbeat> skipped_heartbeats_;  // guarded by mutex_
  static constexpr size_t kMaxSkippedHeartbeats = 32;
  // The last verified heartbeat is one a follower's bootstrap read from
  // "hb", which any participant may have written (an old heartbeat of the
  // leader's, say), or one taken after it by this rule: the leader's next
  // heartbeat need not name it. Cleared by the first heartbeat applied that
  // names the one before it.
  bool bootstrapped_from_store_ = false;  // guarded by mutex_
  // Cycles left at which a follower reads the stored heartbeat rather than
  // count a missed one (see OnKeyRotation).
  int resync_looks_ = 0;  // guarded by mutex_

  // --- The meeting lock (runner_lock.cpp). Role questions and key-pack
  // look-ups wait on the host, so they are made without `mutex_`. ---
 public:
  // SetMeetingLock takes a lock change of the host: on the leader it sets
  // the list lock, and the next cycle, run at once, broadcasts it even
  // without a membership change; a host or co-host that is not the leader
  // posts the leader a signed request under "ml" and keeps it, re-posting
  // it every second cycle until the list shows the change; anyone else
  // changes nothing. Role, signing and queue errors pass on. Worker threads
  // only (InternalError code 1, reason 65).
  void SetMeetingLock(const std::shared_ptr<Context>& ctx, bool locked);

 private:
  // PendingLockRequest is the request of a host or co-host that is not the
  // leader, with the worker cycles run since it was posted.
  struct PendingLockRequest {
    client::MeetingLockRequest request;
    uint64_t cycles = 0;
  };
  // allowedToLockMeeting is whether the host reports this client's own
  // participant, or `participant`, as host or co-host. `mutex_` not held.
  bool allowedToLockMeeting(const std::shared_ptr<Context>& ctx);
  bool allowedToLockMeeting(const std::shared_ptr<Context>& ctx,
                            const MeetingParticipant& participant);
  // createMeetingLockRequest signs a request for `locked` with the own
  // device key over the current tail link hash. `mutex_` not held.
  client::MeetingLockRequest createMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                                      bool locked);
  // postMeetingLockRequest queues a fresh request for `locked` to `leader`
  // under "ml" and returns it; none when this client is no longer host or
  // co-host. `mutex_` not held.
  std::optional<client::MeetingLockRequest> postMeetingLockRequest(
      const std::shared_ptr<Context>& ctx, const LeaderInfo& leader, bool locked);
  // setPendingMeetingLockReqLocked makes `request` the pending one, with no
  // cycle counted; `mutex_` held.
  void setPendingMeetingLockReqLocked(const client::MeetingLockRequest& request);
  // setMeetingLockState sets the list lock and the wake and force-link
  // flags; `mutex_` held, and the caller wakes the worker once it has
  // released it.
  void setMeetingLockState(bool locked);
  // checkServerMeetingLock tells the host, in each cycle while its server's
  // lock state differs from the list's, to bring the server in line, when
  // this client is host or co-host and the leader is not one that reports
  // for itself. checkMeetingLockRequest drops the pending request once the
  // list shows it, applies it itself once this client leads, and re-posts
  // it every second cycle. Both on "lpl_worker" with `lock` holding
  // `mutex_` on entry and on return; it is released while the host is
  // asked.
  void checkServerMeetingLock(const std::shared_ptr<Context>& ctx,
                              std::unique_lock<std::mutex>& lock);
  void checkMeetingLockRequest(const std::shared_ptr<Context>& ctx, const LeaderInfo& leader,
                               std::unique_lock<std::mutex>& lock);
  std::optional<PendingLockRequest> pending_lock_request_;  // guarded by mutex_
};

}  // namespace lpl
}  // namespace halcyx
