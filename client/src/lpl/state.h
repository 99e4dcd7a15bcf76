// The leader participant list's state: who is keyed into the meeting, who
// has left and who was removed by the host, with the running totals and the
// heartbeat failure record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/records.h"
#include "host/host_interfaces.h"

namespace halcyx {
namespace lpl {

// MergeParticipant folds an incoming record into a stored one with the same
// key.
using MergeParticipant = std::function<void(ParticipantInfoUser& stored,
                                            const ParticipantInfoUser& incoming)>;

// mergeParticipantUserWhole makes the stored record a copy of the incoming
// one.
void mergeParticipantUserWhole(ParticipantInfoUser& stored, const ParticipantInfoUser& incoming);

// ByMapKey and ByUserID name how a list finds its records.
struct ByMapKey {
  using Key = MeetingParticipant::MapKey;
  using Hash = std::hash<MeetingParticipant::MapKey>;
  static Key Of(const ParticipantInfoUser& record) { return record.ToMapKey(); }
};
struct ByUserID {
  using Key = UserID;
  struct Hash {
    size_t operator()(const UserID& uid) const { return std::hash<std::string>()(uid); }
  };
  static Key Of(const ParticipantInfoUser& record) { return record.get_uid(); }
};

// IndexedParticipantList keeps records in insertion order with a hash index
// from key to record, so that membership tests and removals by key do not
// scan. Copies rebuild the index for their own records.
template <typename KeyPolicy>
class IndexedParticipantList {
 public:
  using Key = typename KeyPolicy::Key;
  using const_iterator = std::list<ParticipantInfoUser>::const_iterator;

  IndexedParticipantList() { index_.max_load_factor(1.0f); }
  IndexedParticipantList(const IndexedParticipantList& other) : IndexedParticipantList() {
    for (const auto& record : other.records_) pushBack(record);
  }
  IndexedParticipantList& operator=(const IndexedParticipantList& other) {
    if (this != &other) {
      records_.clear();
      index_.clear();
      for (const auto& record : other.records_) pushBack(record);
    }
    return *this;
  }
  // Moves keep the index: list iterators stay valid across a list's move.
  IndexedParticipantList(IndexedParticipantList&&) noexcept = default;
  IndexedParticipantList& operator=(IndexedParticipantList&&) noexcept = default;

  bool contains(const Key& key) const { return index_.count(key) != 0; }
  // find is the record stored under `key`, or null when there is none. A
  // record changed through the pointer must keep its key.
  const ParticipantInfoUser* find(const Key& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &*found->second;
  }
  ParticipantInfoUser* find(const Key& key) {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &*found->second;
  }
  // erase drops the record with `key`; an absent key changes nothing.
  void erase(const Key& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    records_.erase(found->second);
    index_.erase(found);
  }
  // erase at a position returns the position after it.
  const_iterator erase(const_iterator position) {
    index_.erase(KeyPolicy::Of(*position));
    return records_.erase(position);
  }
  // insertOrMergeBack merges `record` into the stored record with its key,
  // or appends it when there is none; insertOrMergeFront puts a new record
  // first instead.
  void insertOrMergeBack(const ParticipantInfoUser& record, const MergeParticipant& merge) {
    if (!mergeIfPresent(record, merge)) pushBack(record);
  }
  // insertOrMergeBack of a record the caller gives up, filed under `key`
  // (its own): a new record is moved in, and the key is made only once.
  void insertOrMergeBack(Key key, ParticipantInfoUser&& record, const MergeParticipant& merge) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      merge(*found->second, record);
      return;
    }
    records_.push_back(std::move(record));
    index_.emplace(std::move(key), std::prev(records_.end()));
  }
  void insertOrMergeFront(const ParticipantInfoUser& record, const MergeParticipant& merge) {
    if (mergeIfPresent(record, merge)) return;
    records_.push_front(record);
    index_[KeyPolicy::Of(record)] = records_.begin();
  }
  // popFront and popBack drop the first and the last record; on an empty
  // list they do nothing.
  void popFront() {
    if (!records_.empty()) erase(records_.cbegin());
  }
  void popBack() {
    if (!records_.empty()) erase(std::prev(records_.cend()));
  }

