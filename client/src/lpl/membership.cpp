/*
 * Keeps the participant list as a current state and a pending one, and decides who enters, leaves
 * or changes. Admission and profile updates consult both states but write to the pending one,
 * which getNext creates at the first change. Removals wait in a queue, stamped with the current
 * generation, until that generation has moved on. Draining them also records departed devices in
 * DepartedDevices, whose Check later refuses a device that shows another key.
 */
#include "lpl/membership.h"

#include <algorithm>

#include "foundation/errors.h"

namespace halcyx {
namespace lpl {

namespace {
constexpr int32_t kDeviceKeyMismatchReason = 83;
}  // namespace

void DepartedDevices::Track(const ParticipantInfoUser& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  Device device{p.get_uid(), p.get_device_id()};
  auto found = keys_.find(device);
  if (found == keys_.end()) {
    order_.push_back(device);
    // The device was appended just above, so the last position is its own. List iterators stay
    // valid while other devices come and go, which lets the entry keep its place.
    found = keys_.emplace(std::move(device), Entry{{}, std::prev(order_.end())}).first;
    if (keys_.size() > kMaxDevices) {
      // The map entry goes first, because its key is read from the list node that the next line
      // destroys.
      keys_.erase(order_.front());
      order_.pop_front();
    }
  } else {
    // Splicing relinks the node without copying it, so the stored `place` remains valid.
    order_.splice(order_.end(), order_, found->second.place);
  }
  std::unordered_set<std::string>& keys = found->second.keys;
  if (keys.size() < kMaxKeysPerDevice) keys.insert(p.get_device_public_key_hex());
}

size_t DepartedDevices::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_.size();
}

void DepartedDevices::Check(const UserID& uid, const std::string& hwid,
                            const std::string& key_hex) const {
  Check(uid, hwid, [&key_hex] { return key_hex; });
}

void DepartedDevices::Check(const UserID& uid, const std::string& hwid,
                            const std::function<std::string()>& key_hex) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (keys_.empty()) return;
  const auto found = keys_.find({uid, hwid});
  if (found == keys_.end()) return;
  // Runs under mutex_, which is not recursive: the callback must not call back into this object.
  const std::string hex = key_hex();
  for (const auto& key : found->second.keys) {
    // One differing key is enough to fail. With keys A and B recorded, A fails on B, B fails on A,
    // and C fails on whichever comes first.
    if (key != hex) {
      throw InternalError(1, "device key doesn't match user_id=" + uid + "; hw_id=" + hwid,
                          kDeviceKeyMismatchReason);
    }
  }
}

void Membership::TrimUsers() {
  // A participant in both states counts twice, which only makes trimming later. With sizes 10 and
  // 3, the index is trimmed once it exceeds kPastLimit + 13.
  const size_t listed = state_->participant_size() + (next_ ? next_->participant_size() : 0);
  if (users_.size() <= listed + State::kPastLimit) return;
  UserIndex kept;
  kept.reserve(listed);
  auto keep = [&](const State& s) {
    auto copy = [&](const auto& list) {
      for (const auto& record : list) {
        const auto found = users_.find(record.ToMapKey());
        if (found != users_.end()) kept.insert(*found);
      }
    };
    copy(s.keyed);
    copy(s.left);
    copy(s.kicked);
  };
  keep(*state_);
  if (next_) keep(*next_);
  // Replaced only after both walks, since they look up their entries in the old index.
  users_ = std::move(kept);
}

State& Membership::getNext() {
  if (!next_) next_ = std::make_shared<State>();
  return *next_;
}

Membership::Admission Membership::Admit(const ParticipantInfoUser& p) {
  // A refusal must not even create the pending state.
  const State* next = next_.get();
  // Tested before the keyed check, so a kicked user whose record is still keyed gets kKicked, not
  // kAlreadyKeyed.
  if (state_->isKicked(p) || (next && next->isKicked(p))) return Admission::kKicked;
  if (state_->is_locked && !state_->existingParticipant(p) &&
      !(next && next->existingParticipant(p))) {
    return Admission::kLocked;
  }
  if (state_->isKeyed(p) || (next && next->isKeyed(p))) return Admission::kAlreadyKeyed;
  getNext().addKeyedParticipant(p, &users_);
  return Admission::kAdmitted;
}

