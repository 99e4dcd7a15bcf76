#include "lpl/runner.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/board_tasks.h"
#include "core/manager.h"
#include "core/notification_tasks.h"
#include "core/vexo_app_adapter.h"
#include "foundation/call_wrappers.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "foundation/worker_pool.h"
#include "lpl/meeting_label.h"
#include "lpl/relock.h"
#include "protocol/dizu/dizu.h"
#include "protocol/lpl/chain_link.h"
#include "protocol/lpl/heartbeat.h"
#include "protocol/meeting_lock/lock_rejection.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {

namespace {

constexpr int32_t kBootstrapAbandonedReason = 85;
constexpr int64_t kNsPerSecond = 1'000'000'000;
constexpr int kRejectedCode = 7004;
constexpr int32_t kKeyedHashNotFoundReason = 151;
constexpr int32_t kLeaderKeyMismatchReason = 84;
// How many heartbeats wait for the worker: a leader keeps another's for
// when it follows, a follower the newest it was handed. Any participant can
// write "hb", so neither may grow with what others write.
constexpr size_t kMaxQueuedHeartbeats = 8;
// Ticks (2 s) a follower looks at the stored heartbeat after a seed for a
// generation its list has not reached; a missed heartbeat is not counted
// at those.
constexpr int kResyncLooks = 5;

// Failure reasons the loop records besides those of HeartbeatException.
constexpr HeartbeatFailureServerReason kWriteFailed = 1;
constexpr HeartbeatFailureServerReason kFatal = 2;
constexpr HeartbeatFailureServerReason kOtherError = 3;
constexpr int32_t kMissedHeartbeat = 20;
constexpr int32_t kHeartbeatEmpty = 17;

// The give-up rule: this many failures, and this long since the last good
// cycle.
constexpr int32_t kGiveUpFailures = 10;
constexpr int64_t kGiveUpNs = 100 * kNsPerSecond;
constexpr int kBootstrapAttempts = 5;
constexpr int kHeartbeatReads = 5;
constexpr std::chrono::milliseconds kHeartbeatReadPause{100};
constexpr char kBootstrapContextKey[] = "bootstrapctxkey";

// pauseOn waits `pause` on `clock` with nothing to wake it early.
void pauseOn(IClock* clock, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  clock->cond_wait_for(&cv, lock, MillisToNanos(pause.count()), [] { return false; });
}

}  // namespace

Runner::Runner(const MeetingFeatureFlags* flags, GlobalContext* gctx,
               ParticipantKeyPacks* key_packs, IMeetingValueSetter* setter,
               IHeartbeatListener* listener, IMeetingFinder* finder,
               identity::ISelfIdentityCallback* self_identity, const MeetingParticipant& me,
               const MeetingDesc& meeting)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "LPL", MeetingLoggerLabel(meeting, me)),
      flags_(flags),
      key_packs_(key_packs),
      setter_(setter),
      listener_(listener),
      finder_(finder),
      me_(gctx->GetUID(), me, "", "", false, HXDeviceID(), ParticipantInfoUserIdentity()),
      meeting_(meeting),
      sender_(gctx, meeting, me, self_identity, true),
      bootstrap_status_(std::make_shared<AsyncValue<Empty>>(gctx->GetClock())) {
  worker_ = std::thread([this] {
    RunThreadEntry(
        "lpl_worker", [this] { workerLoop(); }, this);
  });
}

Runner::~Runner() {
  try {
    Shutdown(Context::NewWorkerThreadContext(Context::SourceApplication::kDefault));
  } catch (...) {
    // The thread is joined whatever the sender's shutdown does.
  }
}

void Runner::fulfillStatePromiseForTests() {}

void Runner::pushToAsyncQueueForTests(const std::shared_ptr<Context>& /*ctx*/) {}

tarnik::signing::DetachedSig Runner::signHeartbeat(
    const client::LPLHeartbeatSigMaterial& material) const {
  return gctx_->GetDeviceKey().Sign(constants::kLabel1ClientOnlySigLeaderParticipantList,
                                    dizu::DizuHash(material));
}

bool Runner::isWorkerLoopStalled() { return false; }

