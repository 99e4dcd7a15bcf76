// One end-to-end-encrypted meeting of one user: the object the engine makes
// at JoinMeeting, routes the host's calls of that meeting to, and leaves at
// LeaveMeeting or shutdown.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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
#include "keys/key_pair.h"
#include "meeting/meeting_crypto.h"

namespace halcyx {

// Meeting owns the parts of one meeting and their threads. The host's calls
// arrive on its main thread; the meeting's own work runs on its one-thread
// pool "meeting_worker", one task at a time in push order.
//
// Threads are started by Join and stopped by Leave, never by the destructor:
// the engine calls Leave before it lets the last reference go.
//
// Locks: the leader mutex guards the leader and the own participant, the
// join mutex the joined flag. Only SetMeetingOption holds both, the leader
// mutex first. Neither is held across a call that may block.
//
// The participant list, the key machinery and the board dispatch join this
// object as they are built; until then the operations that need them answer
// as the meeting does before any key or participant is known.
class Meeting : public Contextified, public LabelingLogger {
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

  // Join starts the meeting's pool as "meeting_worker" and marks it joined;
  // a second Join does nothing. Throws when the pool cannot start.
  void Join(const std::shared_ptr<Context>& ctx);
  // Leave tells the host adapter and the task manager that the meeting is
  // shut down, runs the main-thread queue when called on the main thread (so
  // the meeting's queued tasks run, and do nothing, first), then stops the
  // timed dispatcher and the pool. The meeting is not reused.
  void Leave(const std::shared_ptr<Context>& ctx);

