// The keyed members of a follower's list whose key packs it could not read
// or verify yet: kept apart from the list until their packs verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "foundation/records.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace lpl {

// HeldMembers holds members by pack hash. Their participants are known only
// once their packs are, so the departures applied while any member is held
// are logged, in order: a held member whose participant left after it was
// held is not keyed when its pack comes. The log keeps at most kMaxLog
// departures; older ones are forgotten. No locking: the runner's mutex
// guards it.
class HeldMembers {
 public:
  static constexpr size_t kMaxLog = 500;

  bool empty() const { return members_.empty(); }
  size_t size() const { return members_.size(); }

  // Hold keeps `member` apart under `hash`; a member held again keeps the
  // moment it was first held.
  void Hold(const tarnik::Hash32& hash, const client::LPLMember& member) {
    members_.emplace(hash, Held{member, logged_});
  }
  // Departed logs a departure of `key`, when a member is held.
  void Departed(const MeetingParticipant::MapKey& key) {
    if (members_.empty()) return;
    log_.push_back(key);
    ++logged_;
    if (log_.size() > kMaxLog) log_.pop_front();
  }
  // Holds is whether a member is held under `hash`.
  bool Holds(const tarnik::Hash32& hash) const { return members_.count(hash) != 0; }
  // Hashes are the held members' pack hashes, in order.
  std::vector<tarnik::Hash32> Hashes() const {
    std::vector<tarnik::Hash32> hashes;
    hashes.reserve(members_.size());
    for (const auto& entry : members_) hashes.push_back(entry.first);
    return hashes;
  }
  const client::LPLMember& Member(const tarnik::Hash32& hash) const {
    return members_.at(hash).member;
  }
  // LeftSinceHeld is whether `key` departed after the member of `hash` was
  // held.
  bool LeftSinceHeld(const tarnik::Hash32& hash, const MeetingParticipant::MapKey& key) const {
    const uint64_t since = members_.at(hash).since;
    const uint64_t first = logged_ - log_.size();
    for (size_t i = since > first ? static_cast<size_t>(since - first) : 0; i < log_.size(); ++i) {
      if (log_[i] == key) return true;
    }
    return false;
  }
  // Release lets the member of `hash` go; the log goes with the last one.
  void Release(const tarnik::Hash32& hash) {
    members_.erase(hash);
    if (members_.empty()) log_.clear();
  }
  void Clear() {
    members_.clear();
    log_.clear();
  }

 private:
  struct Held {
    client::LPLMember member;
    uint64_t since = 0;  // departures logged before it was held
  };
  std::map<tarnik::Hash32, Held> members_;
  std::deque<MeetingParticipant::MapKey> log_;  // oldest first
  uint64_t logged_ = 0;                         // departures ever logged
};

}  // namespace lpl
}  // namespace halcyx
