#include "meeting/meeting.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/board_tasks.h"
#include "core/host_error_reporter.h"
#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "foundation/scope_exit.h"
#include "lpl/meeting_label.h"
#include "meeting/key_generations.h"
#include "protocol/client/client-types-p2.pb.h"
#include "protocol/lpl/heartbeat.h"
#include "protocol/meeting_lock/lock_rejection.h"
#include "protocol/meeting_seed/key_pack.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "protocol/meeting_seed/seed_meta.h"
#include "protocol/rejection/meeting_rejection.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/sealing.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

namespace {

// How long a leader change waits for the own key pack to be posted: a
// key-server binding with its retries and an acknowledged write.
constexpr int64_t kOwnKeyPackPostWaitNs = 120'000'000'000;
constexpr size_t kPackKeyLength = 20;
// How long a rekey waits for each part the meeting must have ready first.
constexpr int64_t kRekeyReadyWaitNs = 30'000'000'000;
// How long after its arrival a full generation that is not the meeting's
// first comes into use, so that every participant holds it by then.
constexpr std::chrono::milliseconds kSwitchDelay = SecretKeySeeds::kSwitchDelay;

// parse is protoParseFromString of the bytes, read where they lie: a rekey
// parses every participant's post.
template <typename Message>
Message parse(const std::vector<uint8_t>& bytes) {
  Message message;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw ProtobufParseException(message.GetTypeName());
  }
  return message;
}

// settledOrPending is false while `value` is pending, true once it is
// resolved; a rejected value rethrows its error.
template <typename T>
bool settledOrPending(const std::shared_ptr<Context>& ctx, AsyncValueReader<T>& value) {
  if (!value.IsResolved()) return false;
  value.waitForResolveAndGetWithTimeout(ctx);
  return true;
}

// The store's reason for a "pkp" post that names another pack than the
// sender's first.
constexpr int32_t kOtherPackReason = 47;

// incomingMapping is the pack a "pkp" post of `sender` names, as
// ParticipantKeyPacks::IncomingPKPMapping gives it. A participant that left
// and joins again brings a fresh pack while the store may still tie it to
// the old one, looked up again after its departure: when the list does not
// key the sender, that old tie is dropped and the fresh pack taken. A keyed
// participant that names another pack is still refused.
// SeenSet marks which participants of a list a rekey reached, by map key:
// looked up by the key's hash, then compared in full. The list must outlive
// the set and stay unchanged.
class SeenSet {
 public:
  explicit SeenSet(const std::vector<MeetingParticipant>& list)
      : list_(list), seen_(list.size(), false) {
    by_hash_.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) by_hash_.emplace_back(list[i].MapKeyHash(), i);
    std::sort(by_hash_.begin(), by_hash_.end());
  }

  // Mark marks the list's participant with the map key of `participant`, if
  // there is one.
  void Mark(const MeetingParticipant& participant) {
    const uint64_t hash = participant.MapKeyHash();
    auto at = std::lower_bound(by_hash_.begin(), by_hash_.end(), std::make_pair(hash, size_t{0}));
    for (; at != by_hash_.end() && at->first == hash; ++at) {
      const MeetingParticipant& candidate = list_[at->second];
      if (candidate.uqid == participant.uqid && candidate.u == participant.u) {
        seen_[at->second] = true;
      }
    }
  }
  // Seen is whether the list's i-th participant was marked.
  bool Seen(size_t i) const { return seen_[i]; }

 private:
  const std::vector<MeetingParticipant>& list_;
  std::vector<std::pair<uint64_t, size_t>> by_hash_;  // (map-key hash, index), sorted
  std::vector<bool> seen_;
};

ParticipantKeyPacks::PKP incomingMapping(const std::shared_ptr<Context>& ctx,
                                         const lpl::Runner& runner, ParticipantKeyPacks& packs,
                                         SeedBoxExchanges& exchanges,
                                         const MeetingParticipant& sender,
                                         const client::ParticipantKeyPackMapping& mapping) {
  try {
    return packs.IncomingPKPMapping(ctx, sender, mapping);
  } catch (const InternalError& e) {
    if (e.reason() != kOtherPackReason) throw;
    const MeetingParticipant::MapKey key = sender.ToMapKey();
    for (const ParticipantInfoUser& keyed : runner.GetKeyedParticipants()) {
      if (keyed.ToMapKey() == key) throw;
    }
  }
  packs.ForgetParticipant(sender);
  exchanges.Forget(sender);
  return packs.IncomingPKPMapping(ctx, sender, mapping);
}

}  // namespace

struct Meeting::SeedBoxRun {
  SeedBoxRun(const MeetingDesc& meeting, const MeetingParticipant& leader, size_t boxes)
      : seal(constants::kLabel1ClientOnlySigEncryptionKeyMeetingSeed, boxes),
        material(MakeMeetingSeedMetaMaterial(meeting, leader, leader)) {
    posts.reserve(boxes);
  }

  // queue hands the boxes made so far to the task manager as one task and
  // forgets them; nothing when there are none. Queue errors pass through.
  void queue(Manager& manager, const std::shared_ptr<Context>& ctx, const MeetingDesc& meeting) {
    if (posts.empty()) return;
    std::vector<PostToUsersTask::Post> taken;
    taken.swap(posts);
    manager.PushTask(ctx, std::make_unique<PostToUsersTask>(meeting, std::move(taken)));
  }

  tarnik::encryption::symmetric::SealRun seal;
  client::MeetingSeedMetaMaterial material;
  // The "mk" posts made and not yet queued.
  std::vector<PostToUsersTask::Post> posts;
};

Meeting::Meeting(GlobalContext* gctx, IMeetingFinder* finder, const MeetingParticipant& me,
                 const MeetingDesc& desc)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "Meeting", MeetingLoggerLabel(desc, me)),
      finder_(finder),
      pool_(gctx->GetLogOrNull(), hostErrorReporter(gctx->GetManager()),
            Context::SourceApplication::kDefault, 1),
      timed_dispatch_(pool_, gctx->GetClock(), gctx->GetLogOrNull()),
      report_limiter_(gctx->GetClock()),
      rekey_controller_(gctx, this),
      me_(me),
      meeting_(desc),
      meeting_key_pair_(Curve25519KeyPair::KeyGen()),
      value_setter_(
          std::make_unique<AckingMeetingValueSetter>(gctx->GetVa(), gctx->GetLogOrNull())),
      key_pack_poster_(gctx, value_setter_.get(), meeting_, me_, meeting_key_pair_.PublicKey()),
      identity_poster_(gctx, pool_, meeting_, me_),
      key_packs_(std::make_unique<ParticipantKeyPacks>(gctx, meeting_)),
      media_crypto_(std::make_unique<aesgcm::E2EEMeetingCrypto>(
          this, encryptKeySchedulerFactory(gctx->GetClock()))),
      legacy_seeds_(gctx, meeting_),
      seed_bag_(gctx->GetLogOrNull()),
      leave_ctx_(Context::NewWorkerThreadContext(Context::SourceApplication::kDefault)) {
  // The key-manager-ready value is waited on by the meeting's own threads
  // and, once settled, by the host's main thread.
  auto ready = std::make_shared<AsyncValue<Empty>>(gctx->GetClock());
  key_manager_ready_reader_ = ready;
  key_manager_ready_writer_ = ready;
}

Meeting::~Meeting() = default;

// --- lifecycle -----------------------------------------------------------------

