/*
 * Tells the host what changed between the participant list it last heard of and the newest one,
 * leaving at least a second between events. Send only parks a copy; the worker thread turns it
 * into pending_, merges the verified identities in, compares it with last_sent_ and calls the host
 * adapter. last_sent_ advances after that call returns, so a call that throws leaves dirty_ set
 * and the change is tried again. Newly keyed participants then go to the identity manager, whose
 * answers return through SendUserIdentity and cause another comparison.
 */
#include "lpl/participant_info_sender.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/vexo_app_adapter.h"
#include "foundation/clock.h"
#include "foundation/worker_pool.h"
#include "lpl/meeting_label.h"

namespace halcyx {
namespace lpl {

namespace {

// At most one host event per this much monotonic time; also the worker's
// wait when nothing holds it off.
constexpr int64_t kEventSpacingNs = 1'000'000'000;

// changed tells whether `older` lacks `record` or holds it otherwise.
bool changed(const ParticipantsByMapKey& older, const ParticipantInfoUser& record) {
  const ParticipantInfoUser* known = older.find(record.ToMapKey());
  return known == nullptr || !known->SameComplete(record);
}
// The list's type picks the lookup key, the uid here and the map key above, so a list is searched
// by the key it is indexed on.
bool changed(const ParticipantsByUserID& older, const ParticipantInfoUser& record) {
  const ParticipantInfoUser* known = older.find(record.get_uid());
  return known == nullptr || !known->SameComplete(record);
}

template <typename List>
std::vector<ParticipantInfoUser> toVector(const List& list) {
  return std::vector<ParticipantInfoUser>(list.begin(), list.end());
}

}  // namespace

// Example: last sent keyed A and B, pending keyed an unchanged A and a new C, with B named
// nowhere. Then info.keyed and newly_keyed are both [C], info.left is [B] and reserved is 2.
ParticipantInfoDiff getDiff(const State& last_sent, const State& pending,
                            const ParticipantInfoUser& own) {
  ParticipantInfoDiff diff;
  ParticipantInfo& info = diff.info;
  for (const auto& record : pending.keyed) {
    if (changed(last_sent.keyed, record)) info.keyed.push_back(record);
  }
  for (const auto& record : pending.kicked) {
    if (changed(last_sent.kicked, record)) info.kicked.push_back(record);
  }
  // Indexed rather than a plain vector, because two loops add to it: this one and the one over
  // last_sent.keyed below.
  ParticipantsByMapKey left;
  for (const auto& record : pending.left) {
    if (changed(last_sent.left, record)) left.insertOrMergeBack(record, mergeParticipantUserWhole);
  }
  for (const auto& record : pending.keyed) {
    if (!last_sent.keyed.contains(record.ToMapKey())) diff.newly_keyed.push_back(record);
  }
  // A participant the host saw keyed and the newer state no longer names at
  // all has gone: the host hears of it as left.
  for (const auto& record : last_sent.keyed) {
    if (!pending.isKeyed(record) && !pending.isLeft(record) && !pending.isKicked(record)) {
      left.insertOrMergeBack(record, mergeParticipantUserWhole);
    }
  }
  info.left = toVector(left);
  // The own record rides along but is not compared: if nothing else differs, Empty() stays true
  // and a new own record waits for the next event.
  info.own = own;
  // Tested before the cast, which would wrap: 4294967296 participants would become 0. The throw
  // reaches the worker's catch before the host was told anything.
  if (pending.keyed.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::overflow_error("getDiff: the keyed count does not fit 32 bits");
  }
  info.reserved = static_cast<uint32_t>(pending.keyed.size());
  info.total_left = pending.total_left;
  info.total_kicked = pending.total_kicked;
  info.is_locked = pending.is_locked;
  // Lets a total or the lock cause an event by itself: if only is_locked turns true, the three
  // lists are empty and the host is still told.
  diff.totals_or_lock_changed = last_sent.total_left != pending.total_left ||
                                last_sent.total_kicked != pending.total_kicked ||
                                last_sent.is_locked != pending.is_locked;
  return diff;
}

ParticipantInfo FullParticipantInfo(const State& state, const ParticipantInfoUser& own) {
  ParticipantInfo info;
  info.keyed = toVector(state.keyed);
  info.left = toVector(state.left);
  info.kicked = toVector(state.kicked);
  info.own = own;
  info.total_left = state.total_left;
  info.total_kicked = state.total_kicked;
  info.is_locked = state.is_locked;
  return info;
}

OnParticipantInfoChangedSender::OnParticipantInfoChangedSender(
    GlobalContext* gctx, const MeetingDesc& meeting, const MeetingParticipant& me,
    identity::ISelfIdentityCallback* self_identity, bool make_identity_manager)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "LPL-OPICSender", MeetingLoggerLabel(meeting, me)),
      meeting_(meeting) {
  // Set before the thread starts, because the worker reads identity_manager_ and the constructor
  // writes it without the mutex.
  if (make_identity_manager) {
    identity_manager_ = std::make_unique<identity::MeetingIdentitiesManager>(
        gctx, *this, self_identity, meeting, me);
  }
  worker_ = std::thread([this] {
    RunThreadEntry(
        "opic_worker", [this] { workerLoop(); }, this);
  });
}

OnParticipantInfoChangedSender::~OnParticipantInfoChangedSender() {
  try {
    Shutdown(Context::NewWorkerThreadContext(Context::SourceApplication::kDefault));
  } catch (...) {
    // Shutdown joins before anything in it can throw; nothing is left to do.
  }
}

OnParticipantInfoChangedSender::Handed::Handed(const State& state)
    : keyed(state.keyed.begin(), state.keyed.end()),
      left(state.left.begin(), state.left.end()),
      kicked(state.kicked.begin(), state.kicked.end()),
      total_left(state.total_left),
      total_kicked(state.total_kicked),
      is_locked(state.is_locked) {}

State OnParticipantInfoChangedSender::Handed::ToState() const {
  State state;
  for (const auto& r : keyed) state.keyed.insertOrMergeBack(r, mergeParticipantUserWhole);
  for (const auto& r : left) state.left.insertOrMergeBack(r, mergeParticipantUserWhole);
  for (const auto& r : kicked) state.kicked.insertOrMergeBack(r, mergeParticipantUserWhole);
  state.total_left = total_left;
  state.total_kicked = total_kicked;
  state.is_locked = is_locked;
  return state;
}

void OnParticipantInfoChangedSender::takeHandedLocked() {
  // With nothing handed in, pending_ keeps a change that could not be sent. handed_ is reset only
  // after ToState returned, so a throw there loses no state.
  if (!handed_) return;
  pending_ = handed_->ToState();
  handed_.reset();
}

void OnParticipantInfoChangedSender::Send(const State& state, const ParticipantInfoUser& own) {
  auto handed = std::make_unique<Handed>(state);
  std::unique_ptr<Handed> replaced;  // let go after the mutex
  std::lock_guard<std::mutex> lock(mutex_);
  // A state not yet taken up is replaced, not queued: of three Sends during one wait, only the
  // third is compared. Locals are destroyed in reverse order, so the mutex is released before the
  // old copy is freed.
  replaced = std::exchange(handed_, std::move(handed));
  dirty_ = true;
  own_ = own;
}

void OnParticipantInfoChangedSender::SendUserIdentity(const std::shared_ptr<Context>& /*ctx*/,
                                                      const MeetingParticipant& participant,
                                                      const ParticipantInfoUserIdentity& identity,
                                                      const std::string& /*error*/) {
  const MeetingParticipant::MapKey key = participant.ToMapKey();
  std::lock_guard<std::mutex> lock(mutex_);
  // currentLocked takes up a parked state first, so a participant keyed by a Send the worker has
  // not seen yet is already accepted here.
  if (!currentLocked().keyed.contains(key)) return;
  pending_identities_[key] = identity;
  // If dirty_ is set, pending_ already awaits comparison, and overwriting it with last_sent_ would
  // lose that state.
  if (!dirty_) {
    // Compare the same state again, now with the identity in it.
    pending_ = last_sent_;
    dirty_ = true;
  }
}

void OnParticipantInfoChangedSender::OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                                                            const MeetingParticipant& author) {
  if (!identity_manager_) return;
  ParticipantInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const ParticipantInfoUser* record = currentLocked().keyed.find(author.ToMapKey());
    if (record == nullptr) return;
    info.keyed.push_back(*record);
    info.reserved = static_cast<uint32_t>(last_sent_.keyed.size());
  }
  identity_manager_->ProcessParticipantInfo(ctx, info);
}

