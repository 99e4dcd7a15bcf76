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