std::unique_ptr<lpl::Runner> Meeting::lplFactory(
    const MeetingFeatureFlags* flags, GlobalContext* gctx, ParticipantKeyPacks* key_packs,
    IMeetingValueSetter* setter, lpl::IHeartbeatListener* listener, IMeetingFinder* finder,
    const MeetingParticipant& me, const MeetingDesc& meeting) {
  return std::make_unique<lpl::Runner>(flags, gctx, key_packs, setter, listener, finder,
                                       &identity_poster_, me, meeting);
}

void Meeting::Join(const std::shared_ptr<Context>& ctx) {
  if (joined()) return;
  Log(ctx, nullptr, "Join", __LINE__, "joining meeting: " + meeting_.printf(), LogLevel(0));
  pool_.Start("meeting_worker");
  const MeetingParticipant me = getMe();
  runner_ = lplFactory(&feature_flags_, gctx_, key_packs_.get(), value_setter_.get(), this, finder_,
                       me, meeting_);
  // The list lies below the meeting and cannot read its flags itself.
  runner_->SetRatchetFlag([this] { return static_cast<bool>(feature_flags_.ratchet); });
  left_list_syncer_ = std::make_unique<LeftListSyncer>(gctx_, meeting_, timed_dispatch_, *runner_,
                                                       rekey_controller_);
  std::lock_guard<std::mutex> lock(join_mutex_);
  joined_ = true;
}

void Meeting::Leave(const std::shared_ptr<Context>& ctx) {
  Log(ctx, nullptr, "Leave", __LINE__, "meeting: " + meeting_.printf(), LogLevel(0));
  leave_ctx_->Cancel();
  gctx_->GetVa()->ShutdownMeeting(ctx, meeting_);
  Manager* manager = gctx_->GetManager();
  manager->ShutdownMeeting(meeting_);
  if (ctx->IsMainThread()) manager->ExecuteQueue(ctx);
  value_setter_->Shutdown();
  if (runner_) runner_->Shutdown(ctx);
  rekey_controller_.Shutdown(ctx);
  timed_dispatch_.Shutdown();
  // A meeting that never joined has no pool thread to stop.
  if (joined()) pool_.Stop();
  seed_box_exchanges_.ForgetAll();
}

bool Meeting::joined() const {
  std::lock_guard<std::mutex> lock(join_mutex_);
  return joined_;
}

// --- leader --------------------------------------------------------------------

void Meeting::SetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader) {
  if (!joined()) return;
  doSetLeader(ctx, leader);
}

void Meeting::doSetLeader(const std::shared_ptr<Context>& ctx, const MeetingParticipant& leader) {
  MeetingParticipant me;
  bool is_me_leader = false;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    me = me_;
    if (leader_ && *leader_ == leader) return;
    leader_ = std::make_unique<MeetingParticipant>(leader);
    is_me_leader = me == leader;
    pool_.PushTask(ctx, [this, is_me_leader](const std::shared_ptr<Context>& task_ctx) {
      exchangeFeatureFlagsOnce(task_ctx, is_me_leader);
    });
    // The post runs on the pool after the exchange, and once per meeting.
    if (!own_key_pack_post_) {
      own_key_pack_post_ = key_pack_poster_.Post(ctx, pool_, key_packs_.get(), is_me_leader);
    }
  }
  rekey_controller_.Setup(ctx);
  pool_.PushTask(ctx, [this, is_me_leader, me](const std::shared_ptr<Context>& task_ctx) {
    leaderChangeTask(task_ctx, is_me_leader, me);
  });
}

void Meeting::leaderChangeTask(const std::shared_ptr<Context>& ctx, bool is_me_leader,
                               const MeetingParticipant& me) {
  std::shared_ptr<AsyncValueReader<PostResult>> post;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    post = own_key_pack_post_;
  }
  PostResult posted;
  try {
    posted = post->waitForResolveAndGetWithTimeout(leave_ctx_, kOwnKeyPackPostWaitNs);
  } catch (const std::exception&) {
    // The meeting is leaving, or the post failed for good: the poster has
    // reported it and aborted the meeting, so the host hears it once.
    return;
  }
  runner_->InitializeMe(ctx, toParticipantInfoUser(ctx, me));
  runner_->OnLeaderChange(ctx, getLeaderInfo(ctx));
  if (!identity_poster_.IsInitialized() && !posted.identity_sharing_key.value().empty()) {
    identity_poster_.Initialize(ctx, posted.identity_sharing_key, posted.cached_types);
  }
  if (!is_me_leader) {
    while (!pending_seed_posts_.empty()) {
      const std::vector<uint8_t> payload = std::move(pending_seed_posts_.front());
      pending_seed_posts_.pop_front();
      try {
        onBBMeetingSeed(ctx, payload);
      } catch (const std::exception&) {
        // A box that still cannot be opened waits for the next full rekey.
      }
    }
    return;
  }
  rekey_controller_.ForceRekey(ctx);
  // An "ff" written while the lead was changing hands had no leader to
  // answer it: the new one answers the last it heard.
  if (meeting_.type == MeetingTypeMaster && flags_read_ != FlagsRead::kNotYet && heard_flags_) {
    offerOwnFlags(ctx, *heard_flags_);
  }
  MeetingParticipant leader;
  MeetingParticipant own;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (leader_) leader = *leader_;
    own = me_;
  }
  gctx_->GetTelemetry()->QueueLeaderChange(ctx, leader.u, own.u, meeting_.mid);
}

// --- feature flags and the key manager -----------------------------------------

void Meeting::exchangeFeatureFlagsOnce(const std::shared_ptr<Context>& ctx, bool is_leader) {
  if (ff_exchange_started_.exchange(true)) return;
  if (meeting_.type != MeetingTypeMaster) {
    onFeatureFlagsReady();
    return;
  }
  try {
    const std::vector<uint8_t> stored =
        gctx_->GetVa()->GetMeetingValue(ctx, meeting_, constants::kMeetingValueKeyFeatureFlags);
    if (is_leader && stored.empty()) {
      const std::string exported = feature_flags_.ExportToProto();
      value_setter_->SetMeetingValue(ctx, meeting_, constants::kMeetingValueKeyFeatureFlags,
                                     std::vector<uint8_t>(exported.begin(), exported.end()));
      flags_read_ = FlagsRead::kReadable;
    } else if (stored.empty()) {
      // The first leader has not written yet: its "ff" notice brings the
      // flags.
      ff_exchange_started_ = false;
      return;
    } else {
      heard_flags_ = stored;
      try {
        feature_flags_.ImportFromProto(bytesToProtoBytes(stored));
        flags_read_ = FlagsRead::kReadable;
      } catch (const ProtobufParseException&) {
        // Anyone may write "ff": bytes that do not parse are nobody's flags
        // and no reason to give up the meeting. A follower goes by the
        // leader's boxes; a leader keeps its own flags and offers them to
        // later joiners in place of the junk, without waiting, since its
        // boxes carry its scheme anyway.
        flags_read_ = FlagsRead::kUnreadable;
        if (is_leader) {
          const std::string exported = feature_flags_.ExportToProto();
          // Answered here already.
          heard_flags_ = std::vector<uint8_t>(exported.begin(), exported.end());
          try {
            value_setter_->SetMeetingValueAsync(
                ctx, meeting_, constants::kMeetingValueKeyFeatureFlags,
                std::vector<uint8_t>(exported.begin(), exported.end()), stored);
          } catch (const std::exception&) {
            // The meeting is shutting down in the adapter.
          }
        }
      }
    }
    settleScheme();
    onFeatureFlagsReady();
  } catch (const std::exception& e) {
    // The meeting cannot agree on its key scheme: it is aborted for good.
    // The started flag stays set, so no later notice or leader change
    // exchanges again and the ready value is settled only here.
    try {
      key_manager_ready_writer_->Reject(std::current_exception());
    } catch (const std::exception&) {
      // Already settled: the first outcome stays.
    }
    // A meeting being left fails its exchange on purpose; the host that
    // left it is told nothing.
    if (leave_ctx_->IsCanceled()) return;
    try {
      gctx_->GetVa()->OnMeetingAborted(ctx, meeting_, e.what());
    } catch (const std::exception&) {
      // Refused by an adapter that shut down meanwhile: nobody to tell.
    }
  }
}

