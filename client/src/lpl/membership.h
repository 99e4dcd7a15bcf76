// The membership half of a meeting's participant list: the current and the
// pending state, the index from participant to user, the removal queue and
// the device keys of departed users.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "lpl/state.h"

namespace halcyx {
namespace lpl {

// DepartedDevices records the device keys with which users' devices left.
// It locks itself; a caller may hold the runner mutex, never the other way
// round.
//
// It is bounded as the list's departed participants are: at most
// kMaxDevices devices, a device that leaves again moving to the newest
// place, and the oldest forgotten once a new one would pass the bound. A
// device holds at most two keys: with two different ones every check fails
// already, and more would change no answer.
class DepartedDevices {
 public:
  static constexpr size_t kMaxDevices = State::kPastLimit;
  static constexpr size_t kMaxKeysPerDevice = 2;

  // Track adds the record's device key to those of its (user, device).
  void Track(const ParticipantInfoUser& p);
  size_t size() const;
  // Check returns when (uid, hwid) never left, or left only with `key_hex`;
  // otherwise throws InternalError code 1 (reason 83) "device key doesn't
  // match user_id=" uid "; hw_id=" hwid.
  void Check(const UserID& uid, const std::string& hwid, const std::string& key_hex) const;
  // Check with `key_hex` worked out only when (uid, hwid) has left, since
  // that is rare and the hexadecimal costs more than the lookup.
  void Check(const UserID& uid, const std::string& hwid,
             const std::function<std::string()>& key_hex) const;

 private:
  using Device = std::pair<UserID, std::string>;
  struct Entry {
    std::unordered_set<std::string> keys;
    std::list<Device>::iterator place;  // in order_
  };
  mutable std::mutex mutex_;
  std::map<Device, Entry> keys_;  // guarded by mutex_
  std::list<Device> order_;       // guarded by mutex_; least recently departed first
};

// Membership holds the list's states and queues. It does no locking: the
// runner holds its mutex around every call.
class Membership {
 public:
  // Admission is what admitting a participant came to.
  enum class Admission { kAdmitted, kAlreadyKeyed, kKicked, kLocked };

  // RemovalRequest is one queued removal; `mk_seqno` is the current state's
  // generation when it was queued.
  struct RemovalRequest {
    ParticipantInfoUser record;
    uint32_t mk_seqno = 0;
    ParticipantLeftReason reason = ParticipantLeftReasonLeft;
  };

  // current is the last state broadcast or verified; never null. pending is
  // the changes since, null until the first; getNext creates it.
  std::shared_ptr<State>& current() { return state_; }
  const std::shared_ptr<State>& current() const { return state_; }
  std::shared_ptr<State>& pending() { return next_; }
  const std::shared_ptr<State>& pending() const { return next_; }
  State& getNext();
  UserIndex& users() { return users_; }
  const UserIndex& users() const { return users_; }
  // TrimUsers bounds the user index as the departed list is bounded: once
  // it holds more than kPastLimit participants beyond those the current and
  // the pending state list, it keeps only the listed ones.
  void TrimUsers();

  // Admit keys `p` in the pending state unless the user is kicked in the
  // current or pending state, or the current state is locked and `p` is
  // none of its or the pending state's participants. A participant keyed
  // in either state is left as it is.
  Admission Admit(const ParticipantInfoUser& p);

  // QueueRemoval queues the removal of `record`, or without one of the
  // current state's keyed or else departed record with `key`; false, and
  // nothing queued, when there is neither.
  bool QueueRemoval(const std::optional<ParticipantInfoUser>& record,
                    const MeetingParticipant::MapKey& key, ParticipantLeftReason reason);
  // DrainRemovalQueue applies, in queue order, each request queued at a
  // generation below the current state's, and takes it out of the queue:
  // reason 0 kicks, reason 1 moves to left and records the departed device
  // key; a participant already there is left alone. Later requests stay.
  void DrainRemovalQueue(DepartedDevices& departed);
  // IsQueuedForRemoval is whether a request for `mp` waits in the queue.
  bool IsQueuedForRemoval(const MeetingParticipant& mp) const;
  size_t QueuedRemovals() const { return removals_.size(); }

  // ProfileUpdate writes `p` over its record in the pending keyed list, or
  // the pending left list, whichever of the two states holds it there;
  // false when neither does.
  bool ProfileUpdate(const ParticipantInfoUser& p);

  // AlreadyKeyed is whether Admit would leave a participant with map key
  // `key` of user `uid` as it is: keyed in the current or pending state,
  // and the user kicked in neither.
  bool AlreadyKeyed(const UserID& uid, const MeetingParticipant::MapKey& key) const;

  // Keyed is a copy of the current state's keyed records, front to back.
  std::vector<ParticipantInfoUser> Keyed() const;
  // KeyedParticipants puts the participants of those records, front to
  // back, in `*out`, assigned over what it holds so that its storage is
  // used again.
  void KeyedParticipants(std::vector<MeetingParticipant>* out) const;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<State> next_;
  UserIndex users_;
  std::vector<RemovalRequest> removals_;
};

}  // namespace lpl
}  // namespace halcyx