  // SetLeader records the named leader after Join; before Join, or naming
  // the known leader again, it does nothing.
  void SetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader);
  // OnParticipantJoin does nothing: keying goes through key packs and the
  // participant list.
  void OnParticipantJoin(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant);
  // OnParticipantLeft ignores the own participant and every call before Join.
  void OnParticipantLeft(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                         const ParticipantLeftReason& reason);
  // OnParticipantProfileUpdate refreshes the own participant's record when
  // it names it (same user, hwid and uqid); nothing before Join.
  void OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                  const MeetingParticipant& participant);
  // SetMeetingOption ignores every option but the ratchet one; that one is
  // accepted after Join and before the first leader, else it throws
  // InternalError code 1, reason 92.
  void SetMeetingOption(const std::shared_ptr<Context>& ctx, const MeetingOptionType& option,
                        bool value);
  // SetMeetingLock and SyncMeetingLockServerState take the host's lock
  // change or its server's lock state; main thread only (reason 64), nothing
  // before Join.
  void SetMeetingLock(const std::shared_ptr<Context>& ctx, bool locked);
  void SyncMeetingLockServerState(const std::shared_ptr<Context>& ctx, bool server_locked);

  // GetParticipantInfo is the participant information last reported to the
  // host; before Join it throws InternalError code 2 "not joined".
  ParticipantInfo GetParticipantInfo(const std::shared_ptr<Context>& ctx);
  // GetLeaderSecurityCode is the security code of the leader's device
  // signing key: the own device key's when this client leads. Without a
  // leader it throws InternalError code 3002 "leader is null"; for another
  // leader whose key pack is not known, ClientException code 3005.
  std::string GetLeaderSecurityCode(const std::shared_ptr<Context>& ctx);
  // GetLatestMeetingKeyGeneration is the current meeting-key generation;
  // ClientException code 3005 while the meeting holds no seed.
  uint32_t GetLatestMeetingKeyGeneration();
  // GetMeetingKey is the 32-byte meeting key of `generation`; ClientException
  // code 3005 when the meeting holds none for it.
  std::vector<uint8_t> GetMeetingKey(const std::shared_ptr<Context>& ctx,
                                     const unsigned int& generation);
  // GetPairwiseMeetingKey is the key shared with a keyed participant; before
  // Join it throws InternalError code 2 "not joined", and ClientException
  // code 3005 when the participant's key pack is not known.
  std::vector<uint8_t> GetPairwiseMeetingKey(const std::shared_ptr<Context>& ctx,
                                             const MeetingParticipant& participant);
  // CreateE2EEMeetingCrypto makes a media crypto bound to this meeting; the
  // caller owns it and must destroy it before the meeting goes.
  aesgcm::IE2EEMeetingCrypto* CreateE2EEMeetingCrypto();
  // Encrypt and Decrypt run one media frame through the meeting's own media
  // crypto; a refused frame throws InternalError code 1 "failed to encrypt"
  // (reason 158) or "failed to decrypt" (reason 159). `out_len` is set only
  // on success. Any thread; they never call the finder.
  void Encrypt(const std::shared_ptr<Context>& ctx, unsigned char* out, unsigned long& out_len,
               const unsigned char* in, unsigned long in_len, const MeetingUserID& sender,
               const unsigned int& key_domain, unsigned long length_field_size);
  void Decrypt(const std::shared_ptr<Context>& ctx, unsigned char* out, unsigned long& out_len,
               const unsigned char* in, unsigned long in_len, const MeetingUserID& sender,
               const unsigned int& key_domain, unsigned long length_field_size);
  // GetLegacyEncryptionGeneration is the generation frames are encrypted
  // with; GetLegacyDecryptionGeneration the oldest one still held (throws
  // ClientException code 3005 while no seed is held). `desc` is not read.
  uint32_t GetLegacyEncryptionGeneration(const std::shared_ptr<Context>& ctx,
                                         const MeetingDesc& desc);
  uint32_t GetLegacyDecryptionGeneration(const std::shared_ptr<Context>& ctx,
                                         const MeetingDesc& desc);

  // The board and value notices, their version byte already removed. They
  // return at once; before Join a post or a change is dropped.
  // OnBulletinBoardPost answers 0 once the meeting has taken the post.
  int OnBulletinBoardPost(const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
                          const std::string& category, const std::vector<uint8_t>& payload);
  void OnBulletinBoardItemsReady(const std::shared_ptr<Context>& ctx, const std::string& category);
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                             const std::vector<uint8_t>& value);
  // OnMeetingValueDeleted changes nothing: the meeting keeps no copy of
  // meeting values.
  void OnMeetingValueDeleted(const std::shared_ptr<Context>& ctx, const std::string& key);

  // SetIdentityAttestationSettings hands the three settings, in this order,
  // to the meeting's identity poster, which applies them on its own thread.
  void SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx, bool share,
                                      bool show_email, bool show_name);

  MeetingDesc GetMeetingDesc() const { return meeting_; }
  // GetGCtx is the user's context the meeting was made for.
  GlobalContext* GetGCtx() const { return gctx_; }
  UserID GetMeUserID() const { return gctx_->GetUID(); }
  // IsLeader: a leader is known and equals `participant`; isLeader: the own
  // participant leads. Both take the leader mutex.
  bool IsLeader(const MeetingParticipant& participant) const;
  bool isLeader() const;
  MeetingParticipant getMe() const;

  // getMeetingKey is the seed of `generation` as 32 bytes; ClientException
  // code 3005 "Get: meeting seed is not available. generation=<n>" while the
  // meeting holds no seed of it. The media crypto schedules keys with it.
  std::vector<uint8_t> getMeetingKey(const std::shared_ptr<Context>& ctx, uint32_t generation);

 private:
  bool joined() const;
  bool isLeaderLocked() const;
  // getLeaderOrBust copies the leader; InternalError code 3002 "leader is
  // null" when none is known.
  MeetingParticipant getLeaderOrBust() const;
  void doSetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader);

  // Settled once the meeting's key manager exists; the key machinery waits
  // on it.
  std::shared_ptr<AsyncValueWriter<Empty>> key_manager_ready_writer_;
  std::shared_ptr<AsyncValueReader<Empty>> key_manager_ready_reader_;
  IMeetingFinder* finder_;
  WorkerThread pool_;
  TimedDispatch timed_dispatch_;
  // Meeting-seed posts that could not be opened yet, replayed in arrival
  // order at the next leader change. Touched only on the pool.
  std::deque<std::vector<uint8_t>> pending_seed_posts_;
  mutable std::mutex join_mutex_;
  bool joined_ = false;  // guarded by join_mutex_
  mutable std::mutex leader_mutex_;
  std::unique_ptr<MeetingParticipant> leader_;  // guarded by leader_mutex_; null: none named
  MeetingParticipant me_;                       // guarded by leader_mutex_
  const MeetingDesc meeting_;
  const Curve25519KeyPair meeting_key_pair_;
  // The meeting's own media crypto, used by Encrypt and Decrypt.
  std::unique_ptr<aesgcm::E2EEMeetingCrypto> media_crypto_;
};

}  // namespace halcyx