void Meeting::offerOwnFlags(const std::shared_ptr<Context>& ctx,
                            const std::vector<uint8_t>& stored) {
  const std::string exported = feature_flags_.ExportToProto();
  if (stored.size() == exported.size() &&
      std::equal(stored.begin(), stored.end(), exported.begin(),
                 [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
    return;
  }
  // Anyone may write "ff", and a joiner takes its scheme from it: what the
  // leader's flags do not say is written over at once, whatever it holds,
  // so that the next joiner reads the meeting's scheme. Not awaited: the
  // echo of a write another one overtook would never come.
  try {
    value_setter_->SetMeetingValueAsync(ctx, meeting_, constants::kMeetingValueKeyFeatureFlags,
                                        std::vector<uint8_t>(exported.begin(), exported.end()));
  } catch (const std::exception&) {
    // The meeting is shutting down in the adapter.
  }
}

void Meeting::followFlagsBeforeFirstBox(const std::vector<uint8_t>& value) {
  // From its first box on, a follower keeps its scheme: its seeds are held
  // in that scheme's store. Before it, the latest "ff" heard is the best
  // word there is, and the leader writes its own flags over any other, so
  // the latest heard is the leader's once a foreign write is answered.
  if (first_box_generation_ != 0) return;
  const bool before = static_cast<bool>(feature_flags_.ratchet);
  try {
    feature_flags_.ImportFromProto(bytesToProtoBytes(value));
    flags_read_ = FlagsRead::kReadable;
  } catch (const ProtobufParseException&) {
    flags_read_ = FlagsRead::kUnreadable;
  }
  if (static_cast<bool>(feature_flags_.ratchet) == before) return;
  std::lock_guard<std::mutex> lock(key_manager_mutex_);
  // As in settleScheme: a manager installed from elsewhere stays.
  if (own_key_manager_) key_manager_ = makeKeyManager();
}

void Meeting::onFeatureFlagsReady() {
  std::call_once(key_manager_once_, [this] {
    std::shared_ptr<IMeetingKeyManager> manager = makeKeyManager();
    {
      std::lock_guard<std::mutex> lock(key_manager_mutex_);
      key_manager_ = std::move(manager);
      own_key_manager_ = true;
    }
    key_manager_ready_writer_->Resolve(Empty());
  });
}

std::shared_ptr<IMeetingKeyManager> Meeting::makeKeyManager() {
  // The list's word on the generation is the previous leader's signed one;
  // "mkg" is anyone's.
  auto listed = [this] { return runner_ ? runner_->ListGeneration() : 0u; };
  if (feature_flags_.ratchet) {
    auto manager = std::make_shared<MeetingKeyManager>(gctx_, meeting_, &rekey_controller_,
                                                       value_setter_.get(), &seed_bag_);
    manager->SetListGeneration(listed);
    return manager;
  }
  auto manager = std::make_shared<LegacyMeetingKeyManager>(gctx_, meeting_, &rekey_controller_,
                                                           value_setter_.get(), &legacy_seeds_);
  manager->SetListGeneration(listed);
  return manager;
}

std::shared_ptr<IMeetingKeyManager> Meeting::keyManager() const {
  std::lock_guard<std::mutex> lock(key_manager_mutex_);
  return key_manager_;
}

void Meeting::settleScheme() {
  if (meeting_.type != MeetingTypeMaster) return;
  const bool before = static_cast<bool>(feature_flags_.ratchet);
  bool ratchet = before;
  const uint32_t box = first_box_generation_;
  if (box != 0 && box < kFirstGeneration) {
    // The ratchet scheme begins at 256: the leader keys the legacy way.
    ratchet = false;
  } else if (box != 0 && flags_read_ == FlagsRead::kUnreadable) {
    ratchet = true;
  }
  if (ratchet == before) return;
  feature_flags_.ratchet.setMeetingVal(ratchet);
  std::lock_guard<std::mutex> lock(key_manager_mutex_);
  // A manager installed from elsewhere stays; one not made yet will follow
  // the flag.
  if (own_key_manager_) key_manager_ = makeKeyManager();
}

void Meeting::followBoxScheme(uint32_t generation) {
  uint32_t none = 0;
  if (generation == 0 || !first_box_generation_.compare_exchange_strong(none, generation)) return;
  settleScheme();
}

// --- participant and option notices --------------------------------------------

void Meeting::OnParticipantJoin(const std::shared_ptr<Context>& /*ctx*/,
                                const MeetingParticipant& /*participant*/) {}

void Meeting::OnParticipantLeft(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& participant,
                                const ParticipantLeftReason& reason) {
  if (!joined()) return;
  bool leads = false;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (participant == me_) return;
    leads = isLeaderLocked();
  }
  if (leads && settledOrPending(ctx, *key_manager_ready_reader_)) {
    keyManager()->OnParticipantLeft(ctx);
  }
  pool_.PushTask(ctx, [this, participant, reason](const std::shared_ptr<Context>& task_ctx) {
    try {
      runner_->RemoveParticipant(task_ctx, toParticipantInfoUser(task_ctx, participant), reason);
    } catch (const std::exception&) {
      // A participant the meeting cannot name was never keyed.
    }
    // Once its removal names the pack it had: a participant that comes back
    // brings a fresh pack, which the store would refuse as a second one.
    key_packs_->ForgetParticipant(participant);
    seed_box_exchanges_.Forget(participant);
  });
}

void Meeting::OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                         const MeetingParticipant& participant) {
  if (!joined()) return;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (participant == me_) me_ = participant;
  }
  pool_.PushTask(ctx, [this, participant](const std::shared_ptr<Context>& task_ctx) {
    try {
      runner_->OnParticipantProfileUpdate(task_ctx, toParticipantInfoUser(task_ctx, participant));
    } catch (const std::exception&) {
      // A participant the list does not hold keeps no profile there.
    }
  });
}

void Meeting::SetMeetingOption(const std::shared_ptr<Context>& /*ctx*/,
                               const MeetingOptionType& option, bool value) {
  if (option != MeetingOptionType_RATCHET) return;
  std::unique_lock<std::mutex> leader_lock(leader_mutex_);
  bool is_joined;
  {
    std::lock_guard<std::mutex> join_lock(join_mutex_);
    is_joined = joined_;
  }
  if (!is_joined || leader_) {
    throw InternalError(
        1,
        "MeetingOptionType_RATCHET must be set after JoinMeeting, and before the first call to "
        "SetLeader()",
        92);
  }
  leader_lock.unlock();
  feature_flags_.ratchet.setWebVal(value);
}

void Meeting::SetMeetingLock(const std::shared_ptr<Context>& ctx, bool locked) {
  RequireMainThread(ctx, "SetMeetingLock", __LINE__);
  if (!joined()) return;
  pool_.PushTask(ctx, [this, locked](const std::shared_ptr<Context>& task_ctx) {
    const std::shared_ptr<ITelemetry> telemetry = gctx_->GetTelemetry();
    try {
      runner_->SetMeetingLock(task_ctx, locked);
      telemetry->QueueLockMeeting(task_ctx, getMe().u, meeting_.mid, locked);
    } catch (const std::exception&) {
      reportUnexpected(task_ctx, getMe().u, UserID(), MeetingUserID(), halcyxd::v1::UE_LTM,
                       std::current_exception());
    }
  });
}