void Runner::workerLoop() {
  IClock* clock = gctx_->GetClock();
  const int64_t tick_ns = tick_.count() * kNsPerSecond;
  const int64_t timeout_ns = heartbeat_timeout_.count() * kNsPerSecond;
  // Deadlines are monotonic: a step of the wall clock must neither hold the
  // loop back nor make it run every cycle it seems to have missed.
  int64_t timeout_deadline;
  int64_t tick_deadline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout_deadline = SaturatingAdd(clock->MonotonicTime(), timeout_ns);
    tick_deadline = SaturatingAdd(clock->MonotonicTime(), tick_ns);
  }
  while (true) {
    const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool woken =
        clock->cond_wait_for(&cv_, lock, SaturatingSub(tick_deadline, clock->MonotonicTime()),
                             [this] { return wakePredicateLocked(); });
    if (shutdown_) {
      settleBootstrapStatus(false);
      return;
    }
    if (!woken) {
      // Fixed rate: a loop that fell behind catches up through waits that
      // end at once, and only the timed cycle's own condition runs a cycle.
      tick_deadline = SaturatingAdd(tick_deadline, tick_ns);
      const int64_t now = clock->MonotonicTime();
      if (now < timeout_deadline && !(am_leader_ && hasPendingLink()) && !leader_change_retry_ &&
          resync_looks_ == 0) {
        continue;
      }
      timeout_deadline = SaturatingAdd(now, timeout_ns);
    }
    if (!runCycleLocked(ctx, lock)) return;
  }
}

bool Runner::wakePredicateLocked() {
  if (shutdown_) return true;
  // The stall hook is asked only when there is work, so that it is never
  // called before a test's override of it exists.
  const bool work = hasPendingSetLeaderLocked() || hasPendingHbLocked() || wake_;
  return work && !isWorkerLoopStalled();
}

bool Runner::hasPendingHbLocked() const {
  // While a leader change to this client waits for its retry there is no
  // leader to follow, and the retry comes with the tick.
  return !leader_.record.IsEmpty() && !am_leader_ && !leader_change_retry_ && !heartbeats_.empty();
}

bool Runner::hasPendingLink() {
  const std::shared_ptr<State>& next = membership_.pending();
  return next && next->participant_size() != 0;
}

bool Runner::runCycleLocked(const std::shared_ptr<Context>& ctx,
                            std::unique_lock<std::mutex>& lock) {
  try {
    if (hasPendingSetLeaderLocked() || leader_change_retry_) {
      setLeaderInfoLocked(ctx, lock);
      fulfillStatePromiseForTests();
      pushToAsyncQueueForTests(ctx);
      return true;
    }
    if (leader_.record.SamePerson(ParticipantInfoUser())) {
      fulfillStatePromiseForTests();
      return true;
    }
    checkServerMeetingLock(ctx, lock);
    const LeaderInfo leader = leader_;
    checkMeetingLockRequest(ctx, leader, lock);
    wake_ = false;
    if (am_leader_) {
      try {
        broadcast(ctx, lock, BroadcastCoalesceMode::Periodic);
      } catch (const SetMeetingValueException&) {
        wake_ = true;  // retry at once rather than at the next tick
        throw;
      }
      last_verified_signer_ = me_.ToMapKey();
    } else if (heartbeats_.empty()) {
      // The notice of the leader's heartbeat may have been lost: what the
      // leader stored is read before a missed one is counted. A cycle woken
      // only to look is not a missed heartbeat.
      const bool looked_only = resync_looks_ > 0;
      if (looked_only) --resync_looks_;
      if (!resyncFromStoredHeartbeatLocked(ctx, leader, lock) && !looked_only) {
        throw HeartbeatException(kMissedHeartbeat, "missed heartbeat, leader: " +
                                                       leader.record.get_participant().printf());
      }
    } else {
      const client::LPLHeartbeat heartbeat = std::move(heartbeats_.front());
      heartbeats_.pop_front();
      // A copy of the leader: the lock is released while the chain is read,
      // and a leader change may arrive meanwhile.
      verifyAndApplyHeartbeat(ctx, leader, heartbeat, MonotonicTimestampOptions::Check, lock);
      // A follower named before its leader's first heartbeat found nothing
      // to bootstrap from, and no later leader change may come: the first
      // heartbeat of its leader that it applies completes its bootstrap.
      settleBootstrapStatus(true);
    }
    pushToAsyncQueueForTests(ctx);
  } catch (const HeartbeatException& e) {
    onHeartbeatException(ctx, e);
  } catch (const SetMeetingValueException& e) {
    onHeartbeatException(ctx, HeartbeatException(static_cast<int32_t>(kWriteFailed), e.what()));
  } catch (const std::exception& e) {
    onHeartbeatException(ctx, HeartbeatException(static_cast<int32_t>(kOtherError), e.what()));
  }
  return !escalateLocked(ctx, lock);
}

