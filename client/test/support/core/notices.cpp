/*
 * Renders notices as journal lines, queues them for one participant and decides which delivery
 * faults hit them. A notice enters through Push and leaves through TakeAll; the deliverer may put
 * it back, hold it for later release, or record it as dropped or delivered. NoticeQueue locks its
 * own mutex in each method, whereas NoticeFaults has no lock and depends on its owner's. A
 * reordered notice waits in NoticeFaults, apart from the queue's held list, until Tick has
 * advanced the round far enough for Due to return it.
 */
#include "support/core/notices.h"

#include <utility>

#include "foundation/hex.h"

namespace halcyx {
namespace test {

std::string Notice::Describe() const {
  const std::string& m = desc.mid;
  switch (kind) {
    case NoticeKind::kJoinMeeting:
      return "JoinMeeting(" + m + "," + participant.hwid + ")";
    case NoticeKind::kLeaveMeeting:
      return "LeaveMeeting(" + m + ")";
    case NoticeKind::kParticipantJoin:
      return "OnParticipantJoin(" + m + "," + participant.hwid + ")";
    case NoticeKind::kParticipantLeave:
      return "OnParticipantLeave(" + m + "," + participant.hwid + "," + std::to_string(reason) +
             ")";
    case NoticeKind::kProfileUpdate:
      return "OnParticipantProfileUpdate(" + m + "," + participant.hwid + "," +
             participant.profile.un + ")";
    case NoticeKind::kSetLeader:
      return "SetLeader(" + m + "," + participant.hwid + ")";
    case NoticeKind::kLockState:
      return "SyncMeetingLockServerState(" + m + "," + (locked ? "true" : "false") + ")";
    case NoticeKind::kMeetingValueChanged:
      return "OnMeetingValueChanged(" + m + "," + key + "," + hexEncode(value) + ")";
    case NoticeKind::kMeetingValueDeleted:
      return "OnMeetingValueDeleted(" + m + "," + key + ")";
    case NoticeKind::kBulletinBoardPost:
      return "OnBulletinBoardPost(" + m + "," + item.sender.hwid + "," + item.category + "," +
             hexEncode(item.payload) + ")";
    case NoticeKind::kBulletinBoardItemsReady:
      return "OnBulletinBoardItemsReady(" + m + "," + text + ")";
    case NoticeKind::kAction:
      return action_name;
  }
  // Reached only by a kind outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "?";
}

void NoticeQueue::Push(Notice notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stamped under the same lock as the append, so numbers follow arrival order. Putback and
  // ReleaseHeld do not stamp again.
  notice.seq = next_seq_++;
  queue_.push_back(std::move(notice));
}

std::deque<Notice> NoticeQueue::TakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<Notice> out;
  // Swapping keeps the lock short and leaves an empty queue for notices that arrive while the
  // batch is handled.
  out.swap(queue_);
  return out;
}

void NoticeQueue::Putback(std::deque<Notice> notices) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Whatever arrived since TakeAll goes behind the returned notices. Example: 1 and 2 are taken, 3
  // arrives, and putting 1 and 2 back gives 1, 2, 3.
  for (auto& n : queue_) notices.push_back(std::move(n));
  queue_.swap(notices);
}

void NoticeQueue::SetHook(NoticeHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

NoticeHook NoticeQueue::Hook() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller can run the hook after the lock is gone, and the hook may itself
  // use this queue.
  return hook_;
}

void NoticeQueue::Hold(Notice notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.push_back(std::move(notice));
}

size_t NoticeQueue::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t n = held_.size();
  for (auto& notice : held_) {
    notice.released = true;
    // Released notices join the back with their old numbers. If 1 was held while 2 stayed queued,
    // the order becomes 2, 1, so sequence numbers need not rise along the queue.
    queue_.push_back(std::move(notice));
  }
  held_.clear();
  return n;
}

void NoticeQueue::NoteDropped(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored as text, so the journal keeps no copy of the notice or its action.
  dropped_.push_back(notice.Describe());
}

void NoticeQueue::NoteDelivered(const Notice& notice) {
  std::lock_guard<std::mutex> lock(mutex_);
  delivered_.push_back(notice.Describe());
}

size_t NoticeQueue::Pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t NoticeQueue::HeldCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

std::vector<std::string> NoticeQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

std::vector<std::string> NoticeQueue::Delivered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delivered_;
}

std::function<bool(const Notice&)> NoticeFault::Values(const std::string& key) {
  // The key is captured by value, so the predicate stays valid after the argument is gone.
  return [key](const Notice& n) {
    return n.kind == NoticeKind::kMeetingValueChanged && (key.empty() || n.key == key);
  };
}

std::function<bool(const Notice&)> NoticeFault::Posts(const std::string& category) {
  return [category](const Notice& n) {
    return n.kind == NoticeKind::kBulletinBoardPost &&
           (category.empty() || n.item.category == category);
  };
}

// The counters are sized from the member, which is declared and thus initialised first; the
// parameter has been moved from by then.
NoticeFaults::NoticeFaults(std::vector<NoticeFault> faults)
    : faults_(std::move(faults)), picked_(faults_.size(), 0), hit_(faults_.size(), 0) {}

NoticeVerdict NoticeFaults::Decide(const Notice& notice) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    const NoticeFault& f = faults_[i];
    const bool picked = f.hits ? f.hits(notice)
                               : notice.kind == NoticeKind::kMeetingValueChanged ||
                                     notice.kind == NoticeKind::kBulletinBoardPost;
    if (!picked) continue;
    // Counts every pick, hit or not, starting at 0. With every = 2, picks 0 and 2 are hit and pick
    // 1 passes; with limit = 1 only pick 0 is. An every of 0 acts as 1.
    const size_t n = picked_[i]++;
    // A fault that passes lets the next one look at the notice. Once a fault hits, the function
    // returns, so later faults do not count that notice as picked.
    if (hit_[i] >= f.limit || n % (f.every == 0 ? 1 : f.every) != 0) continue;
    ++hit_[i];
    ++hits_;
    switch (f.kind) {
      case NoticeFault::Kind::kDrop:
        return NoticeVerdict::kDrop;
      case NoticeFault::Kind::kDuplicate:
        return NoticeVerdict::kDuplicate;
      case NoticeFault::Kind::kReorder:
        // The due round is fixed now: held in round 5 with rounds = 2, the notice is due in round
        // 7.
        delayed_.push_back(Delayed{round_ + f.rounds, notice});
        return NoticeVerdict::kHold;
    }
  }
  return NoticeVerdict::kDeliver;
}

std::vector<Notice> NoticeFaults::Due() {
  std::vector<Notice> due;
  std::vector<Delayed> later;
  for (auto& d : delayed_) {
    // Also takes notices whose round has already passed, so skipping a call to Due delays them but
    // loses none.
    if (d.due <= round_) {
      d.notice.released = true;
      due.push_back(std::move(d.notice));
    } else {
      later.push_back(std::move(d));
    }
  }
  // What is not yet due stays in holding order for the next call.
  delayed_.swap(later);
  return due;
}

}  // namespace test
}  // namespace halcyx