void Meeting::SyncMeetingLockServerState(const std::shared_ptr<Context>& ctx, bool server_locked) {
  RequireMainThread(ctx, "SyncMeetingLockServerState", __LINE__);
  if (!joined()) return;
  pool_.PushTask(ctx, [this, server_locked](const std::shared_ptr<Context>& task_ctx) {
    try {
      runner_->OnServerMeetingLockChanged(task_ctx, server_locked);
    } catch (const std::exception&) {
      // The host reports its server's state again with its next change,
      // and the list's own lock does not depend on it.
    }
  });
}

void Meeting::SetIdentityAttestationSettings(const std::shared_ptr<Context>& ctx,
                                             bool share_attestation, bool show_email,
                                             bool show_name) {
  identity_poster_.SetIdentityAttestationSettings(ctx, share_attestation, show_email, show_name);
}

// --- what the runner and the rekey controller tell the meeting -----------------

void Meeting::Rekey(const std::shared_ptr<Context>& ctx) {
  if (!joined()) return;
  std::shared_ptr<AsyncValueReader<PostResult>> post;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (!isLeaderLocked()) return;
    post = own_key_pack_post_;
  }
  // Each wait ends at its deadline or when the meeting leaves; either fails
  // this rekey before a key is made, and the controller tries again.
  runner_->GetBootstrapStatus().waitForResolveAndGetWithTimeout(leave_ctx_, kRekeyReadyWaitNs);
  if (!post) throw InternalError(1, "Rekey: own key pack not posted", error_reason::kNone);
  post->waitForResolveAndGetWithTimeout(leave_ctx_, kRekeyReadyWaitNs);
  key_manager_ready_reader_->waitForResolveAndGetWithTimeout(leave_ctx_, kRekeyReadyWaitNs);

  const std::shared_ptr<SecretKeySeed> seed = keyManager()->GetNextFullRekeySKS(ctx);
  if (!seed) throw ClientException(1, "Rekey: GetNextFullRekeySKS returned a nullptr", 78);
  const uint32_t generation = seed->Generation();
  const bool first = feature_flags_.ratchet ? isFirstGeneration(generation) : generation == 1;
  const std::chrono::milliseconds delay = first ? std::chrono::milliseconds(0) : kSwitchDelay;
  // However the rekey ends from here on, the leader moves to the new
  // generation; the boxes it could not send go out with the next rekey.
  const ScopeExit switch_generation([&] { NotifyKeyRotation(ctx, generation, delay); });

  const MeetingParticipant me = getMe();
  runner_->AddKeyedParticipant(ctx, toParticipantInfoUser(ctx, me));
  // The participants keyed before this rekey: each is marked once its post
  // is boxed (or is the own one), and the rest are stale. The list is the
  // one the last rekey left, whose storage is used again; a rekey running
  // beside it starts an empty one.
  std::vector<MeetingParticipant> keyed;
  {
    std::lock_guard<std::mutex> lock(rekey_keyed_mutex_);
    keyed.swap(rekey_keyed_);
  }
  const ScopeExit give_back([&] {
    std::lock_guard<std::mutex> lock(rekey_keyed_mutex_);
    rekey_keyed_.swap(keyed);
  });
  runner_->GetKeyedMeetingParticipants(&keyed);
  SeenSet seen(keyed);
  const std::string kind = constants::kBoardCategoryParticipantKeyPack;
  BulletinBoardFilter filter;
  filter.category = &kind;
  const std::vector<BulletinBoardItem> items =
      GetFromBoardTask::RunSync(*gctx_->GetManager(), ctx, meeting_, filter);
  SeedBoxRun run(meeting_, me, items.size());
  // The boxes go out as one task once all are made, and also when the
  // rekey stops early: those made are good.
  const ScopeExit queue_boxes([&] {
    try {
      run.queue(*gctx_->GetManager(), ctx, meeting_);
    } catch (const std::exception&) {
      // The manager or the meeting shut down: the boxes have nowhere to go.
    }
  });
  for (const BulletinBoardItem& item : items) {
    const MeetingParticipant& sender = item.sender;
    if (sender == me) {
      try {
        runner_->CheckDeviceKey(ctx, gctx_->GetUID(), gctx_->GetHardwareID(),
                                gctx_->GetDeviceKey().PublicSigningKeyHex());
      } catch (const std::exception&) {
        // Hosting on with another device key would box seeds the others
        // cannot tie to this leader: stop, and remove nobody.
        ErrorDesc error;
        error.code = 1;
        error.message = "Unable to host meeting, device key changed.";
        reportErrorOnMainThread(gctx_->GetManager(), ctx, error);
        return;
      }
      seen.Mark(sender);
      continue;
    }
    try {
      if (item.category != kind) {
        throw ClientException(1,
                              "Rekey: category mismatch on board fetch: (actual)" + item.category +
                                  " != " + kind + " (expected)",
                              90);
      }
      if (item.payload.empty()) {
        throw ClientException(1, "Rekey: ParticipantKeyPack empty for " + sender.printf(), 91);
      }
      const auto mapping = parse<client::ParticipantKeyPackMapping>(item.payload);
      const ParticipantKeyPacks::PKP& pack =
          incomingMapping(ctx, *runner_, *key_packs_, seed_box_exchanges_, sender, mapping);
      boxMKForParticipantLocked(ctx, sender, pack, *seed, first, run);
      seen.Mark(sender);
    } catch (const std::exception&) {
      // Leaving fails what waits on the host: nobody is to blame for that.
      if (leave_ctx_->IsCanceled()) return;
      // Kept as stale: a participant keyed before this rekey is removed
      // below, also when its failure was passing.
      sendMeetingRejection(ctx, sender);
      reportUnexpected(ctx, me.u, UserID(), sender.u, halcyxd::v1::UE_SKIPBOXMK_REKEY,
                       std::current_exception());
    }
  }
  run.queue(*gctx_->GetManager(), ctx, meeting_);
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (seen.Seen(i) || runner_->IsQueuedForRemoval(ctx, keyed[i])) continue;
    runner_->RemoveParticipantByMapKey(ctx, keyed[i].ToMapKey(), ParticipantLeftReasonLeft);
    seed_box_exchanges_.Forget(keyed[i]);
  }
}

void Meeting::OnHalcyxError(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
  gctx_->GetManager()->PushTask(ctx, std::make_unique<OnHalcyxErrorTask>(error));
}

void Meeting::OnHeartbeatFailure(const std::shared_ptr<Context>& ctx, const std::string& message,
                                 const std::vector<HeartbeatFailureServerReason>& reasons) {
  ErrorDesc error;
  error.code = 7002;
  error.message = message;
  reportErrorOnMainThread(gctx_->GetManager(), ctx, error);
  const MeetingParticipant me = getMe();
  gctx_->GetTelemetry()->QueueHeartbeatFailure(ctx, me.u, meeting_.mid, reasons);
}

void Meeting::OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                                    const MeetingParticipant& participant) {
  ErrorDesc error;
  if (participant == getMe()) {
    // The bootstrap and a rekey that keys this client may each refuse it;
    // the host hears of it once.
    if (kicked_reported_.exchange(true)) return;
    error.code = 1;
    error.message = "we have been previously kicked from this meeting, unable to rejoin";
    reportErrorOnMainThread(gctx_->GetManager(), ctx, error);
    return;
  }
  error.code = 7004;
  error.message = "participant rejected from joining meeting";
  reportErrorOnMainThread(gctx_->GetManager(), ctx, error);
  gctx_->GetVa()->OnParticipantRejected(ctx, meeting_, participant);
}

// --- queries -------------------------------------------------------------------