void OnParticipantInfoChangedSender::OnIdentitySharingTokensReady(
    const std::shared_ptr<Context>& ctx) {
  if (!identity_manager_) return;
  ParticipantInfo info;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    info = FullParticipantInfo(currentLocked(), own_);
  }
  identity_manager_->ProcessParticipantInfo(ctx, info);
}

ParticipantInfo OnParticipantInfoChangedSender::GetParticipantInfoAndClearPending(
    const std::shared_ptr<Context>& ctx) {
  // Under the lock, so that no event of an older comparison can be queued
  // between the clearing and the answer.
  std::lock_guard<std::mutex> lock(mutex_);
  gctx_->GetVa()->ClearOPICs(ctx, meeting_);
  // Answers from last_sent_ because the next difference is computed against it: this is the base
  // the host must hold for that event to fit.
  return FullParticipantInfo(last_sent_, own_);
}

void OnParticipantInfoChangedSender::Shutdown(const std::shared_ptr<Context>& ctx) {
  std::call_once(shutdown_once_, [&] {
    {
      // Set under the mutex, so that a worker between testing its condition and falling asleep
      // cannot miss the notification.
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
    }
    gctx_->GetClock()->cond_notify_all(&cv_);
    if (identity_manager_) identity_manager_->Shutdown(ctx);
    if (worker_.joinable()) worker_.join();
  });
}

