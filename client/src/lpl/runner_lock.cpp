// The meeting lock of the participant list: the host's lock changes, the
// requests of hosts and co-hosts that do not lead, and keeping the host's
// server in step with the list.
#include <memory>

#include "core/board_tasks.h"
#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/proto_bytes.h"
#include "lpl/relock.h"
#include "lpl/runner.h"
#include "protocol/meeting_lock/lock_request.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace lpl {

namespace {

// An unanswered request goes out again after this many worker cycles.
constexpr uint64_t kLockRequestRepostCycles = 2;

}  // namespace

// The mutex covers only the copy of me_, so the host is asked for the roles with the mutex free.
// Call this without holding mutex_: it is a plain std::mutex, and locking it again on the same
// thread is undefined behaviour.
bool Runner::allowedToLockMeeting(const std::shared_ptr<Context>& ctx) {
  MeetingParticipant me;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    me = me_.get_participant();
  }
  return allowedToLockMeeting(ctx, me);
}

bool Runner::allowedToLockMeeting(const std::shared_ptr<Context>& ctx,
                                  const MeetingParticipant& participant) {
  // The roles are asked of the host at each call and not kept, so a participant who gains or loses
  // host or co-host gets a different answer the next time.
  const ParticipantRoles roles = gctx_->GetVa()->GetParticipantRoles(ctx, meeting_, participant);
  return roles.IsHost() || roles.IsCohost();
}

client::MeetingLockRequest Runner::createMeetingLockRequest(const std::shared_ptr<Context>& /*ctx*/,
                                                            bool locked) {
  std::string tail;
  {
    // The tail is copied under the mutex and the signing happens after its release. The signature
    // ties the wish to lock or unlock to the list as it stands now; HandleMeetingLockRequest
    // checks it against the leader's own tail.
    std::lock_guard<std::mutex> lock(mutex_);
    tail = tail_link_hash_;
  }
  return meeting_lock::SignLockRequest(gctx_->GetDeviceKey().GetSigningKeyPair().GetKeyPair(),
                                       locked, tail);
}

// Returns the signed request so that the caller can keep it as pending, or nullopt when this
// participant may not lock. A returned request has only been queued as a task, which says nothing
// of its arrival. Takes mutex_ itself several times, so the caller must not hold it.
std::optional<client::MeetingLockRequest> Runner::postMeetingLockRequest(
    const std::shared_ptr<Context>& ctx, const LeaderInfo& leader, bool locked) {
  if (!allowedToLockMeeting(ctx)) return std::nullopt;
  client::MeetingLockRequest request = createMeetingLockRequest(ctx, locked);
  MeetingParticipant me;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    me = me_.get_participant();
  }
  const BulletinBoardItem item(me, constants::kBoardCategoryMeetingLock,
                               protoBytesToBytes(protoSerializeToString(request)));
  gctx_->GetManager()->PushTask(
      ctx, std::make_unique<PostToUserTask>(meeting_, item, leader.record.get_participant()));
  return request;
}

// Needs mutex_ held. Any earlier pending request is overwritten and the cycle count starts again
// at 0, so a repost gets the full wait before the next one.
void Runner::setPendingMeetingLockReqLocked(const client::MeetingLockRequest& request) {
  pending_lock_request_ = PendingLockRequest{request, 0};
}

// Needs mutex_ held, and only marks the work: SetMeetingLock calls notify() once it has released
// the mutex.
void Runner::setMeetingLockState(bool locked) {
  membership_.current()->is_locked = locked;
  // The followers learn of the lock only from a broadcast, which must come
  // now and must carry a link even when nobody joined or left.
  wake_ = true;
  force_link_ = true;
}

// A host or co-host that does not lead sends a request and leaves its own list alone. The leader
// changes the list directly, whatever its own role, since HandleMeetingLockRequest also ends here
// with a change that somebody else asked for. A participant that neither leads nor may lock
// changes nothing.
void Runner::SetMeetingLock(const std::shared_ptr<Context>& ctx, bool locked) {
  RequireWorkerThread(ctx, "SetMeetingLock", __LINE__);
  const bool allowed = allowedToLockMeeting(ctx);
  LeaderInfo leader;
  bool am_leader = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    leader = leader_;
    am_leader = am_leader_;
  }
  if (!am_leader && allowed) {
    const std::optional<client::MeetingLockRequest> request =
        postMeetingLockRequest(ctx, leader, locked);
    if (request) {
      std::lock_guard<std::mutex> lock(mutex_);
      setPendingMeetingLockReqLocked(*request);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leadership is read again because the mutex was free since the first look; a runner that has
    // lost it meanwhile must not change the list.
    if (!am_leader_) return;
    setMeetingLockState(locked);
  }
  notify();
}