ParticipantInfo Meeting::GetParticipantInfo(const std::shared_ptr<Context>& ctx) {
  if (!joined()) throw InternalError(2, "not joined", 0);
  return runner_->GetParticipantInfo(ctx);
}

std::vector<ParticipantInfoUser> Meeting::GetKeyedParticipants() {
  if (!joined()) throw InternalError(2, "not joined", 0);
  return runner_->GetKeyedParticipants();
}

std::string Meeting::GetLeaderSecurityCode(const std::shared_ptr<Context>& ctx) {
  const MeetingParticipant leader = getLeaderOrBust();
  if (leader == getMe()) return gctx_->GetDeviceKey().PublicSigningKeySecurityCode();
  // The host's main thread must not wait on the board or the key server:
  // there only a pack the leader change has already fetched answers.
  const ParticipantKeyPacks::PKP& pack = ctx->IsMainThread()
                                             ? key_packs_->CachedForMeetingParticipant(leader)
                                             : key_packs_->GetForMeetingParticipant(ctx, leader);
  return pack.device_signing_key.PublicKeySecurityCode();
}

uint32_t Meeting::GetLatestMeetingKeyGeneration() {
  if (!feature_flags_.ratchet) return legacy_seeds_.GetLatestGeneration();
  return media_crypto_->GetEncryptGeneration();
}

std::vector<uint8_t> Meeting::GetMeetingKey(const std::shared_ptr<Context>& ctx,
                                            const unsigned int& generation) {
  return getMeetingKey(ctx, generation);
}

std::vector<uint8_t> Meeting::getMeetingKey(const std::shared_ptr<Context>& ctx,
                                            uint32_t generation) {
  if (feature_flags_.ratchet) {
    const std::shared_ptr<SecretKeySeed> seed = seed_bag_.GetAndRemember(ctx, generation);
    return std::vector<uint8_t>(seed->Seed().data(), seed->Seed().data() + seed->Seed().size());
  }
  const SecretKeySeed& seed = legacy_seeds_.Get(generation);
  return std::vector<uint8_t>(seed.Seed().data(), seed.Seed().data() + seed.Seed().size());
}

std::vector<uint8_t> Meeting::GetPairwiseMeetingKey(const std::shared_ptr<Context>& ctx,
                                                    const MeetingParticipant& participant) {
  if (!joined()) throw InternalError(2, "not joined", 0);
  const tarnik::Hash32 hash = runner_->GetKeyedParticipantPKPHash(ctx, participant);
  const ParticipantKeyPacks::PKP& pack = key_packs_->GetWithPKPHash(ctx, hash, PKPVerifyMode_Full);
  const tarnik::encryption::symmetric::SecretKey shared =
      meeting_key_pair_.DiffieHellmanExchange(pack.encryption_key);
  return std::vector<uint8_t>(shared.data(), shared.data() + shared.size());
}

aesgcm::IE2EEMeetingCrypto* Meeting::CreateE2EEMeetingCrypto() {
  return new aesgcm::E2EEMeetingCrypto(weak_from_this(),
                                       encryptKeySchedulerFactory(gctx_->GetClock()));
}

void Meeting::runFrame(FrameOp op, const char* failure, int reason, unsigned char* out,
                       unsigned long& out_len, const unsigned char* in, unsigned long in_len,
                       const MeetingUserID& sender, uint32_t key_domain,
                       unsigned long length_field_size) {
  if (feature_flags_.ratchet) return;
  size_t written = 0;
  if (!((*media_crypto_).*op)(out, &written, in, in_len, sender.data(), sender.size(), key_domain,
                              length_field_size)) {
    throw InternalError(1, failure, reason);
  }
  out_len = written;
}

void Meeting::Encrypt(const std::shared_ptr<Context>& /*ctx*/, unsigned char* out,
                      unsigned long& out_len, const unsigned char* in, unsigned long in_len,
                      const MeetingUserID& sender, const unsigned int& key_domain,
                      unsigned long length_field_size) {
  runFrame(&aesgcm::IE2EEMeetingCrypto::Encrypt, "failed to encrypt", 158, out, out_len, in,
           in_len, sender, key_domain, length_field_size);
}

void Meeting::Decrypt(const std::shared_ptr<Context>& /*ctx*/, unsigned char* out,
                      unsigned long& out_len, const unsigned char* in, unsigned long in_len,
                      const MeetingUserID& sender, const unsigned int& key_domain,
                      unsigned long length_field_size) {
  runFrame(&aesgcm::IE2EEMeetingCrypto::Decrypt, "failed to decrypt", 159, out, out_len, in,
           in_len, sender, key_domain, length_field_size);
}

uint32_t Meeting::GetLegacyEncryptionGeneration(const std::shared_ptr<Context>& /*ctx*/,
                                                const MeetingDesc& /*desc*/) {
  if (feature_flags_.ratchet) return std::numeric_limits<uint32_t>::max();
  return media_crypto_->GetEncryptGeneration();
}

uint32_t Meeting::GetLegacyDecryptionGeneration(const std::shared_ptr<Context>& /*ctx*/,
                                                const MeetingDesc& /*desc*/) {
  if (feature_flags_.ratchet) return 0;
  return legacy_seeds_.GetOldestGeneration();
}

bool Meeting::IsLeader(const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return leader_ && *leader_ == participant;
}

bool Meeting::isLeader() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return isLeaderLocked();
}

bool Meeting::isLeaderLocked() const { return leader_ && *leader_ == me_; }

MeetingParticipant Meeting::getMe() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return me_;
}

MeetingParticipant Meeting::getLeaderOrBust() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  if (!leader_) throw InternalError(3002, "leader is null", 0);
  return *leader_;
}

std::optional<MeetingParticipant> Meeting::getLeaderMaybe() const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  if (!leader_) return std::nullopt;
  return *leader_;
}

bool Meeting::checkMeLeader(const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return checkMeLeaderLocked(participant);
}

bool Meeting::checkMeLeaderLocked(const MeetingParticipant& participant) const {
  return leader_ && *leader_ == me_ && participant != *leader_;
}

bool Meeting::checkThemLeader(const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(leader_mutex_);
  return checkThemLeaderLocked(participant);
}

bool Meeting::checkThemLeaderLocked(const MeetingParticipant& participant) const {
  return leader_ && *leader_ != me_ && participant == *leader_;
}

lpl::LeaderInfo Meeting::pastLeaderInfo(const std::shared_ptr<Context>& ctx) {
  const std::vector<uint8_t> value =
      gctx_->GetVa()->GetMeetingValue(ctx, meeting_, constants::kMeetingValueKeyHeartbeat);
  const client::LPLHeartbeat heartbeat = lpl::ParseHeartbeat(bytesToProtoBytes(value));
  const ParticipantKeyPacks::PKP pack = key_packs_->GetWithPKPHash(
      ctx, protoBytesToHash(heartbeat.leader_pkp_hash()), PKPVerifyMode_Full);
  return lpl::LeaderInfo(makeParticipantInfoUserFromPKP(pack, ParticipantProfile()),
                         pack.encryption_key, pack.device_signing_key.PublicKey());
}

std::pair<lpl::LeaderInfo, lpl::LeaderInfo> Meeting::getLeaderInfo(
    const std::shared_ptr<Context>& ctx) {
  try {
    while (true) {
      const MeetingParticipant leader = getLeaderOrBust();
      const MeetingParticipant me = getMe();
      lpl::LeaderInfo past;
      try {
        past = pastLeaderInfo(ctx);
      } catch (const std::exception&) {
        // No heartbeat published yet, or none this client can place.
      }
      if (leader == me) {
        return {lpl::LeaderInfo(toParticipantInfoUser(ctx, me), meeting_key_pair_.PublicKey(),
                                gctx_->GetDeviceKey().PublicSigningKey()),
                past};
      }
      const ParticipantKeyPacks::PKP& pack = key_packs_->GetForMeetingParticipant(ctx, leader);
      // The host may have named another leader while the pack was fetched.
      if (getLeaderOrBust() != leader) continue;
      return {lpl::LeaderInfo(toParticipantInfoUser(ctx, leader), pack.encryption_key,
                              pack.device_signing_key.PublicKey()),
              past};
    }
  } catch (const std::exception&) {
    return {};
  }
}

