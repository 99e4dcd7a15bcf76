// What the host tells one participant's engine, queued until the heartbeat
// driver delivers it on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/records.h"

namespace halcyx {

class IHalcyx;

namespace test {

// NoticeKind names the IHalcyx operation a notice ends in.
enum class NoticeKind {
  kJoinMeeting,              // JoinMeeting(uid, "", desc, participant)
  kLeaveMeeting,             // LeaveMeeting(desc)
  kParticipantJoin,          // OnParticipantJoin(desc, participant)
  kParticipantLeave,         // OnParticipantLeave(desc, participant, reason)
  kProfileUpdate,            // OnParticipantProfileUpdate(desc, participant)
  kSetLeader,                // SetLeader(desc, participant)
  kLockState,                // SyncMeetingLockServerState(desc, locked)
  kMeetingValueChanged,      // OnMeetingValueChanged(desc, key, value)
  kMeetingValueDeleted,      // OnMeetingValueDeleted(desc, key)
  kBulletinBoardPost,        // OnBulletinBoardPost(desc, item)
  kBulletinBoardItemsReady,  // OnBulletinBoardItemsReady(desc, text)
  kAction,                   // a test's own call, `action`
};

// Notice is one queued call into an engine, as data so that a hook can look
// at it (which key, which category) before it is delivered.
struct Notice {
  NoticeKind kind = NoticeKind::kAction;
  MeetingDesc desc;
  UserID uid;                            // kJoinMeeting
  MeetingParticipant participant;        // roster events and kSetLeader
  int32_t reason = 0;                    // kParticipantLeave: 0 kicked, 1 left
  bool locked = false;                   // kLockState
  std::string key;                       // meeting values
  std::vector<uint8_t> value;            // kMeetingValueChanged, with the version byte
  BulletinBoardItem item;                // kBulletinBoardPost
  std::string text;                      // kBulletinBoardItemsReady: the category
  std::string action_name;               // kAction
  std::function<void(IHalcyx&)> action;  // kAction

  uint64_t seq = 0;       // order of arrival in its queue, from 1
  bool released = false;  // let go after a hold: the hook is not asked again

  // Describe gives the call as a journal line: "OnMeetingValueChanged(m1,k,01aa)".
  std::string Describe() const;
};

// NoticeVerdict is a hook's decision on one notice.
enum class NoticeVerdict {
  kDeliver,    // deliver it now
  kHold,       // set it aside until ReleaseHeld; later notices go on
  kDrop,       // never deliver it
  kDuplicate,  // deliver it twice in a row
};

using NoticeHook = std::function<NoticeVerdict(const Notice& notice)>;

// NoticeFault is a delivery fault of one participant's host, applied before
// the notice hook: which notices it hits and what it does to them.
struct NoticeFault {
  enum class Kind {
    kDrop,       // the notice never arrives
    kDuplicate,  // it arrives twice in a row
    kReorder,    // it arrives `rounds` rounds late, behind what came meanwhile
  };
  Kind kind = Kind::kDrop;
  // hits picks the notices the fault may hit; null picks every meeting-value
  // change and every board post.
  std::function<bool(const Notice&)> hits;
  size_t every = 1;                        // it hits every n-th picked notice, the first included
  size_t limit = static_cast<size_t>(-1);  // and no more than this many
  size_t rounds = 2;                       // kReorder only

  // Values and Posts pick the value changes of `key` and the board posts of
  // `category` ("" for every one).
  static std::function<bool(const Notice&)> Values(const std::string& key = "");
  static std::function<bool(const Notice&)> Posts(const std::string& category = "");
};

// NoticeFaults is the state of a participant's delivery faults: how many
// notices each has picked and hit, and the notices held back for a reorder.
// Only the main thread uses it, under its owner's lock.
class NoticeFaults {
 public:
  NoticeFaults() = default;
  explicit NoticeFaults(std::vector<NoticeFault> faults);

  // Decide is the verdict of the first fault that hits `notice` (kDeliver
  // when none does); a reordered notice is kept here (the verdict is kHold)
  // until Due gives it back, `rounds` calls of Tick later.
  NoticeVerdict Decide(const Notice& notice);
  // Tick ends a round; Due takes the held notices whose round has come, in
  // the order they were held, marked released.
  void Tick() { ++round_; }
  std::vector<Notice> Due();
  // Hits counts the notices hit so far, by every fault together.
  size_t Hits() const { return hits_; }
  size_t Held() const { return delayed_.size(); }

 private:
  struct Delayed {
    uint64_t due;
    Notice notice;
  };
  std::vector<NoticeFault> faults_;
  std::vector<size_t> picked_;  // per fault
  std::vector<size_t> hit_;     // per fault
  std::vector<Delayed> delayed_;
  uint64_t round_ = 0;
  size_t hits_ = 0;
};

// NoticeQueue holds one participant's notices in arrival order. Any thread
// pushes; only the main thread takes. It never calls out while locked: the
// hook is consulted by the deliverer, outside the lock.
class NoticeQueue {
 public:
  // Push appends a notice and stamps its sequence number. Any thread.
  void Push(Notice notice);
  // TakeAll empties the queue into the returned list, oldest first.
  std::deque<Notice> TakeAll();
  // Putback returns notices that were taken but not handled to the front,
  // in their order (a participant without an engine keeps them).
  void Putback(std::deque<Notice> notices);

  void SetHook(NoticeHook hook);
  NoticeHook Hook() const;

  // Hold sets a notice aside; ReleaseHeld appends every held notice to the
  // queue, in the order they were held, marked released.
  void Hold(Notice notice);
  size_t ReleaseHeld();
  // NoteDropped and NoteDelivered keep the journal lines of what the hook
  // dropped and of what reached the engine.
  void NoteDropped(const Notice& notice);
  void NoteDelivered(const Notice& notice);

  size_t Pending() const;
  size_t HeldCount() const;
  std::vector<std::string> Dropped() const;
  std::vector<std::string> Delivered() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Notice> queue_;            // guarded by mutex_
  std::vector<Notice> held_;            // guarded by mutex_
  std::vector<std::string> dropped_;    // guarded by mutex_
  std::vector<std::string> delivered_;  // guarded by mutex_
  NoticeHook hook_;                     // guarded by mutex_
  uint64_t next_seq_ = 1;               // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