void Runner::onHeartbeatException(const std::shared_ptr<Context>& /*ctx*/,
                                  const HeartbeatException& e) {
  State& s = *membership_.current();
  s.hb_fails += 1;
  s.hb_fail_msg += e.what();
  s.hb_last_fail_msg = e.what();
  s.hb_fail_reasons.push_back(static_cast<uint32_t>(e.failure_reason()));
}

bool Runner::escalateLocked(const std::shared_ptr<Context>& ctx,
                            std::unique_lock<std::mutex>& lock) {
  fulfillStatePromiseForTests();
  const State& s = *membership_.current();
  const int64_t now = gctx_->GetClock()->MonotonicTime();
  // A record never reset (0) counts as long ago, whatever the monotonic
  // clock's origin: a follower that never applied a heartbeat gives up at
  // its tenth failure.
  const bool long_enough = s.hb_fail_since == 0 || SaturatingSub(now, s.hb_fail_since) >= kGiveUpNs;
  std::vector<HeartbeatFailureServerReason> reasons;
  if (s.hb_fails >= kGiveUpFailures && long_enough) {
    reasons.assign(s.hb_fail_reasons.begin(), s.hb_fail_reasons.end());
  } else if (s.hb_fatal) {
    reasons = {kFatal};
  } else {
    return false;
  }
  const std::string message = s.hb_last_fail_msg;
  // The worker ends here; the meeting is told without the runner's mutex.
  lock.unlock();
  listener_->OnHeartbeatFailure(ctx, message, reasons);
  lock.lock();
  return true;
}

void Runner::setLeaderInfoLocked(const std::shared_ptr<Context>& ctx,
                                 std::unique_lock<std::mutex>& lock) {
  State& current = *membership_.current();
  const ParticipantInfoUser& record = leader_.record;
  if (current.is_locked && !record.IsEmpty() && !current.existingParticipant(record) &&
      !membership_.getNext().existingParticipant(record)) {
    current.hb_fatal = true;
    throw InternalError(kRejectedCode, "Meeting locked policy violated, new leader rejected.",
                        error_reason::kNone);
  }
  pending_leader_change_ = false;
  leader_change_retry_ = false;
  // What "hb" held under an earlier leader is read again when needed.
  stored_heartbeat_.reset();
  const bool is_me = me_.SamePerson(record);
  if (is_me) {
    const std::optional<DeviceKey> own = gctx_->GetDeviceKeyAllowNone();
    if (!own) {
      // The device key is being loaded or replaced: nothing can be compared
      // yet. This cycle fails and the change is applied again at the next.
      am_leader_ = false;
      leader_change_retry_ = true;
      throw ClientException(2001, "setLeaderInfoLocked: no device key to lead with yet",
                            error_reason::kNone);
    }
    if (!leader_.signing_key || !(*leader_.signing_key == own->PublicSigningKey())) {
      // This client would sign under a key the others do not expect; it
      // must not act as leader at all.
      am_leader_ = false;
      current.hb_fatal = true;
      throw ClientException(2, "setLeaderInfoLocked: leader public key mismatch",
                            kLeaderKeyMismatchReason);
    }
  }
  am_leader_ = is_me;
  // The own first rekey as leader may have been made before this change
  // was applied: its rotation waits among a follower's for a heartbeat
  // that names it, and that heartbeat is now this client's to write. Its
  // host hears of it, and of any other it was still waiting for, now, as
  // a leader's host does at once; else its media never moves on.
  if (am_leader_) notifyRecordedKeyRotationsLocked(ctx, std::numeric_limits<uint32_t>::max());
  try {
    tail_link_hash_.clear();
    elapsed_time_checker_.Reset();
    if (am_leader_) {
      bootstrapLeader(ctx, lock);
    } else {
      bootstrapFollower(ctx, lock);
    }
    settleBootstrapStatus(true);
  } catch (const std::exception&) {
    // The change stays applied; the next one bootstraps again.
  }
}