ParticipantInfoUser Meeting::toParticipantInfoUser(const std::shared_ptr<Context>& ctx,
                                                   const MeetingParticipant& participant) {
  try {
    return makeParticipantInfoUserFromPKP(key_packs_->GetForMeetingParticipant(ctx, participant),
                                          participant.profile);
  } catch (const std::exception&) {
    // Not known by its pack: by its user alone.
  }
  std::optional<UserID> uid = runner_ ? runner_->UIDForParticipant(ctx, participant) : std::nullopt;
  // The own user is known before the participant list has seen it.
  if (!uid && participant == getMe()) uid = GetMeUserID();
  if (!uid) throw InternalError(1, "can't find uid", 95);
  return ParticipantInfoUser(*uid, participant, "", "", false, HXDeviceID(),
                             ParticipantInfoUserIdentity());
}

// --- the board and value notices -----------------------------------------------

bool Meeting::probablyPKPMeetingValue(const std::string& key) {
  if (key.size() != kPackKeyLength) return false;
  for (const char c : key) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

int Meeting::OnBulletinBoardPost(const std::shared_ptr<Context>& ctx,
                                 const MeetingParticipant& sender, const std::string& category,
                                 const std::vector<uint8_t>& payload) {
  gctx_->GetPerfInstrumenter()->GetMeetingInstrumenter()->OnMessage(
      meeting_, category, sender.size() + category.size() + payload.size(), false);
  if (!joined() || !queueNotice(ctx)) return 0;
  pool_.PushTask(ctx, [this, sender, category, payload](const std::shared_ptr<Context>& task_ctx) {
    noticeBegun();
    boardTask(task_ctx, sender, category, payload);
  });
  return 0;
}

bool Meeting::queueNotice(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(notices_mutex_);
    if (queued_notices_ < kMaxQueuedNotices) {
      ++queued_notices_;
      return true;
    }
    if (notices_dropped_) return false;
    notices_dropped_ = true;
  }
  logNoticesDropped(ctx);
  return false;
}

void Meeting::logNoticesDropped(const std::shared_ptr<Context>& ctx) {
  HX_LOG(ctx, "the meeting's notice queue is full (" + std::to_string(kMaxQueuedNotices) +
                  " notices): notices are dropped until it has room");
}

void Meeting::noticeBegun() {
  std::lock_guard<std::mutex> lock(notices_mutex_);
  if (queued_notices_ > 0) --queued_notices_;
  if (queued_notices_ < kMaxQueuedNotices / 2) notices_dropped_ = false;
}

void Meeting::OnBulletinBoardItemsReady(const std::shared_ptr<Context>& ctx,
                                        const std::string& category) {
  if (!joined()) return;
  if (category == constants::kBoardCategoryParticipantKeyPack) {
    left_list_syncer_->OnBulletinBoardPKPsReady();
  } else if (category == constants::kBoardCategoryIdentitySharingToken) {
    runner_->OnIdentitySharingTokensReady(ctx);
  }
}

void Meeting::OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    const std::vector<uint8_t>& value) {
  // First, and joined or not: a writer waiting for exactly this value is
  // released even while the pool is busy.
  value_setter_->OnMeetingValueChanged(ctx, meeting_, key, value);
  IMeetingInstrumenter* instrumenter = gctx_->GetPerfInstrumenter()->GetMeetingInstrumenter();
  instrumenter->OnMessage(meeting_, key, key.size() + value.size(), true);
  instrumenter->OnValueChanged(meeting_, key, value.size());
  if (!joined()) return;
  std::shared_ptr<QueuedValue> queued;
  {
    std::unique_lock<std::mutex> lock(notices_mutex_);
    if (queued_notices_ >= kMaxQueuedNotices) {
      const auto it = queued_values_.find(key);
      if (it != queued_values_.end()) {
        it->second->value = value;
        return;
      }
      const bool single = key == constants::kMeetingValueKeyHeartbeat ||
                          key == constants::kMeetingValueKeyMeetingKeyGeneration ||
                          key == constants::kMeetingValueKeyFeatureFlags;
      if (!single) {
        const bool first_drop = !notices_dropped_;
        notices_dropped_ = true;
        lock.unlock();
        if (first_drop) logNoticesDropped(ctx);
        return;
      }
    }
    queued = std::make_shared<QueuedValue>(QueuedValue{value});
    queued_values_[key] = queued;
    ++queued_notices_;
  }
  pool_.PushTask(ctx, [this, key, queued](const std::shared_ptr<Context>& task_ctx) {
    std::vector<uint8_t> latest;
    {
      std::lock_guard<std::mutex> lock(notices_mutex_);
      const auto it = queued_values_.find(key);
      if (it != queued_values_.end() && it->second == queued) queued_values_.erase(it);
      latest = std::move(queued->value);
    }
    noticeBegun();
    valueTask(task_ctx, key, latest);
  });
}

void Meeting::OnMeetingValueDeleted(const std::shared_ptr<Context>& ctx,
                                    const std::string& key) {
  gctx_->GetPerfInstrumenter()->GetMeetingInstrumenter()->OnValueDeleted(meeting_, key);
  if (!joined() || !probablyPKPMeetingValue(key) || !queueNotice(ctx)) return;
  // A deleted pack keeps its owner out of a list as an overwritten one
  // does: the leader writes it back alike. The leader's own deletions, of
  // departed participants' packs, name no pack in use and are left alone.
  pool_.PushTask(ctx, [this, key](const std::shared_ptr<Context>& task_ctx) {
    noticeBegun();
    if (isLeader()) key_packs_->RestoreOverwrittenValue(task_ctx, key, {});
  });
}

void Meeting::boardTask(const std::shared_ptr<Context>& ctx, const MeetingParticipant& author,
                        const std::string& category, const std::vector<uint8_t>& payload) {
  try {
    if (category == constants::kBoardCategoryMeetingKey) {
      try {
        onBBMeetingSeed(ctx, payload);
        runner_->OnLeaderChange(ctx, getLeaderInfo(ctx));
      } catch (const std::exception&) {
        onSeedFailure(ctx, payload, std::current_exception());
      }
    } else if (category == constants::kBoardCategoryParticipantKeyPack) {
      bool newcomer_on_leader = false;
      {
        std::lock_guard<std::mutex> lock(leader_mutex_);
        newcomer_on_leader = isLeaderLocked() && author != *leader_;
      }
      if (newcomer_on_leader) {
        onBBParticipantKeyPackMapping(ctx, author,
                                      parse<client::ParticipantKeyPackMapping>(payload));
      }
      bool from_leader = false;
      {
        std::lock_guard<std::mutex> lock(leader_mutex_);
        from_leader = leader_ && *leader_ == author;
      }
      if (from_leader) runner_->OnLeaderChange(ctx, getLeaderInfo(ctx));
    } else if (category == constants::kBoardCategoryMeetingLock) {
      {
        std::lock_guard<std::mutex> lock(leader_mutex_);
        if (!isLeaderLocked() || author == *leader_) return;
      }
      const auto request = parse<client::MeetingLockRequest>(payload);
      runner_->HandleMeetingLockRequest(ctx, toParticipantInfoUser(ctx, author), request);
    } else if (category == constants::kBoardCategoryMeetingLockRejection) {
      onBBMeetingLockRejection(ctx, author, parse<client::MeetingLockRejection>(payload));
    } else if (category == constants::kBoardCategoryMeetingRejection) {
      onBBMeetingRejection(ctx, author, parse<client::MeetingRejectionRequest>(payload));
    } else if (category == constants::kBoardCategoryIdentitySharingToken) {
      runner_->OnIdentitySharingToken(ctx, author);
    }
  } catch (const std::exception&) {
    const MeetingParticipant me = getMe();
    reportUnexpected(ctx, me.u, UserID(), author.u, halcyxd::v1::UE_BBMSG_MISC,
                     std::current_exception());
  }
}

