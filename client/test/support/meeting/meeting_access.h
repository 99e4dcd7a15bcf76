// Test access to a meeting's insides.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "meeting/meeting.h"
#include "support/core/recording_telemetry.h"

namespace halcyx {

// MeetingTestAccess reaches a meeting's members for tests. The members that
// belong to the meeting's pool (the pending seed posts) are read on the pool
// through OnPool.
class MeetingTestAccess {
 public:
  static lpl::Runner* Runner(Meeting& meeting) { return meeting.runner_.get(); }
  static MeetingFeatureFlags& Flags(Meeting& meeting) { return meeting.feature_flags_; }
  static IMeetingValueSetter& Setter(Meeting& meeting) { return *meeting.value_setter_; }
  static ParticipantKeyPacks& KeyPacks(Meeting& meeting) { return *meeting.key_packs_; }
  static WorkerThread& Pool(Meeting& meeting) { return meeting.pool_; }
  // Leaving is whether the meeting's Leave has begun.
  static bool Leaving(Meeting& meeting) { return meeting.leave_ctx_->IsCanceled(); }
  // KeyManagerReady is settled once the key manager exists or the
  // feature-flag exchange failed; KeyManager may be read once it is
  // resolved.
  static AsyncValueReader<Empty>& KeyManagerReady(Meeting& meeting) {
    return *meeting.key_manager_ready_reader_;
  }
  static IMeetingKeyManager* KeyManager(Meeting& meeting) { return meeting.keyManager().get(); }
  // OwnKeyPackPost is the value of the own key pack's post; null before the
  // first leader.
  static std::shared_ptr<void> OwnKeyPackPost(Meeting& meeting);
  // OwnPost is OwnKeyPackPost with its type.
  static std::shared_ptr<AsyncValueReader<ParticipantKeyPackPoster::PostResult>> OwnPost(
      Meeting& meeting);
  // KeyPackPoster is the meeting's poster.
  static ParticipantKeyPackPoster& KeyPackPoster(Meeting& meeting) {
    return meeting.key_pack_poster_;
  }
  // PendingSeedPosts is a copy of the kept meeting-seed posts; on the
  // meeting's pool only.
  static std::deque<std::vector<uint8_t>> PendingSeedPosts(Meeting& meeting) {
    return meeting.pending_seed_posts_;
  }
  // Reports is the meeting's bound on its unexpected-error reports.
  static ReportLimiter& Reports(Meeting& meeting) { return meeting.report_limiter_; }
  static size_t MaxPendingSeedPosts() { return Meeting::kMaxPendingSeedPosts; }
  // QueuedNotices is how many of the host's notices wait on the pool;
  // MaxQueuedNotices the bound past which they are dropped or merged.
  static size_t QueuedNotices(Meeting& meeting) {
    std::lock_guard<std::mutex> lock(meeting.notices_mutex_);
    return meeting.queued_notices_;
  }
  static size_t MaxQueuedNotices() { return Meeting::kMaxQueuedNotices; }
  // SendMeetingRejection and ToParticipantInfoUser call the meeting's own
  // operations of those names.
  static void SendMeetingRejection(Meeting& meeting, const std::shared_ptr<Context>& ctx,
                                   const MeetingParticipant& participant) {
    meeting.sendMeetingRejection(ctx, participant);
  }
  static ParticipantInfoUser ToParticipantInfoUser(Meeting& meeting,
                                                   const std::shared_ptr<Context>& ctx,
                                                   const MeetingParticipant& participant) {
    return meeting.toParticipantInfoUser(ctx, participant);
  }
  // OnPool runs `fn` on the meeting's pool after what is queued there and
  // waits for it; false when the pool refused it. Not on the pool itself.
  static bool OnPool(Meeting& meeting, const std::function<void()>& fn);

  // The leader queries, as the meeting asks them.
  static std::optional<MeetingParticipant> LeaderMaybe(Meeting& meeting) {
    return meeting.getLeaderMaybe();
  }
  static bool CheckMeLeader(Meeting& meeting, const MeetingParticipant& p) {
    return meeting.checkMeLeader(p);
  }
  static bool CheckThemLeader(Meeting& meeting, const MeetingParticipant& p) {
    return meeting.checkThemLeader(p);
  }
  static std::pair<lpl::LeaderInfo, lpl::LeaderInfo> LeaderInfo(
      Meeting& meeting, const std::shared_ptr<Context>& ctx) {
    return meeting.getLeaderInfo(ctx);
  }

  // The key machinery, for the rekey and seed-box tests.
  // InstallKeyManager makes `manager` the meeting's key manager and settles
  // the key-manager-ready value; call it before the first leader, since the
  // meeting makes its own only while none is installed.
  static void InstallKeyManager(Meeting& meeting, std::unique_ptr<IMeetingKeyManager> manager);
  static SecretKeySeedBag& SeedBag(Meeting& meeting) { return meeting.seed_bag_; }
  static SecretKeySeeds& LegacySeeds(Meeting& meeting) { return meeting.legacy_seeds_; }
  static const Curve25519KeyPair& KeyPair(Meeting& meeting) { return meeting.meeting_key_pair_; }
  static aesgcm::E2EEMeetingCrypto& MediaCrypto(Meeting& meeting) { return *meeting.media_crypto_; }
  static void OnBBMeetingSeed(Meeting& meeting, const std::shared_ptr<Context>& ctx,
                              const std::vector<uint8_t>& payload) {
    meeting.onBBMeetingSeed(ctx, payload);
  }
  static void NotifyKeyRotation(Meeting& meeting, const std::shared_ptr<Context>& ctx,
                                uint32_t generation, std::chrono::milliseconds delay) {
    meeting.NotifyKeyRotation(ctx, generation, delay);
  }
  static void BoxMK(Meeting& meeting, const std::shared_ptr<Context>& ctx,
                    const MeetingParticipant& participant, const ParticipantKeyPacks::PKP& pack,
                    const SecretKeySeed& seed, bool immediate) {
    meeting.boxMKForParticipantLocked(ctx, participant, pack, seed, immediate);
  }

  // The exchanges kept for the seed boxes, and the opening of one box.
  static SeedBoxExchanges& Exchanges(Meeting& meeting) { return meeting.seed_box_exchanges_; }
  static meeting_seed::OpenedSeed OpenSeedBox(Meeting& meeting, const std::shared_ptr<Context>& ctx,
                                              const MeetingParticipant& leader,
                                              const std::vector<uint8_t>& payload) {
    return meeting.openSeedBox(ctx, leader, payload);
  }

  // The timed dispatcher, on whose clock the left-list syncer's runs come.
  static TimedDispatch& Dispatch(Meeting& meeting) { return meeting.timed_dispatch_; }
};

// RekeyControllerTestAccess tells whether a controller holds a rekey that
// is due, without starting or waking its worker.
class RekeyControllerTestAccess {
 public:
  static bool RekeyDue(RekeyController& controller) {
    std::lock_guard<std::mutex> lock(controller.mutex_);
    return controller.deadline_ns_ && *controller.deadline_ns_ <= controller.now();
  }
};

}  // namespace halcyx