void Runner::bootstrapLeader(const std::shared_ptr<Context>& ctx,
                             std::unique_lock<std::mutex>& lock) {
  const std::shared_ptr<Context> bctx = ctx->Clone();
  bctx->SetBoolValue(kBootstrapContextKey, true);
  if (membership_.current()->isKicked(leader_.record) ||
      membership_.getNext().isKicked(leader_.record)) {
    reject_participant(bctx, leader_.record, "Kicked user rejected from meeting");
  }
  // The list this client followed until now: a retry that finds no heartbeat
  // in "hb" (another participant's write is there) takes it over again.
  std::optional<client::LPLHeartbeat> held;
  if (last_verified_heartbeat_) held = last_verified_heartbeat_->get_hb();
  std::vector<client::LPLChainLink> links;
  Departures departures;
  std::optional<TakenOver> taken;
  for (int attempt = 1;; ++attempt) {
    try {
      links = bootstrapLeaderInitAndBroadcast(bctx, lock, held, departures, taken);
      break;
    } catch (const SetMeetingValueException&) {
      // Departures applied since the take-over (already moved into the list
      // by links that were stored, or still pending) must outlive the list
      // dropped here: the next attempt takes over one that still keys them.
      for (const std::shared_ptr<State>& state : {membership_.current(), membership_.pending()}) {
        if (!state) continue;
        for (const auto& r : state->left) departures.emplace_back(r, ParticipantLeftReasonLeft);
        for (const auto& r : state->kicked) departures.emplace_back(r, ParticipantLeftReasonKicked);
      }
      last_verified_heartbeat_.reset();
      membership_.current() = std::make_shared<State>();
      membership_.pending() = nullptr;
      if (attempt == kBootstrapAttempts) throw SetMeetingValueException();
    }
  }
  if (links.empty()) return;
  // The predecessor's links: verified by the take-over, replaced by the new
  // chain.
  std::vector<std::string> keys;
  keys.reserve(links.size());
  for (const auto& link : links) keys.push_back(ChainLinkKey(LinkHashText(link.state())));
  Relock unlocked(lock);
  VexoAppAdapter* va = gctx_->GetVa();
  for (const auto& key : keys) va->DeleteMeetingValue(bctx, meeting_, key);
}