void Meeting::onSeedFailure(const std::shared_ptr<Context>& ctx,
                            const std::vector<uint8_t>& payload, std::exception_ptr error) {
  MeetingUserID leader;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (leader_) leader = leader_->u;
  }
  const MeetingParticipant me = getMe();
  reportUnexpected(ctx, me.u, UserID(), leader, halcyxd::v1::UE_REJECTMK, std::move(error));
  pending_seed_posts_.push_back(payload);
  while (pending_seed_posts_.size() > kMaxPendingSeedPosts) pending_seed_posts_.pop_front();
}

void Meeting::reportUnexpected(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                               const UserID& associated_uid, const MeetingUserID& associated,
                               halcyxd::v1::UnexpectedErrrorTyp kind, std::exception_ptr error) {
  if (!report_limiter_.Allow(kind)) return;
  gctx_->GetTelemetry()->QueueUnexpectedError(ctx, own, associated_uid, associated, meeting_.mid,
                                              kind, std::move(error));
}

void Meeting::valueTask(const std::shared_ptr<Context>& ctx, const std::string& key,
                        const std::vector<uint8_t>& value) {
  if (key == constants::kMeetingValueKeyHeartbeat) {
    // Any participant may write "hb": bytes that are no heartbeat are no
    // failure of this client's, and reporting each one would let a peer
    // flood the host's error reports. The leader writes over them.
    std::optional<client::LPLHeartbeat> heartbeat;
    try {
      heartbeat = parse<client::LPLHeartbeat>(value);
    } catch (const ProtobufParseException&) {
      return;
    }
    runner_->OnLPLHeartbeat(ctx, *heartbeat);
    return;
  }
  if (key == constants::kMeetingValueKeyMeetingKeyGeneration && feature_flags_.ratchet) {
    // Anyone may write "mkg": bytes that do not parse are no step to follow,
    // and no failure worth the host's hearing.
    const uint32_t generation =
        meeting_seed::ReadSeedGeneration(std::string(value.begin(), value.end()));
    // A full generation comes with its boxes; a ratchet step every
    // participant derives at once.
    if (ratchetStepToFollow(generation)) {
      NotifyKeyRotation(ctx, generation, std::chrono::milliseconds(0));
    }
    return;
  }
  if (key == constants::kMeetingValueKeyFeatureFlags) {
    if (meeting_.type != MeetingTypeMaster) return;
    heard_flags_ = value;
    const bool leads = isLeader();
    if (flags_read_ != FlagsRead::kNotYet) {
      if (leads) {
        offerOwnFlags(ctx, value);
      } else {
        followFlagsBeforeFirstBox(value);
      }
      return;
    }
    exchangeFeatureFlagsOnce(ctx, leads);
    return;
  }
  if (!probablyPKPMeetingValue(key)) return;
  if (!isLeader()) {
    takeHeldMembersPack(ctx, key, value);
    return;
  }
  // The leader holds every keyed participant's pack as verified: one that
  // another participant overwrote is written back, so that followers which
  // still have to fetch it can key its owner.
  if (key_packs_->RestoreOverwrittenValue(ctx, key, value)) return;
  client::ParticipantKeyPackP2 pack;
  try {
    // Like a pack that does not verify, bytes that are no pack are another
    // participant's doing, not a failure to report to this client's host.
    pack = parse<client::ParticipantKeyPackP2>(value);
  } catch (const ProtobufParseException&) {
    return;
  }
  try {
    key_packs_->IncomingPKPData(ctx, pack, PKPVerifyMode_Full);
  } catch (const std::exception&) {
    // A pack that does not verify is not taken; its owner is keyed, or
    // refused, through its "pkp" post.
  }
}

void Meeting::takeHeldMembersPack(const std::shared_ptr<Context>& ctx, const std::string& key,
                                  const std::vector<uint8_t>& value) {
  // Another participant may write over a pack each time the leader writes
  // it back, so that every read finds its bytes: the leader's write-back,
  // heard here, is then the one chance to see the pack. Only a pack of the
  // very hash the leader's signed chain names is taken, and only while its
  // member is held apart, so that heard values cost nothing otherwise.
  client::ParticipantKeyPackP2 pack;
  try {
    pack = parse<client::ParticipantKeyPackP2>(value);
  } catch (const ProtobufParseException&) {
    return;
  }
  const tarnik::Hash32 hash = ParticipantKeyPacks::MakeHash(pack);
  if (pkpHashToMeetingValueKey(hash) != key || !runner_->HoldsApart(hash)) return;
  try {
    key_packs_->IncomingPKPData(ctx, pack, PKPVerifyMode_Full);
  } catch (const std::exception&) {
    // It does not verify (the store reports that as it reports any pack
    // that fails): the member stays held, and the next one heard or read is
    // checked in its turn.
  }
}

bool Meeting::ratchetStepToFollow(uint32_t generation) {
  if (getBaseFullGeneration(generation) == generation) return false;
  // The value is unsigned and anyone may write it: a step back, or one of a
  // full generation this client holds no seed of, would move the media keys
  // where the leader never went.
  if (generation <= media_crypto_->GetEncryptGeneration()) return false;
  try {
    const uint32_t newest = seed_bag_.GetLatest()->Generation();
    return getBaseFullGeneration(newest) == getBaseFullGeneration(generation);
  } catch (const std::exception&) {
    return false;
  }
}

void Meeting::onBBParticipantKeyPackMapping(const std::shared_ptr<Context>& ctx,
                                            const MeetingParticipant& author,
                                            const client::ParticipantKeyPackMapping& mapping) {
  std::shared_ptr<AsyncValueReader<PostResult>> post;
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (!isLeaderLocked() || author == *leader_) return;
    post = own_key_pack_post_;
  }
  const ParticipantKeyPacks::PKP& pack =
      incomingMapping(ctx, *runner_, *key_packs_, seed_box_exchanges_, author, mapping);
  // A newcomer that comes before the meeting is ready is keyed by the next
  // full rekey instead.
  try {
    if (!settledOrPending(ctx, runner_->GetBootstrapStatus())) return;
    if (!post || !settledOrPending(ctx, *post)) return;
    if (!settledOrPending(ctx, *key_manager_ready_reader_)) return;
  } catch (const std::exception&) {
    return;
  }
  try {
    const std::shared_ptr<SecretKeySeed> seed = keyManager()->GetSKSForNewParticipant(ctx);
    if (seed) boxMKForParticipantLocked(ctx, author, pack, *seed, true);
  } catch (const std::exception&) {
    // Leaving fails what waits on the host on purpose: the newcomer did
    // nothing wrong, and the next leader keys it.
    if (leave_ctx_->IsCanceled()) return;
    sendMeetingRejection(ctx, author);
    const MeetingParticipant me = getMe();
    reportUnexpected(ctx, me.u, pack.uid, pack.meeting_user_id, halcyxd::v1::UE_SKIPBOXMK_JOIN,
                     std::current_exception());
  }
}