// Each pass first sits out the time up to next_event_ns_, then waits for a change. Example: an
// event at 5.0 s sets the limit to 6.0 s; a Send at 5.3 s is compared at about 6.0 s, because
// dirty_ is then already true and the second wait ends at once.
void OnParticipantInfoChangedSender::workerLoop() {
  IClock* const clock = gctx_->GetClock();
  for (;;) {
    const std::shared_ptr<Context> ctx =
        Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t now = clock->MonotonicTime();
    if (now < next_event_ns_) {
      // Too soon after the last event: nothing but Shutdown ends this wait,
      // and a change handed in meanwhile goes out when it ends.
      clock->cond_wait_for(&cv_, lock, SaturatingSub(next_event_ns_, now),
                           [this] { return shutdown_; });
      if (shutdown_) return;
      continue;
    }
    clock->cond_wait_for(&cv_, lock, kEventSpacingNs, [this] { return shutdown_ || dirty_; });
    if (shutdown_) return;
    try {
      tickLocked(ctx, lock);
    } catch (const std::exception&) {
      // The tick is abandoned; what the host was not told stays pending,
      // and is tried again a second later rather than at once: a failure
      // that repeats must not spin.
      if (!lock.owns_lock()) lock.lock();
      // Set here as well, because a throw ahead of the host call, such as getDiff's overflow
      // error, comes before tickLocked moves the limit.
      next_event_ns_ = SaturatingAdd(clock->MonotonicTime(), kEventSpacingNs);
    } catch (...) {
      std::terminate();
    }
  }
}

// Entries stay in pending_identities_ after the merge: each state from Send replaces pending_
// whole and has to be given the verified fields again.
void OnParticipantInfoChangedSender::mergeIdentitiesLocked() {
  for (auto it = pending_identities_.begin(); it != pending_identities_.end();) {
    ParticipantInfoUser* record = pending_.keyed.find(it->first);
    if (record == nullptr) {
      it = pending_identities_.erase(it);
      continue;
    }
    const ParticipantInfoUserIdentity& verified = it->second;
    ParticipantInfoUserIdentity* identity = record->mutable_identity();
    identity->set_verification_status(verified.get_verification_status());
    identity->set_email(verified.get_email());
    VerifiedIdentityAttestationData data = verified.get_identity_attestation_data();
    identity->set_identity_attestation_data(std::move(data));
    identity->set_adn(verified.get_adn());
    identity->set_has_idp_attestation(verified.get_has_idp_attestation());
    identity->set_contact_history(verified.get_contact_history());
    ++it;
  }
}

void OnParticipantInfoChangedSender::tickLocked(const std::shared_ptr<Context>& ctx,
                                                std::unique_lock<std::mutex>& lock) {
  if (!dirty_) return;
  takeHandedLocked();
  mergeIdentitiesLocked();
  ParticipantInfoDiff diff = getDiff(last_sent_, pending_, own_);
  if (diff.Empty()) {
    // next_event_ns_ is left alone, so a real change that follows is not held off by an event that
    // was not sent.
    dirty_ = false;
    return;
  }
  next_event_ns_ = SaturatingAdd(gctx_->GetClock()->MonotonicTime(), kEventSpacingNs);
  gctx_->GetVa()->OnParticipantInfoChanged(ctx, meeting_, diff.info);

  // The host has it: only now does it count as told.
  for (const auto& record : diff.info.keyed) last_sent_.addKeyedParticipant(record, nullptr);
  for (const auto& record : diff.info.left) last_sent_.removeParticipant(record, nullptr);
  for (const auto& record : diff.info.kicked) last_sent_.kickParticipant(record, nullptr);
  // Copied rather than counted: the operations above count departures of
  // their own, which would make the totals differ from the next state's for
  // ever.
  last_sent_.total_left = pending_.total_left;
  last_sent_.total_kicked = pending_.total_kicked;
  last_sent_.is_locked = pending_.is_locked;
  dirty_ = false;
  // With dirty_ false, currentLocked answers from last_sent_, and both Send and SendUserIdentity
  // lead to a fresh pending_ before it is compared, so the old records can be let go.
  pending_ = State();

  if (identity_manager_) {
    ParticipantInfo for_verifier = std::move(diff.info);
    for_verifier.keyed = std::move(diff.newly_keyed);
    // dirty_ was cleared before this unlock, so a Send or SendUserIdentity arriving while the
    // manager works sets it again and is not lost.
    lock.unlock();
    identity_manager_->ProcessParticipantInfo(ctx, for_verifier);
    lock.lock();
  }
}

}  // namespace lpl
}  // namespace halcyx