bool Membership::QueueRemoval(const std::optional<ParticipantInfoUser>& record,
                              const MeetingParticipant::MapKey& key, ParticipantLeftReason reason) {
  std::optional<ParticipantInfoUser> found = record;
  auto lookIn = [&](const ParticipantsByMapKey& list) {
    for (const auto& r : list) {
      if (r.ToMapKey() == key) return std::optional<ParticipantInfoUser>(r);
    }
    return std::optional<ParticipantInfoUser>();
  };
  if (!found) found = lookIn(state_->keyed);
  if (!found) found = lookIn(state_->left);
  if (!found) return false;
  // A request queued at generation 7 stays through a drain at 7 and is applied by the first drain
  // at 8 or above.
  removals_.push_back(RemovalRequest{*found, state_->mk_seqno, reason});
  return true;
}

void Membership::DrainRemovalQueue(DepartedDevices& departed) {
  // A request leaves the queue once applied, so that a participant admitted
  // again under the same key is not removed by a request of its earlier
  // stay.
  auto due = [this](const RemovalRequest& r) { return r.mk_seqno < state_->mk_seqno; };
  for (const auto& request : removals_) {
    if (!due(request)) continue;
    if (request.reason == ParticipantLeftReasonKicked) {
      if (!state_->isKicked(request.record)) {
        getNext().removeParticipant(request.record, ParticipantLeftReasonKicked, users_);
      }
    } else if (request.reason == ParticipantLeftReasonLeft) {
      // A participant who has already left is not tracked again, so its device keeps its place in
      // the departure order.
      if (!state_->isLeft(request.record)) {
        getNext().removeParticipant(request.record, ParticipantLeftReasonLeft, users_);
        departed.Track(request.record);
      }
    }
  }
  // The same test as in the loop, so exactly the requests visited there go, including those
  // skipped as already applied; the rest keep their order.
  removals_.erase(std::remove_if(removals_.begin(), removals_.end(), due), removals_.end());
}

// Compares whole participants, not map keys, and counts due and later requests alike.
bool Membership::IsQueuedForRemoval(const MeetingParticipant& mp) const {
  return std::any_of(removals_.begin(), removals_.end(), [&](const RemovalRequest& r) {
    return r.record.get_participant() == mp;
  });
}

bool Membership::ProfileUpdate(const ParticipantInfoUser& p) {
  const State* next = next_.get();
  if ((next && next->isKeyed(p)) || state_->isKeyed(p)) {
    getNext().keyed.insertOrMergeBack(p, mergeParticipantUserWhole);
    return true;
  }
  if ((next && next->isLeft(p)) || state_->isLeft(p)) {
    getNext().left.insertOrMergeFront(p, mergeParticipantUserWhole);
    return true;
  }
  // Reached without calling getNext, so an update for an unknown participant creates no pending
  // state.
  return false;
}

bool Membership::AlreadyKeyed(const UserID& uid, const MeetingParticipant::MapKey& key) const {
  const State* next = next_.get();
  // Kicks are looked up by user and keyed records by participant, so one kick covers all of a
  // user's devices.
  if (state_->kicked.contains(uid) || (next && next->kicked.contains(uid))) return false;
  return state_->keyed.contains(key) || (next && next->keyed.contains(key));
}

std::vector<ParticipantInfoUser> Membership::Keyed() const {
  return std::vector<ParticipantInfoUser>(state_->keyed.begin(), state_->keyed.end());
}

void Membership::KeyedParticipants(std::vector<MeetingParticipant>* out) const {
  out->resize(state_->keyed.size());
  size_t i = 0;
  for (const ParticipantInfoUser& record : state_->keyed) (*out)[i++] = record.get_participant();
}

}  // namespace lpl
}  // namespace halcyx