  size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const_iterator begin() const { return records_.cbegin(); }
  const_iterator end() const { return records_.cend(); }
  const ParticipantInfoUser& front() const { return records_.front(); }

 private:
  bool mergeIfPresent(const ParticipantInfoUser& record, const MergeParticipant& merge) {
    auto found = index_.find(KeyPolicy::Of(record));
    if (found == index_.end()) return false;
    merge(*found->second, record);
    return true;
  }
  void pushBack(const ParticipantInfoUser& record) {
    records_.push_back(record);
    index_[KeyPolicy::Of(record)] = std::prev(records_.end());
  }

  std::list<ParticipantInfoUser> records_;
  std::unordered_map<Key, std::list<ParticipantInfoUser>::iterator, typename KeyPolicy::Hash>
      index_;
};

using ParticipantsByMapKey = IndexedParticipantList<ByMapKey>;
using ParticipantsByUserID = IndexedParticipantList<ByUserID>;

// UserIndex maps every participant the list has seen to its user.
using UserIndex = std::unordered_map<MeetingParticipant::MapKey, UserID>;

// State is one version of the list. It does no locking: the runner holds
// its mutex around every call.
//
// Kept by the operations: a map key is in at most one of `keyed` and `left`;
// `left` holds at most `past_limit` records and `kicked` one fewer.
struct State {
  static constexpr uint32_t kPastLimit = 500;

  int64_t t = 0;
  uint32_t v = 0;
  uint32_t mk_seqno = 0;
  ParticipantsByMapKey keyed;  // oldest first
  ParticipantsByMapKey left;   // oldest first
  ParticipantsByUserID kicked;  // most recent first
  // The heartbeat failure record.
  int32_t hb_fails = 0;
  std::string hb_fail_msg;       // the counted failures' texts, one after another
  std::string hb_last_fail_msg;
  std::vector<uint32_t> hb_fail_reasons;
  int64_t hb_fail_since = 0;  // nanoseconds
  bool hb_fatal = false;
  uint32_t total_left = 0;    // entries into `left` over the meeting's life
  uint32_t total_kicked = 0;  // entries into `kicked` over the meeting's life
  bool is_locked = false;
  uint32_t past_limit = kPastLimit;

  // printf is "t=.. v=.. mk_seqno=.. keyed=.. left=.. kicked=..", counts
  // in decimal.
  std::string printf() const;
  size_t participant_size() const { return keyed.size() + left.size() + kicked.size(); }
  // reset_fails clears the failure record and dates it `now_ns`.
  void reset_fails(int64_t now_ns);

  bool isKeyed(const ParticipantInfoUser& p) const { return keyed.contains(p.ToMapKey()); }
  bool isLeft(const ParticipantInfoUser& p) const { return left.contains(p.ToMapKey()); }
  bool isKicked(const ParticipantInfoUser& p) const { return kicked.contains(p.get_uid()); }
  // existingParticipant is whether `p` is keyed, or is a keyed or departed
  // device come back under another uqid (same device key text).
  bool existingParticipant(const ParticipantInfoUser& p) const;

  // addKeyedParticipant keys `p` (taking it out of `left`, whose total
  // stays).
  void addKeyedParticipant(const ParticipantInfoUser& p, UserIndex* user_index);
  // addKeyedParticipant of a record the caller gives up: moved in rather
  // than copied, as a chain update adds every member it reads.
  void addKeyedParticipant(ParticipantInfoUser&& p, UserIndex* user_index);
  // removeParticipant moves `p` to the back of `left`; a first departure
  // counts in total_left and may drop the oldest departed record.
  void removeParticipant(const ParticipantInfoUser& p, UserIndex* user_index);
  // kickParticipant puts a user not yet kicked first in `kicked`, counts it
  // and may drop the oldest; a user already kicked stays as stored.
  void kickParticipant(const ParticipantInfoUser& p, UserIndex* user_index);
  // removeParticipant with a reason kicks for reason 0 and otherwise moves
  // to `left`.
  void removeParticipant(const ParticipantInfoUser& p, ParticipantLeftReason reason,
                         UserIndex& user_index);
};

// StateToString is the long printable form of `state`, every line starting
// with `prefix`; the keyed and the left lists print at most 52 records each.
std::string StateToString(const std::string& prefix, const State* state);

}  // namespace lpl
}  // namespace halcyx