// --- the key machinery and the meeting lock ------------------------------------

void Meeting::onBBMeetingSeed(const std::shared_ptr<Context>& ctx,
                              const std::vector<uint8_t>& payload) {
  const MeetingParticipant leader = getLeaderOrBust();
  const meeting_seed::OpenedSeed opened = openSeedBox(ctx, leader, payload);
  const SecretKeySeed seed(opened.seed, opened.generation);
  {
    // A box that was on its way while this client took the lead, or while
    // the lead moved on, is not the current leader's word.
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (!checkThemLeaderLocked(leader) || *leader_ != leader) return;
  }
  // The leader's boxes carry its scheme, which "ff", anyone's to write,
  // may not.
  followBoxScheme(seed.Generation());
  std::chrono::milliseconds delay(0);
  if (feature_flags_.ratchet) {
    seed_bag_.Upsert(ctx, seed);
    if (!opened.switch_immediately) delay = kSwitchDelay;
  } else {
    delay = legacy_seeds_.Set(ctx, seed.Generation(), seed, opened.switch_immediately);
  }
  NotifyKeyRotation(ctx, seed.Generation(), delay);
}

void Meeting::NotifyKeyRotation(const std::shared_ptr<Context>& ctx, uint32_t generation,
                                std::chrono::milliseconds delay) {
  try {
    std::vector<uint8_t> key = getMeetingKey(ctx, generation);
    const bool scheduled = media_crypto_->Schedule(key.data(), key.size(), generation,
                                                   static_cast<uint64_t>(delay.count()));
    tarnik::wipe_bytes(&key);
    if (!scheduled) throw std::runtime_error("E2EEMeetingCrypto::Schedule failed");
    runner_->OnKeyRotation(ctx, generation, delay);
  } catch (const std::exception&) {
    // Without the key nothing is scheduled and the list is not told.
  }
}

meeting_seed::OpenedSeed Meeting::openSeedBox(const std::shared_ptr<Context>& ctx,
                                              const MeetingParticipant& leader,
                                              const std::vector<uint8_t>& payload) {
  const ParticipantKeyPacks::PKP& leader_pack = key_packs_->GetForMeetingParticipant(ctx, leader);
  const MeetingParticipant me = getMe();
  const tarnik::Hash32 associated = meetingSeedMetaHash(meeting_, leader, me);
  const tarnik::SecretBuffer plaintext(tarnik::encryption::symmetric::decrypt(
      seedBoxKey(leader, leader_pack.encryption_key),
      constants::kLabel1ClientOnlySigEncryptionKeyMeetingSeed, associated,
      tarnik::ByteSpan(payload.data(), payload.size())));
  return meeting_seed::ReadMeetingSeed(plaintext.span());
}

tarnik::encryption::symmetric::SecretKey Meeting::seedBoxKey(
    const MeetingParticipant& peer, const tarnik::encryption::asymmetric::PublicKey& peer_key) {
  const SecretKeySeedBase shared(seed_box_exchanges_.Shared(peer, meeting_key_pair_, peer_key));
  return shared.DeriveSecretKey(constants::kLabel1ClientOnlyKDFKeyMeetingSeed,
                                SecretKeySeedBase::Salt32{});
}

void Meeting::boxMKForParticipantLocked(const std::shared_ptr<Context>& ctx,
                                        const MeetingParticipant& participant,
                                        const ParticipantKeyPacks::PKP& pack,
                                        const SecretKeySeed& seed, bool immediate) {
  SeedBoxRun run(meeting_, getMe(), 1);
  boxMKForParticipantLocked(ctx, participant, pack, seed, immediate, run);
  for (PostToUsersTask::Post& post : run.posts) {
    gctx_->GetManager()->PushTask(
        ctx, std::make_unique<PostToUserTask>(meeting_, std::move(post.item), post.target));
  }
}

void Meeting::boxMKForParticipantLocked(const std::shared_ptr<Context>& ctx,
                                        const MeetingParticipant& participant,
                                        const ParticipantKeyPacks::PKP& pack,
                                        const SecretKeySeed& seed, bool immediate,
                                        SeedBoxRun& run) {
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    if (!isLeaderLocked() || participant == *leader_) return;
  }
  runner_->CheckDeviceKey(ctx, pack.uid, pack.hwid,
                          [&pack] { return pack.device_signing_key.PublicKeyHex(); });
  // A rekey brings every keyed participant here, whose record stays as it
  // is: it is made only for one the list would take in.
  if (!runner_->IsAlreadyKeyed(pack.uid, pack.ToMapKey())) {
    runner_->AddKeyedParticipant(ctx, makeParticipantInfoUserFromPKP(pack, participant.profile));
  }
  const meeting_seed::SeedPlaintext plaintext =
      meeting_seed::SerializeMeetingSeed(seed.Seed(), seed.Generation(), immediate);
  const tarnik::Hash32 associated = meetingSeedMetaHash(run.material, participant);
  std::vector<uint8_t> box =
      run.seal.encrypt(seedBoxKey(participant, pack.encryption_key), associated, plaintext.span());
  run.posts.push_back(PostToUsersTask::Post{
      BulletinBoardItem(MeetingParticipant(), constants::kBoardCategoryMeetingKey, std::move(box)),
      participant});
}

void Meeting::sendMeetingRejection(const std::shared_ptr<Context>& ctx,
                                   const MeetingParticipant& participant) {
  const client::MeetingRejectionRequest notice =
      rejection::SignMeetingRejection(gctx_->GetDeviceKey().GetSigningKeyPair().GetKeyPair());
  std::string payload;
  if (!notice.SerializeToString(&payload)) {
    throw InternalError(6001, "parsing message error", error_reason::kProtobufParse);
  }
  const MeetingParticipant me = getMe();
  gctx_->GetManager()->PushTask(
      ctx, std::make_unique<PostToUserTask>(
               meeting_,
               BulletinBoardItem(me, constants::kBoardCategoryMeetingRejection,
                                 protoBytesToBytes(payload)),
               participant));
  gctx_->GetTelemetry()->QueueRejectParticipant(ctx, me.u, participant.u, meeting_.mid);
}

void Meeting::takeRejection(const std::shared_ptr<Context>& ctx, const MeetingParticipant& author,
                            const std::function<void(const tarnik::signing::PublicKey&)>& verify,
                            const char* text) {
  {
    std::lock_guard<std::mutex> lock(leader_mutex_);
    const std::optional<MeetingParticipant> leader =
        leader_ ? std::optional<MeetingParticipant>(*leader_) : std::nullopt;
    meeting_lock::CheckLockRejectionSender(leader, me_, author);
  }
  verify(key_packs_->GetForMeetingParticipant(ctx, author).device_signing_key.PublicKey());
  ErrorDesc error;
  error.code = 1;
  error.message = text;
  reportErrorOnMainThread(gctx_->GetManager(), ctx, error);
}

void Meeting::onBBMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant& author,
                                       const client::MeetingLockRejection& rejection) {
  takeRejection(
      ctx, author,
      [&](const tarnik::signing::PublicKey& key) {
        meeting_lock::VerifyLockRejection(rejection, key);
      },
      "Meeting is locked by host, unable to join.");
}

void Meeting::onBBMeetingRejection(const std::shared_ptr<Context>& ctx,
                                   const MeetingParticipant& author,
                                   const client::MeetingRejectionRequest& rejection) {
  takeRejection(
      ctx, author,
      [&](const tarnik::signing::PublicKey& key) {
        rejection::VerifyMeetingRejection(rejection, key);
      },
      "Unable to join, rejected by host.");
}

}  // namespace halcyx