// Runs on the leader only; others drop the request. The author's role and membership are checked
// first, then the signature with the device key from the author's key pack, and only then is the
// change made through SetMeetingLock.
void Runner::HandleMeetingLockRequest(const std::shared_ptr<Context>& ctx,
                                      const ParticipantInfoUser& author,
                                      const client::MeetingLockRequest& request) {
  RequireWorkerThread(ctx, "HandleMeetingLockRequest", __LINE__);
  const bool locked = request.sigmat_transport().is_locked();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!am_leader_) return;
  }
  const bool allowed = allowedToLockMeeting(ctx, author.get_participant());
  bool keyed = false;
  if (allowed) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::shared_ptr<State>& pending = membership_.pending();
    // An author in the pending list counts as well as one in the current list. There may be no
    // pending list, hence the null test.
    keyed = membership_.current()->isKeyed(author) || (pending && pending->isKeyed(author));
  }
  meeting_lock::CheckLockRequestAuthor(allowed, keyed, author.printf());
  const ParticipantKeyPacks::PKP& pack =
      key_packs_->GetForMeetingParticipant(ctx, author.get_participant());
  std::string tail;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tail = tail_link_hash_;
  }
  // The tail is the one this leader holds now, not one taken from the request. A follower's repost
  // is signed afresh over its latest tail, so a request made before the list moved on is followed
  // by one that names the newer tail.
  meeting_lock::VerifyLockRequest(request, pack.device_signing_key.PublicKey(), tail);
  SetMeetingLock(ctx, locked);
}

// Enter with the lock held; it is released while the roles are asked and held again afterwards.
// server_lock_ is not written here, so as long as it differs from the list, a later call tells the
// host again.
void Runner::checkServerMeetingLock(const std::shared_ptr<Context>& ctx,
                                    std::unique_lock<std::mutex>& lock) {
  if (server_lock_ == membership_.current()->is_locked) return;
  const LeaderInfo leader = leader_;
  const bool am_leader = am_leader_;
  {
    Relock unlocked(lock);
    if (!allowedToLockMeeting(ctx)) return;
    // A leader that may lock tells its own host; the others leave it to it.
    if (!leader.record.IsEmpty() && !am_leader &&
        allowedToLockMeeting(ctx, leader.record.get_participant())) {
      return;
    }
  }
  // Both values are compared again, since either may have changed while the mutex was free.
  const bool list_locked = membership_.current()->is_locked;
  if (server_lock_ == list_locked) return;
  gctx_->GetVa()->OnMeetingLockChanged(ctx, meeting_, list_locked);
}

// Settles the pending request: dropped once the list agrees or the right to lock is gone, applied
// directly if this runner now leads, otherwise posted again after enough cycles. Enter with the
// lock held; it is released around the role check and the repost.
void Runner::checkMeetingLockRequest(const std::shared_ptr<Context>& ctx, const LeaderInfo& leader,
                                     std::unique_lock<std::mutex>& lock) {
  if (!pending_lock_request_) return;
  const bool locked = pending_lock_request_->request.sigmat_transport().is_locked();
  if (membership_.current()->is_locked == locked) {
    pending_lock_request_.reset();
    return;
  }
  if (am_leader_) {
    pending_lock_request_.reset();
    setMeetingLockState(locked);
    return;
  }
  // The host may replace the request while the mutex is released; the one
  // replaced is then not touched again.
  const std::string signature = pending_lock_request_->request.signature();
  auto replaced = [&] {
    return !pending_lock_request_ || pending_lock_request_->request.signature() != signature;
  };
  bool allowed = false;
  {
    Relock unlocked(lock);
    allowed = allowedToLockMeeting(ctx);
  }
  if (replaced()) return;
  if (!allowed) {
    pending_lock_request_.reset();
    return;
  }
  // With a limit of 2, a request stored at 0 goes to 1 on the first check and waits, then to 2 on
  // the second and is posted again, which puts the count back to 0.
  pending_lock_request_->cycles += 1;
  if (pending_lock_request_->cycles < kLockRequestRepostCycles) return;
  std::optional<client::MeetingLockRequest> request;
  {
    Relock unlocked(lock);
    request = postMeetingLockRequest(ctx, leader, locked);
  }
  // The mutex was free during the repost, so a newer request may be pending by now; storing the
  // repost over it would lose the host's latest choice.
  if (replaced()) return;
  if (request) setPendingMeetingLockReqLocked(*request);
}

}  // namespace lpl
}  // namespace halcyx