std::vector<client::LPLChainLink> Runner::bootstrapLeaderInitAndBroadcast(
    const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock,
    const std::optional<client::LPLHeartbeat>& held, const Departures& departures,
    std::optional<TakenOver>& taken) {
  const LeaderInfo prev = past_leader_;
  std::vector<client::LPLChainLink> links;
  std::optional<client::LPLHeartbeat> heartbeat;
  try {
    heartbeat = getLastHeartbeatForBootstrap(ctx, lock);
  } catch (const HeartbeatException& e) {
    // No heartbeat at all: the meeting's first leader has nothing to take
    // over, but must still key itself in and publish.
    if (e.failure_reason() != kHeartbeatEmpty) throw;
    heartbeat = held;
  } catch (const ProtobufParseException&) {
    // "hb" holds what is no heartbeat, which any participant may write: it
    // is no list to take over, and must not keep this client from leading.
    heartbeat = held;
  } catch (const ProtoMessageVersionException&) {
    heartbeat = held;
  }
  // Nor may an older heartbeat written back take this client's list back.
  if (held && heartbeat && heartbeat->data().t() < held->data().t()) heartbeat = held;
  if (heartbeat) {
    // Read with the mutex released: the host's main thread may be waiting
    // for it while the read waits for the main thread.
    auto read_pack = [&](const client::LPLHeartbeat& hb) {
      Relock unlocked(lock);
      return key_packs_->GetWithPKPHash(ctx, protoBytesToHash(hb.leader_pkp_hash()),
                                        PKPVerifyMode_Full);
    };
    std::optional<ParticipantKeyPacks::PKP> named;
    try {
      named = read_pack(*heartbeat);
    } catch (const std::exception&) {
      // A stored value that names no pack: whatever it is, no leader wrote
      // it, and the list this client held is the one to take over.
      if (!held || HeartbeatHash(*heartbeat) == HeartbeatHash(*held)) throw;
      heartbeat = held;
    }
    const ParticipantKeyPacks::PKP pack = named ? *named : read_pack(*heartbeat);
    if (!prev.record.IsEmpty() && pack.ToMapKey() == prev.record.ToMapKey() &&
        trustedBootstrapSignerLocked(prev)) {
      // A retry verifies the held heartbeat again from the store, where
      // another participant may have changed its links since: the list an
      // earlier attempt verified from it is the one to take over then. What
      // the held one fails on at the first attempt still stops the take-over.
      auto take_held = [&] {
        try {
          links = verifyAndApplyHeartbeat(ctx, prev, *held, MonotonicTimestampOptions::Skip, lock);
        } catch (const std::exception&) {
          if (!taken) throw;
          membership_.current() = std::make_shared<State>(taken->state);
          membership_.users() = taken->users;
          last_verified_heartbeat_ = taken->heartbeat;
          tail_link_hash_ = taken->tail;
          links = taken->links;
        }
      };
      try {
        if (held && HeartbeatHash(*heartbeat) == HeartbeatHash(*held)) {
          take_held();
        } else {
          links =
              verifyAndApplyHeartbeat(ctx, prev, *heartbeat, MonotonicTimestampOptions::Skip, lock);
        }
      } catch (const std::exception&) {
        // A stored heartbeat that does not verify (a copy of the last one
        // with a byte changed, another with its t) is anyone's junk, as one
        // that does not parse: the list this client held is the one to take
        // over.
        if (!held || HeartbeatHash(*heartbeat) == HeartbeatHash(*held)) throw;
        take_held();
      }
      if (last_verified_heartbeat_) {
        taken = TakenOver{*membership_.current(), membership_.users(), *last_verified_heartbeat_,
                          tail_link_hash_, links};
      }
    }
  }
  for (const auto& departure : departures) {
    const State& current = *membership_.current();
    const ParticipantInfoUser& record = departure.first;
    const bool kicked = departure.second == ParticipantLeftReasonKicked;
    // Only what differs from the list taken over: its own past departures
    // are there already.
    if (kicked ? current.isKicked(record) : !current.isKeyed(record)) continue;
    membership_.getNext().removeParticipant(record, departure.second, membership_.users());
    if (!kicked) departed_.Track(record);
  }
  membership_.getNext().addKeyedParticipant(me_, &membership_.users());
  if (in_use_generation_) {
    State& current = *membership_.current();
    current.mk_seqno = std::max(current.mk_seqno, *in_use_generation_);
  }
  // This client's first rekey as leader may have come before the change was
  // applied, as a follower's rotation: the removals it made due are applied
  // now, as a leader's rotation applies them.
  drainRemovalQueueLocked(ctx);
  broadcast(ctx, lock, BroadcastCoalesceMode::Always);
  last_verified_signer_ = me_.ToMapKey();
  return links;
}

void Runner::bootstrapFollower(const std::shared_ptr<Context>& ctx,
                               std::unique_lock<std::mutex>& lock) {
  const std::shared_ptr<Context> bctx = ctx->Clone();
  bctx->SetBoolValue(kBootstrapContextKey, true);
  const bool from_store = !last_verified_heartbeat_;
  const client::LPLHeartbeat heartbeat = getLastHeartbeatForBootstrap(bctx, lock);
  // Read with the mutex released, as the heartbeat was.
  const ParticipantKeyPacks::PKP pack = [&] {
    Relock unlocked(lock);
    return key_packs_->GetWithPKPHash(bctx, protoBytesToHash(heartbeat.leader_pkp_hash()),
                                      PKPVerifyMode_Full);
  }();
  const MeetingParticipant::MapKey signer_key = pack.ToMapKey();
  LeaderInfo signer;
  if (!leader_.record.IsEmpty() && leader_.record.ToMapKey() == signer_key) {
    signer = leader_;
  } else if (!past_leader_.record.IsEmpty() && past_leader_.record.ToMapKey() == signer_key &&
             trustedBootstrapSignerLocked(past_leader_)) {
    signer = past_leader_;
  } else {
    return;
  }
  verifyAndApplyHeartbeat(bctx, signer, heartbeat, MonotonicTimestampOptions::Skip, lock);
  bootstrapped_from_store_ = from_store;
}

bool Runner::trustedBootstrapSignerLocked(const LeaderInfo& candidate) const {
  const MeetingParticipant::MapKey key = candidate.record.ToMapKey();
  if (host_named_leaders_.count(key) != 0) return true;
  if (last_verified_signer_) return *last_verified_signer_ == key;
  // No heartbeat verified yet: history is only the host's earlier leaders.
  const bool earlier_leaders =
      host_named_leaders_.size() > (host_named_leaders_.count(leader_.record.ToMapKey()) ? 1u : 0u);
  return !earlier_leaders;
}

