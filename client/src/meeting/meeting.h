// One end-to-end-encrypted meeting of one user: the object the engine makes
// at JoinMeeting, routes the host's calls of that meeting to, and leaves at
// LeaveMeeting or shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/global_context.h"
#include "core/meeting_finder.h"
#include "foundation/async_value.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "foundation/timed_dispatch.h"
#include "foundation/worker_pool.h"
#include "host/host_interfaces.h"
#include "identity/identity_poster.h"
#include "keys/key_pair.h"
#include "lpl/heartbeat_listener.h"
#include "lpl/leader_info.h"
#include "lpl/participant_key_packs.h"
#include "lpl/runner.h"
#include "meeting/key_pack_poster.h"
#include "meeting/left_list_syncer.h"
#include "meeting/meeting_crypto.h"
#include "meeting/meeting_feature_flags.h"
#include "meeting/meeting_key_manager.h"
#include "meeting/meeting_value_setter.h"
#include "meeting/rekey_controller.h"
#include "meeting/rekeyer.h"
#include "meeting/report_limiter.h"
#include "meeting/seed_box_exchanges.h"
#include "meeting/seed_stores.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/meeting_seed/meeting_seed.h"

namespace halcyx {

class MeetingTestAccess;

// Meeting owns the parts of one meeting and their threads. The host's calls
// arrive on its main thread and return at once; the meeting's own work
// (leader changes, participant notices, the board and value dispatch) runs
// on its one-thread pool "meeting_worker", one task at a time in push
// order, so notices are handled in the order the host delivered them.
//
// Threads are started by Join and by the first leader, and stopped by
// Leave, never by the destructor: the engine calls Leave before it lets
// the last reference go. Leave cancels the meeting's own context first, so
// that no task waits on a meeting that is going.
//
// Locks: the leader mutex guards the leader, the own participant and the
// own key-pack post; the join mutex the joined flag. Only SetMeetingOption
// holds both, the leader mutex first. Neither is held across a call that
// may block.
//
// The parts of the participant list and of the key machinery are built as
// far as their own descriptions say; where they are not, the meeting
// answers as it does before any key or participant is known.
class Meeting : public std::enable_shared_from_this<Meeting>,
                public Contextified,
                public IRekeyer,
                public lpl::IHeartbeatListener,
                public LabelingLogger {
 public:
  // The constructor binds the meeting to the user's context (which outlives
  // it), the engine's finder, the own participant and the meeting, and makes
  // a fresh meeting key pair. It starts no thread and calls nothing of the
  // finder. Throws when the key pair cannot be made.
  Meeting(GlobalContext* gctx, IMeetingFinder* finder, const MeetingParticipant& me,
          const MeetingDesc& desc);
  ~Meeting() override;
  Meeting(const Meeting&) = delete;
  Meeting& operator=(const Meeting&) = delete;

  // Rekey performs a full rekey when this client is the joined leader: it
  // waits (30 s each, ending early when the meeting leaves) for the list's
  // bootstrap, the own key pack and the key manager, takes the next full
  // generation, boxes it to every participant with a "pkp" post, removes the
  // keyed participants without one as left, and switches to it, 0 ms after
  // the meeting's first generation and 2000 ms after any later one. The
  // switch happens however the rekey ends once the generation is made.
  // Throws when a wait fails, when no generation comes (ClientException 1,
  // reason 78) and when the board cannot be read; a participant that cannot
  // be boxed is rejected and reported instead. Does nothing on a follower or
  // before Join.
  void Rekey(const std::shared_ptr<Context>& ctx) override;
  // OnHalcyxError queues `error` for the host's error callback.
  void OnHalcyxError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) override;
  // OnHeartbeatFailure reports error 7002 with `message` to the host on its
  // main thread and queues a heartbeat-failure event with `reasons`.
  void OnHeartbeatFailure(const std::shared_ptr<Context>& ctx, const std::string& message,
                          const std::vector<HeartbeatFailureServerReason>& reasons) override;
  // OnParticipantRejected: the participant list refused a kicked user. The
  // host hears error 7004 "participant rejected from joining meeting" and
  // OnParticipantRejected; when the user is this client itself (a new
  // leader that finds itself kicked), only error 1 "we have been previously
  // kicked from this meeting, unable to rejoin", once per meeting.
  void OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                             const MeetingParticipant& participant) override;

  // Join starts the meeting's pool as "meeting_worker", its participant list
  // and its left-list syncer, and marks it joined; a second Join does
  // nothing. Throws when the pool cannot start.
  void Join(const std::shared_ptr<Context>& ctx);
  // Leave stops the meeting for good: the host adapter and the task manager
  // stop serving it (on the main thread its queued main-thread tasks run,
  // and do nothing, first), then the acknowledged setter, the participant
  // list, the rekey controller, the timed dispatcher and the pool stop, in
  // that order, and the exchanges kept for seed boxes are wiped. No thread
  // of the meeting runs afterwards. Call once.
  void Leave(const std::shared_ptr<Context>& ctx);

  // SetLeader takes the leader the host names: after Join, naming another
  // leader than the known one posts the own key pack (the first time),
  // settles the feature flags and the key manager (once), starts the rekey
  // worker and tells the participant list, on the pool. Before Join, or
  // naming the known leader again, it does nothing.
  void SetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader);
  // OnParticipantJoin does nothing: keying goes through key packs and the
  // participant list.
  void OnParticipantJoin(const std::shared_ptr<Context>& ctx,
                         const MeetingParticipant& participant);
  // OnParticipantLeft queues the participant's removal from the list, after
  // which the key-pack store forgets which pack it had, so that it is keyed
  // with its new pack when it joins again, and the seed-box exchange kept
  // for it is wiped; on the leader the key manager
  // hears of it first, once it exists (a feature-flag exchange that failed
  // throws its error here). Nothing before Join or for the own participant.
  void OnParticipantLeft(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                         const ParticipantLeftReason& reason);
  // OnParticipantProfileUpdate refreshes the own participant's record when
  // it names it (same user, hwid and uqid) and queues the change for the
  // list; nothing before Join.
  void OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                  const MeetingParticipant& participant);
  // SetMeetingOption ignores every option but the ratchet one; that one
  // becomes the ratchet flag's web value after Join and before the first
  // leader, and otherwise throws InternalError code 1 (reason 92).
  void SetMeetingOption(const std::shared_ptr<Context>& ctx, const MeetingOptionType& option,
                        bool value);
  // SetMeetingLock and SyncMeetingLockServerState take the host's lock
  // change or its server's lock state and queue it for the participant list
  // on the pool; main thread only (reason 64), nothing before Join. A lock
  // change is reported to telemetry once the list has taken it, or as an
  // unexpected error of the lock task; an error with the server's state is
  // dropped.
  void SetMeetingLock(const std::shared_ptr<Context>& ctx, bool locked);
  void SyncMeetingLockServerState(const std::shared_ptr<Context>& ctx, bool server_locked);
  // SetIdentityAttestationSettings hands the three settings to the
  // meeting's identity poster.
  void SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx, bool share_attestation,
                                      bool show_email, bool show_name);

  // GetParticipantInfo is the participant information last reported to the
  // host; before Join it throws InternalError code 2 "not joined".
  ParticipantInfo GetParticipantInfo(const std::shared_ptr<Context>& ctx);
  // GetKeyedParticipants is the keyed participants of the list's current
  // state; before Join it throws InternalError code 2 "not joined".
  std::vector<ParticipantInfoUser> GetKeyedParticipants();
  // GetLeaderSecurityCode is the security code of the leader's device
  // signing key: the own device key's when this client leads, else the one
  // in the leader's key pack. On the main thread only a pack already held
  // answers, so the call never waits; elsewhere the pack may be fetched.
  // Without a leader it throws InternalError code 3002 "leader is null";
  // otherwise what the key-pack store throws.
  std::string GetLeaderSecurityCode(const std::shared_ptr<Context>& ctx);
  // GetLatestMeetingKeyGeneration is the current meeting-key generation:
  // the latest legacy seed's, or in a ratchet meeting the one frames are
  // sealed with (0 before any). ClientException code 3005 while a legacy
  // meeting holds no seed.
  uint32_t GetLatestMeetingKeyGeneration();
  // GetMeetingKey is the 32-byte meeting key of `generation`; ClientException
  // code 3005 when the meeting holds none for it.
  std::vector<uint8_t> GetMeetingKey(const std::shared_ptr<Context>& ctx,
                                     const unsigned int& generation);
  // GetPairwiseMeetingKey is the key shared with a keyed participant: the
  // raw X25519 secret of this meeting's key pair and its pack's encryption
  // key, the same at both ends. Before Join it throws InternalError code 2
  // "not joined"; a participant the list has not keyed, or whose pack is not
  // known, throws the list's or the store's error.
  std::vector<uint8_t> GetPairwiseMeetingKey(const std::shared_ptr<Context>& ctx,
                                             const MeetingParticipant& participant);
  // CreateE2EEMeetingCrypto makes a media crypto bound to this meeting; the
  // caller owns it. It holds the meeting weakly and answers false once the
  // meeting is gone (at once for a meeting no shared pointer holds).
  aesgcm::IE2EEMeetingCrypto* CreateE2EEMeetingCrypto();
  // Encrypt and Decrypt run one media frame through the meeting's own media
  // crypto; a refused frame throws InternalError code 1 "failed to encrypt"
  // (reason 158) or "failed to decrypt" (reason 159). `out_len` is set only
  // on success. In a ratchet meeting they do nothing: its frames go through
  // the host's own media crypto. Any thread; they never call the finder.
  void Encrypt(const std::shared_ptr<Context>& ctx, unsigned char* out, unsigned long& out_len,
               const unsigned char* in, unsigned long in_len, const MeetingUserID& sender,
               const unsigned int& key_domain, unsigned long length_field_size);
  void Decrypt(const std::shared_ptr<Context>& ctx, unsigned char* out, unsigned long& out_len,
               const unsigned char* in, unsigned long in_len, const MeetingUserID& sender,
               const unsigned int& key_domain, unsigned long length_field_size);
  // GetLegacyEncryptionGeneration is the generation frames are encrypted
  // with; GetLegacyDecryptionGeneration the oldest one still held (throws
  // ClientException code 3005 while no seed is held). In a ratchet meeting
  // they are 0xFFFFFFFF and 0. `desc` is not read.
  uint32_t GetLegacyEncryptionGeneration(const std::shared_ptr<Context>& ctx,
                                         const MeetingDesc& desc);
  uint32_t GetLegacyDecryptionGeneration(const std::shared_ptr<Context>& ctx,
                                         const MeetingDesc& desc);

  // The board and value notices, their version byte already removed. They
  // return at once on the host's main thread; the handling runs on the
  // pool. Before Join posts and changes are dropped, though a change still
  // releases the acknowledged write that waits for exactly it.
  // OnBulletinBoardPost answers 0.
  int OnBulletinBoardPost(const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
                          const std::string& category, const std::vector<uint8_t>& payload);
  // OnBulletinBoardItemsReady: "pkp" starts the left-list syncer's first
  // run, "ist" goes to the participant list; other categories and calls
  // before Join are ignored.
  void OnBulletinBoardItemsReady(const std::shared_ptr<Context>& ctx, const std::string& category);
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                             const std::vector<uint8_t>& value);
  // OnMeetingValueDeleted changes nothing: the meeting keeps no copy of
  // meeting values.
  void OnMeetingValueDeleted(const std::shared_ptr<Context>& ctx, const std::string& key);

  MeetingDesc GetMeetingDesc() const { return meeting_; }
  // GetGCtx is the user's context the meeting was made for.
  GlobalContext* GetGCtx() const { return gctx_; }
  UserID GetMeUserID() const { return gctx_->GetUID(); }
  RekeyController& GetRekeyController() { return rekey_controller_; }
  // IsLeader: a leader is known and equals `participant`; isLeader: the own
  // participant leads. Both take the leader mutex.
  bool IsLeader(const MeetingParticipant& participant) const;
  bool isLeader() const;
  MeetingParticipant getMe() const;

  // getMeetingKey is the seed of `generation` as 32 bytes; the caller wipes
  // it. A ratchet step is derived from the seed of its full generation and
  // kept. Without the seed: in a legacy meeting ClientException code 3005
  // "Get: meeting seed is not available. generation=<n>", in a ratchet
  // meeting the bag's not-found error (code 2, reason 8). The media crypto
  // schedules keys with it.
  std::vector<uint8_t> getMeetingKey(const std::shared_ptr<Context>& ctx, uint32_t generation);

  // probablyPKPMeetingValue tells the meeting-value keys of key packs: the
  // first 20 lower-case hex digits of a pack hash, exactly.
  static bool probablyPKPMeetingValue(const std::string& key);

 private:
  // runFrame runs one frame through the meeting's media crypto with `op`;
  // a refused frame throws InternalError 1 `failure` with `reason`.
  using FrameOp = bool (aesgcm::IE2EEMeetingCrypto::*)(unsigned char*, size_t*,
                                                      const unsigned char*, size_t,
                                                      const unsigned char*, size_t, uint32_t,
                                                      size_t);
  void runFrame(FrameOp op, const char* failure, int reason, unsigned char* out,
                unsigned long& out_len, const unsigned char* in, unsigned long in_len,
                const MeetingUserID& sender, uint32_t key_domain,
                unsigned long length_field_size);
  friend class MeetingTestAccess;

  using PostResult = ParticipantKeyPackPoster::PostResult;

  bool joined() const;
  bool isLeaderLocked() const;
  // getLeaderOrBust copies the leader; InternalError code 3002 "leader is
  // null" when none is known. getLeaderMaybe is the same without the
  // error.
  MeetingParticipant getLeaderOrBust() const;
  std::optional<MeetingParticipant> getLeaderMaybe() const;
  // checkMeLeader: a leader is known, this client leads and `participant`
  // is not the leader. checkThemLeader: a leader is known, this client does
  // not lead and `participant` is the leader. The Locked forms are for a
  // caller that holds the leader mutex.
  bool checkMeLeader(const MeetingParticipant& participant) const;
  bool checkMeLeaderLocked(const MeetingParticipant& participant) const;
  bool checkThemLeader(const MeetingParticipant& participant) const;
  bool checkThemLeaderLocked(const MeetingParticipant& participant) const;
  // pastLeaderInfo is the leader that signed the published "hb", as its
  // fully verified key pack names it. Read, parse (ProtobufParseException
  // 6001) and key-pack errors pass through.
  lpl::LeaderInfo pastLeaderInfo(const std::shared_ptr<Context>& ctx);
  void doSetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader);
  // leaderChangeTask is the pool's half of a leader change.
  void leaderChangeTask(const std::shared_ptr<Context>& ctx, bool is_me_leader,
                        const MeetingParticipant& me);
  // lplFactory makes the meeting's participant list over its parts.
  std::unique_ptr<lpl::Runner> lplFactory(const MeetingFeatureFlags* flags, GlobalContext* gctx,
                                          ParticipantKeyPacks* key_packs,
                                          IMeetingValueSetter* setter,
                                          lpl::IHeartbeatListener* listener, IMeetingFinder* finder,
                                          const MeetingParticipant& me, const MeetingDesc& meeting);

  // exchangeFeatureFlagsOnce settles the feature flags and makes the key
  // manager: the first leader of a master meeting writes its flags as "ff",
  // every other participant adopts them; breakout and green rooms keep
  // their own. A follower that finds no "ff" yet tries again at the next
  // "ff" notice. An "ff" that does not parse is no failure: a leader keeps
  // its own flags and offers them in its place, a follower follows the
  // leader's boxes (settleScheme). A failure (a read or the first leader's
  // write) aborts the meeting for good: the key-manager-ready value is
  // rejected, the host hears OnMeetingAborted, and no later notice or
  // leader change exchanges again.
  void exchangeFeatureFlagsOnce(const std::shared_ptr<Context>& ctx, bool is_leader);
  // offerOwnFlags writes the leader's flags as "ff", unconditionally and
  // without waiting, when `stored` (the value heard under "ff", version byte
  // removed) is not exactly their bytes; a refused write is dropped. On the
  // pool, once the exchange has settled.
  void offerOwnFlags(const std::shared_ptr<Context>& ctx, const std::vector<uint8_t>& stored);
  // followFlagsBeforeFirstBox adopts `value`, an "ff" heard after the
  // exchange settled (version byte removed), on a follower that has taken
  // no box yet; junk marks "ff" unreadable, leaving the scheme to the first
  // box. A key manager made by the meeting follows a changed flag. Later
  // notices change nothing. On the pool only.
  void followFlagsBeforeFirstBox(const std::vector<uint8_t>& value);
  // onFeatureFlagsReady makes the key manager chosen by the ratchet flag,
  // once, and resolves the key-manager-ready value.
  void onFeatureFlagsReady();
  // makeKeyManager makes the key manager of the ratchet flag's scheme.
  std::shared_ptr<IMeetingKeyManager> makeKeyManager();
  // keyManager is the key manager; null before the key-manager-ready value
  // resolves.
  std::shared_ptr<IMeetingKeyManager> keyManager() const;
  // settleScheme sets the ratchet flag of a master meeting from what it
  // knows: a box of the leader's whose generation only the legacy scheme
  // makes (below 256) outweighs "ff"; a box of a higher generation, which
  // either scheme makes, means the ratchet only where "ff" was found
  // unreadable. A key manager made by the meeting follows a changed flag.
  // On the pool only.
  void settleScheme();
  // followBoxScheme lets the first box this follower takes decide the
  // scheme where settleScheme says so. On the pool only.
  void followBoxScheme(uint32_t generation);

  // The dispatch of the board posts and value changes, on the pool.
  void boardTask(const std::shared_ptr<Context>& ctx, const MeetingParticipant& author,
                 const std::string& category, const std::vector<uint8_t>& payload);
  void valueTask(const std::shared_ptr<Context>& ctx, const std::string& key,
                 const std::vector<uint8_t>& value);
  // takeHeldMembersPack keeps, verified, a pack heard as the value of `key`
  // on a follower when its hash is that of a member the list holds apart
  // (and `key` is that hash's key); the member is keyed at the next
  // heartbeat. Anything else is dropped without a report, and a pack that
  // does not verify changes nothing.
  void takeHeldMembersPack(const std::shared_ptr<Context>& ctx, const std::string& key,
                           const std::vector<uint8_t>& value);
  // onSeedFailure reports a meeting-seed post that failed and keeps it for
  // the next leader change, with the newest kMaxPendingSeedPosts - 1 others.
  void onSeedFailure(const std::shared_ptr<Context>& ctx, const std::vector<uint8_t>& payload,
                     std::exception_ptr error);
  // reportUnexpected queues the unexpected-error event of `kind`, unless
  // one of that kind went out less than a minute ago (monotonic clock):
  // outside input can make these failures as often as it likes.
  void reportUnexpected(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                        const UserID& associated_uid, const MeetingUserID& associated,
                        halcyxd::v1::UnexpectedErrrorTyp kind, std::exception_ptr error);
  // onBBParticipantKeyPackMapping: the leader's side of a newcomer's "pkp"
  // post: record its pack and, once the meeting is ready, box it the seed
  // the key manager gives.
  void onBBParticipantKeyPackMapping(const std::shared_ptr<Context>& ctx,
                                     const MeetingParticipant& author,
                                     const client::ParticipantKeyPackMapping& mapping);

  // The handlers of the key machinery and the meeting lock.
  // onBBMeetingSeed opens a meeting-seed post with the leader's key pack,
  // stores its seed and schedules its generation (at once when the box says
  // so, else after 2000 ms). A box opened after this client took the lead,
  // or after the lead moved, is dropped. Throws without a leader
  // (InternalError 3002), without its pack, for a box the leader did not
  // seal for this client, and for a seed that does not parse or is not 32
  // bytes.
  void onBBMeetingSeed(const std::shared_ptr<Context>& ctx, const std::vector<uint8_t>& payload);
  // NotifyKeyRotation schedules `generation` in the media crypto and tells
  // the participant list; never throws a std::exception.
  void NotifyKeyRotation(const std::shared_ptr<Context>& ctx, uint32_t generation,
                         std::chrono::milliseconds delay);
  // boxMKForParticipantLocked keys `participant` into the list and queues
  // its "mk" post: `seed` sealed to its pack's encryption key, bound to this
  // meeting, this leader and it. Nothing on a follower or for the leader
  // itself. Device-key, crypto and queue errors pass through.
  void boxMKForParticipantLocked(const std::shared_ptr<Context>& ctx,
                                 const MeetingParticipant& participant,
                                 const ParticipantKeyPacks::PKP& pack, const SecretKeySeed& seed,
                                 bool immediate);
  // SeedBoxRun is what the boxes of one rekey share: their seal, which draws
  // the nonces together, the associated material, whose recipient alone
  // changes from box to box, and the posts, queued together. The boxes'
  // bytes are those of single boxes.
  struct SeedBoxRun;
  // boxMKForParticipantLocked for one box of `run`: its post joins the run's
  // instead of being queued.
  void boxMKForParticipantLocked(const std::shared_ptr<Context>& ctx,
                                 const MeetingParticipant& participant,
                                 const ParticipantKeyPacks::PKP& pack, const SecretKeySeed& seed,
                                 bool immediate, SeedBoxRun& run);
  // seedBoxKey is the key of the seed boxes between this meeting's key pair
  // and `peer_key`, the encryption key of `peer`'s pack: HKDF over their
  // X25519 secret with the seed-box label and a zero salt. The secret is
  // the one kept for `peer` when there is one; exchange errors pass through.
  tarnik::encryption::symmetric::SecretKey seedBoxKey(
      const MeetingParticipant& peer, const tarnik::encryption::asymmetric::PublicKey& peer_key);
  // openSeedBox opens `payload`, a box `leader` sealed for this client,
  // with the leader's pack and reads the seed in it; it stores nothing.
  // Throws as onBBMeetingSeed does, but for the leader checks.
  meeting_seed::OpenedSeed openSeedBox(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant& leader,
                                       const std::vector<uint8_t>& payload);
  // ratchetStepToFollow: an "mkg" generation is a ratchet step above the
  // one in use, of the full generation of the newest seed held.
  bool ratchetStepToFollow(uint32_t generation);
  // sendMeetingRejection posts the signed meeting rejection, from the own
  // participant under "mr", to `participant` alone (an empty transport and
  // the own device key's signature over the material that carries only
  // true), then queues the rejection's telemetry event. The post is only
  // queued. Throws when the user has no device key (ClientException 2001 or
  // 2002), and InternalError 6001 (reason 2) "parsing message error" when
  // the notice cannot be serialised; then nothing is posted or reported.
  void sendMeetingRejection(const std::shared_ptr<Context>& ctx,
                            const MeetingParticipant& participant);
  // onBBMeetingLockRejection and onBBMeetingRejection report a rejection
  // signed by the current leader to the host: error 1 "Meeting is locked by
  // host, unable to join." or "Unable to join, rejected by host.". One not
  // from the current leader, or received by the leader, throws InternalError
  // 1 (reason 95) "rejection message not from leader"; a signature that does
  // not verify throws CryptoException 8; the leader's key-pack errors pass
  // on. Nothing is reported then.
  void onBBMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& author,
                                const client::MeetingLockRejection& rejection);
  void onBBMeetingRejection(const std::shared_ptr<Context>& ctx, const MeetingParticipant& author,
                            const client::MeetingRejectionRequest& rejection);
  // takeRejection reports `text` to the host when `author` is the current
  // leader, this client is not, and `verify` returns for the leader's device
  // key; else throws as onBBMeetingRejection says.
  void takeRejection(const std::shared_ptr<Context>& ctx, const MeetingParticipant& author,
                     const std::function<void(const tarnik::signing::PublicKey&)>& verify,
                     const char* text);

  // getLeaderInfo is the pair (current leader, previous leader) the
  // participant list follows: the previous one is pastLeaderInfo, empty
  // when that fails. Two empty records when no current leader can be told.
  // A leader named anew while the leader's pack is fetched starts it over.
  std::pair<lpl::LeaderInfo, lpl::LeaderInfo> getLeaderInfo(const std::shared_ptr<Context>& ctx);
  // toParticipantInfoUser is the record this client can make of
  // `participant`: from its key pack when known, else its user and the
  // participant alone (the own user for the own participant). Throws
  // InternalError code 1 (reason 95) "can't find uid" when neither is known.
  ParticipantInfoUser toParticipantInfoUser(const std::shared_ptr<Context>& ctx,
                                            const MeetingParticipant& participant);

  // Settled once the meeting's key manager exists (or the feature-flag
  // exchange failed); the key machinery waits on it.
  std::shared_ptr<AsyncValueWriter<Empty>> key_manager_ready_writer_;
  MeetingFeatureFlags feature_flags_;
  std::shared_ptr<AsyncValueReader<Empty>> key_manager_ready_reader_;
  IMeetingFinder* finder_;
  // The host's notices (board posts, value changes and deletions) queued on
  // the pool and not yet begun. Anyone in the meeting may post and write as
  // fast as it likes while the pool waits on the host, so the queue is
  // bounded: up to kMaxQueuedNotices each notice is queued in delivery
  // order; past it a value change takes the place of the change of the same
  // key still queued (the store keeps only the latest value either way), a
  // change of "hb", "mkg" or "ff" with none queued is queued still (at most
  // three more), and any other notice is dropped. What a dropped notice
  // told is read from the store where it matters: the list reads "hb" and
  // the links, the key packs read the packs.
  static constexpr size_t kMaxQueuedNotices = 1024;
  struct QueuedValue {
    std::vector<uint8_t> value;
  };
  // queueNotice counts a notice that is about to be queued; false, counting
  // nothing, when the queue is full (logged once until it has room again).
  bool queueNotice(const std::shared_ptr<Context>& ctx);
  void logNoticesDropped(const std::shared_ptr<Context>& ctx);
  // noticeBegun uncounts a queued notice as its task begins.
  void noticeBegun();
  std::mutex notices_mutex_;
  size_t queued_notices_ = 0;  // guarded by notices_mutex_
  // The latest queued change of each key, which a change past the bound
  // replaces. Guarded by notices_mutex_.
  std::unordered_map<std::string, std::shared_ptr<QueuedValue>> queued_values_;
  // Whether a drop was logged since the queue was last half empty.
  bool notices_dropped_ = false;  // guarded by notices_mutex_
  WorkerThread pool_;
  TimedDispatch timed_dispatch_;
  // Meeting-seed posts that could not be opened yet, replayed in arrival
  // order at the next leader change; the newest kMaxPendingSeedPosts, since
  // anyone may post "mk" to this client. Touched only on the pool.
  static constexpr size_t kMaxPendingSeedPosts = 16;
  std::deque<std::vector<uint8_t>> pending_seed_posts_;
  // One unexpected-error report per kind and minute.
  ReportLimiter report_limiter_;
  mutable std::mutex join_mutex_;
  bool joined_ = false;  // guarded by join_mutex_
  std::unique_ptr<LeftListSyncer> left_list_syncer_;
  RekeyController rekey_controller_;
  std::unique_ptr<lpl::Runner> runner_;
  std::shared_ptr<AsyncValueReader<PostResult>> own_key_pack_post_;  // guarded by leader_mutex_
  mutable std::mutex leader_mutex_;
  std::unique_ptr<MeetingParticipant> leader_;  // guarded by leader_mutex_; null: none named
  MeetingParticipant me_;                       // guarded by leader_mutex_
  const MeetingDesc meeting_;
  const Curve25519KeyPair meeting_key_pair_;
  std::unique_ptr<IMeetingValueSetter> value_setter_;
  ParticipantKeyPackPoster key_pack_poster_;
  IdentityPoster identity_poster_;
  std::unique_ptr<ParticipantKeyPacks> key_packs_;
  // The meeting's own media crypto, used by Encrypt and Decrypt.
  std::unique_ptr<aesgcm::E2EEMeetingCrypto> media_crypto_;
  SecretKeySeeds legacy_seeds_;
  SecretKeySeedBag seed_bag_;
  std::once_flag key_manager_once_;
  // Set before the key-manager-ready value resolves; replaced only when the
  // leader's boxes change the scheme of a follower (settleScheme).
  mutable std::mutex key_manager_mutex_;
  std::shared_ptr<IMeetingKeyManager> key_manager_;  // guarded by key_manager_mutex_
  bool own_key_manager_ = false;                     // guarded by key_manager_mutex_
  std::atomic<bool> ff_exchange_started_{false};
  // The last "ff" this client read or heard (version byte removed), which a
  // new leader answers if it is not its own flags. On the pool only.
  std::optional<std::vector<uint8_t>> heard_flags_;
  // What the scheme of a master meeting rests on ("ff" is anyone's to write
  // and unsigned): whether "ff" was read and parsed, or read and found
  // unreadable, and the generation of the first box this client took from
  // a leader (0: none yet).
  enum class FlagsRead { kNotYet, kReadable, kUnreadable };
  std::atomic<FlagsRead> flags_read_{FlagsRead::kNotYet};
  std::atomic<uint32_t> first_box_generation_{0};
  // The meeting's own context, cancelled first thing in Leave: waits of the
  // meeting's tasks end with it.
  const std::shared_ptr<Context> leave_ctx_;
  // The seed boxes' exchanges, kept per peer until it leaves or the meeting does.
  SeedBoxExchanges seed_box_exchanges_;
  // The keyed participants the last rekey read, kept for their storage: a
  // rekey reads them all again.
  std::mutex rekey_keyed_mutex_;
  std::vector<MeetingParticipant> rekey_keyed_;  // guarded by rekey_keyed_mutex_
  // Set once the host has heard that this client was kicked.
  std::atomic<bool> kicked_reported_{false};
};

}  // namespace halcyx