client::LPLHeartbeat Runner::getLastHeartbeatForBootstrap(const std::shared_ptr<Context>& ctx,
                                                          std::unique_lock<std::mutex>& lock) {
  if (last_verified_heartbeat_) return last_verified_heartbeat_->get_hb();
  client::LPLHeartbeat fetched;
  {
    Relock unlocked(lock);
    IClock* clock = gctx_->GetClock();
    const std::chrono::milliseconds pause = retryTimeOrZeroDuringTests(kHeartbeatReadPause);
    for (int read = 1;; ++read) {
      const std::vector<std::vector<uint8_t>> values =
          gctx_->GetVa()->GetMeetingValues(ctx, meeting_, {constants::kMeetingValueKeyHeartbeat});
      if (!values.empty() && !values.front().empty()) {
        fetched = ParseHeartbeat(bytesToProtoBytes(values.front()));
        break;
      }
      pauseOn(clock, pause);
      if (read == kHeartbeatReads) {
        throw HeartbeatException(kHeartbeatEmpty, "heartbeat empty in meeting value store");
      }
    }
  }
  if (!am_leader_ && !heartbeats_.empty()) {
    const client::LPLHeartbeat newest = heartbeats_.back();
    heartbeats_.clear();
    if (newest.data().t() > fetched.data().t()) return newest;
  }
  return fetched;
}

void Runner::reject_participant(const std::shared_ptr<Context>& ctx,
                                const ParticipantInfoUser& record, const std::string& text) {
  listener_->OnParticipantRejected(ctx, record.get_participant());
  throw InternalError(kRejectedCode, text, error_reason::kNone);
}

void Runner::settleBootstrapStatus(bool resolve) {
  try {
    if (bootstrap_status_->IsResolved()) return;
    if (resolve) {
      bootstrap_status_->Resolve(Empty());
    } else {
      bootstrap_status_->Reject(std::make_exception_ptr(InternalError(
          1, "bootstrap won't happen since LPL has shutdown", kBootstrapAbandonedReason)));
    }
  } catch (const InternalError&) {
    // Settled meanwhile: the first outcome stays.
  }
}

void Runner::notify() { gctx_->GetClock()->cond_notify_one(&cv_); }

void Runner::OnLPLHeartbeat(const std::shared_ptr<Context>& ctx,
                            const client::LPLHeartbeat& heartbeat) {
  RequireWorkerThread(ctx, "OnLPLHeartbeat", __LINE__);
  std::unique_lock<std::mutex> lock(mutex_);
  if (am_leader_) {
    if (onOwnHeartbeatEchoLocked(heartbeat)) {
      heartbeats_.clear();
      return;
    }
    // Another's heartbeat: the host may already have named its author
    // leader, and this runner hears of that after it. It is kept for the
    // follower this runner then becomes, since the new leader's later
    // heartbeats chain on it; a leader that stays drops it with its next
    // stored heartbeat.
    heartbeats_.push_back(heartbeat);
    if (heartbeats_.size() > kMaxQueuedHeartbeats) heartbeats_.pop_front();
    return;
  }
  // The newest heartbeats are the ones that apply; the chain of the newest
  // brings back whatever the links of those let go carried. A heartbeat of
  // the leader let go is remembered, since the next one names it.
  heartbeats_.push_back(heartbeat);
  if (heartbeats_.size() > kMaxQueuedHeartbeats) {
    noteSkippedHeartbeatLocked(heartbeats_.front());
    heartbeats_.pop_front();
  }
  lock.unlock();
  notify();
}

void Runner::OnKeyRotation(const std::shared_ptr<Context>& ctx, const uint32_t& generation,
                           const std::chrono::milliseconds& delay) {
  RequireWorkerThread(ctx, "OnKeyRotation", __LINE__);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!in_use_generation_ || generation > *in_use_generation_) in_use_generation_ = generation;
  State& current = *membership_.current();
  if (!am_leader_) {
    key_rotations_.push_back(
        KeyRotation{generation, gctx_->GetClock()->MonotonicTime(), delay.count()});
    if (generation <= current.mk_seqno) {
      notifyRecordedKeyRotationsLocked(ctx, generation);
      return;
    }
    // A seed for a generation no heartbeat applied here has named yet: if
    // the notice of that heartbeat was lost, the stored one brings it. The
    // leader may store it after the seed arrives: a few ticks look again.
    resync_looks_ = kResyncLooks;
    wake_ = true;
    lock.unlock();
    notify();
    return;
  }
  if (generation <= current.mk_seqno) return;
  current.mk_seqno = generation;
  wake_ = true;
  drainRemovalQueueLocked(ctx);
  notifyKeyRotation(ctx, generation, delay);
  lock.unlock();
  notify();
}

void Runner::notifyKeyRotation(const std::shared_ptr<Context>& ctx, const uint32_t& generation,
                               const std::chrono::milliseconds& delay) {
  if (delay.count() < 0) return;
  try {
    gctx_->GetVa()->OnKeyRotation(ctx, meeting_, generation, static_cast<uint64_t>(delay.count()));
  } catch (const std::exception&) {
    // The host misses this notice; the list goes on.
  }
}

void Runner::OnServerMeetingLockChanged(const std::shared_ptr<Context>& ctx, bool locked) {
  RequireWorkerThread(ctx, "OnServerMeetingLockChanged", __LINE__);
  bool was_locked = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_locked = membership_.current()->is_locked;
    server_lock_ = locked;
  }
  if (!was_locked && locked) SetMeetingLock(ctx, true);
  notify();
}

void Runner::OnLeaderChange(const std::shared_ptr<Context>& ctx,
                            const std::pair<LeaderInfo, LeaderInfo>& leaders) {
  RequireWorkerThread(ctx, "OnLeaderChange", __LINE__);
  const LeaderInfo& next = leaders.first;
  bool code_changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (next.record.IsEmpty() || next.record.SamePerson(leader_.record)) return;
    code_changed =
        !leader_.record.IsEmpty() && next.security_code &&
        leader_.record.get_device_public_key_hex() != next.record.get_device_public_key_hex();
    pending_leader_change_ = true;
    // A meeting that cannot place the stored heartbeat (another participant
    // wrote "hb") names no previous leader: the one this runner knew led
    // before is the best answer.
    past_leader_ = leaders.second.record.IsEmpty() ? leader_ : leaders.second;
    leader_ = next;
    host_named_leaders_.insert(next.record.ToMapKey());
  }
  if (code_changed) {
    gctx_->GetManager()->PushOrRunTask(ctx,
                                       std::make_unique<OnLeaderSecurityCodeChangedTask>(meeting_));
  }
  notify();
}

void Runner::Shutdown(const std::shared_ptr<Context>& ctx) {
  if (std::this_thread::get_id() == worker_.get_id()) {
    // Joining itself would never return.
    throw InternalError(1, "Shutdown: must not be called on lpl_worker", error_reason::kNone);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_) return;
    shutdown_ = true;
  }
  notify();
  if (worker_.joinable()) worker_.join();
  // A worker that ended before it saw the flag (it gave up) left the status
  // pending; its waiters must not wait for ever.
  settleBootstrapStatus(false);
  sender_.Shutdown(ctx);
}

void Runner::OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                                    const MeetingParticipant& author) {
  sender_.OnIdentitySharingToken(ctx, author);
}

void Runner::OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx) {
  sender_.OnIdentitySharingTokensReady(ctx);
}

size_t Runner::NumQueuedHeartbeats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return heartbeats_.size();
}

void Runner::InitializeMe(const std::shared_ptr<Context>& /*ctx*/, const ParticipantInfoUser& me) {
  std::lock_guard<std::mutex> lock(mutex_);
  me_ = me;
}

void Runner::AddKeyedParticipant(const std::shared_ptr<Context>& ctx,
                                 const ParticipantInfoUser& record) {
  RequireWorkerThread(ctx, "AddKeyedParticipant", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (membership_.Admit(record)) {
      case Membership::Admission::kKicked:
        // Told with the mutex held, so that no admission slips in between.
        listener_->OnParticipantRejected(ctx, record.get_participant());
        throw InternalError(kRejectedCode, "Kicked user rejected from meeting.",
                            error_reason::kNone);
      case Membership::Admission::kLocked:
        sendMeetingLockRejection(ctx, record);
        throw InternalError(kRejectedCode,
                            "Meeting locked policy violated, new participant rejected.",
                            error_reason::kNone);
      case Membership::Admission::kAlreadyKeyed:
        // Nothing changed, so the worker has nothing new to send: a rekey
        // passes every keyed participant through here.
        return;
      case Membership::Admission::kAdmitted:
        break;
    }
  }
  notify();
}

void Runner::sendMeetingLockRejection(const std::shared_ptr<Context>& ctx,
                                      const ParticipantInfoUser& p) {
  const client::MeetingLockRejection rejection =
      meeting_lock::SignLockRejection(gctx_->GetDeviceKey().GetSigningKeyPair().GetKeyPair());
  const BulletinBoardItem item(me_.get_participant(),
                               constants::kBoardCategoryMeetingLockRejection,
                               protoBytesToBytes(protoSerializeToString(rejection)));
  gctx_->GetManager()->PushTask(
      ctx, std::make_unique<PostToUserTask>(meeting_, item, p.get_participant()));
}

void Runner::RemoveParticipant(const std::shared_ptr<Context>& ctx,
                               const ParticipantInfoUser& record,
                               const ParticipantLeftReason& reason) {
  removeParticipant(ctx, record, record.ToMapKey(), reason);
}

void Runner::RemoveParticipantByMapKey(const std::shared_ptr<Context>& ctx,
                                       const MeetingParticipant::MapKey& key,
                                       const ParticipantLeftReason& reason) {
  removeParticipant(ctx, std::nullopt, key, reason);
}

void Runner::removeParticipant(const std::shared_ptr<Context>& ctx,
                               const std::optional<ParticipantInfoUser>& record,
                               const MeetingParticipant::MapKey& key,
                               ParticipantLeftReason reason) {
  RequireWorkerThread(ctx, "removeParticipant", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!membership_.QueueRemoval(record, key, reason)) return;
  }
  notify();
}

void Runner::drainRemovalQueueLocked(const std::shared_ptr<Context>& /*ctx*/) {
  membership_.DrainRemovalQueue(departed_);
}

bool Runner::IsQueuedForRemoval(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& participant) {
  RequireWorkerThread(ctx, "IsQueuedForRemoval", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  return membership_.IsQueuedForRemoval(participant);
}

void Runner::OnParticipantProfileUpdate(const std::shared_ptr<Context>& ctx,
                                        const ParticipantInfoUser& record) {
  RequireWorkerThread(ctx, "OnParticipantProfileUpdate", __LINE__);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (me_.SamePerson(record)) me_ = record;
    if (!membership_.ProfileUpdate(record)) {
      throw InternalError(2, "OnParticipantProfileUpdate: participant not found",
                          error_reason::kNone);
    }
  }
  notify();
}

void Runner::CheckDeviceKey(const std::shared_ptr<Context>& /*ctx*/, const UserID& uid,
                            const std::string& hwid, const std::string& key_hex) const {
  departed_.Check(uid, hwid, key_hex);
}

void Runner::CheckDeviceKey(const std::shared_ptr<Context>& /*ctx*/, const UserID& uid,
                            const std::string& hwid,
                            const std::function<std::string()>& key_hex) const {
  departed_.Check(uid, hwid, key_hex);
}

bool Runner::IsAlreadyKeyed(const UserID& uid, const MeetingParticipant::MapKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return membership_.AlreadyKeyed(uid, key);
}

tarnik::Hash32 Runner::GetKeyedParticipantPKPHash(const std::shared_ptr<Context>& /*ctx*/,
                                                  const MeetingParticipant& participant) const {
  for (const auto& record : GetKeyedParticipants()) {
    if (record.get_participant() == participant) return protoBytesToHash(record.get_pkp_hash());
  }
  throw ClientException(1,
                        "GetKeyedParticipantPKPHash: unable to find keyed participant PKP hash: "
                        "mp: " +
                            participant.printf(),
                        kKeyedHashNotFoundReason);
}

std::vector<ParticipantInfoUser> Runner::GetKeyedParticipants() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return membership_.Keyed();
}

void Runner::GetKeyedMeetingParticipants(std::vector<MeetingParticipant>* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  membership_.KeyedParticipants(out);
}

ParticipantInfo Runner::GetParticipantInfo(const std::shared_ptr<Context>& ctx) {
  return sender_.GetParticipantInfoAndClearPending(ctx);
}

std::optional<UserID> Runner::UIDForParticipant(const std::shared_ptr<Context>& /*ctx*/,
                                                const MeetingParticipant& participant) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = membership_.users().find(participant.ToMapKey());
  if (found == membership_.users().end()) return std::nullopt;
  return found->second;
}

bool Runner::HoldsApart(const tarnik::Hash32& hash) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_members_.Holds(hash);
}

}  // namespace lpl
}  // namespace halcyx
