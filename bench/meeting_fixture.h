// Legacy meetings in the test host, kept for the whole run: the meeting
// benchmarks share them, since joining takes far longer than any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/meeting_bench.h"

namespace halcyx {
namespace bench {

// SharedMeetings holds alice and bob in "bench-m1" without the ratchet, with
// alice leading and both encrypting under the first generation.
class SharedMeetings {
 public:
  // Get is the shared meeting, made on first use on the calling thread,
  // which then serves as the host's main thread; null when it could not be
  // made.
  static SharedMeetings* Get();
  // End leaves the meeting and ends the participants, if it was made.
  static void End();

  Halcyx& Engine(size_t i) { return test::EngineOf(*members_[i]->p); }
  const MeetingDesc& Desc() const { return desc_; }
  MeetingUserID Sender(size_t i) const { return members_[i]->p->Record().u; }

  // Crowded is a meeting that alice leads alone in the host, whose board
  // reads also show "pkp" posts of `n` made-up participants whose packs her
  // meeting holds verified, so that a rekey boxes a seed for each of them;
  // made on first use (null when that fails).
  std::shared_ptr<Meeting> Crowded(size_t n);

  // The members' own meetings of "bench-m1" and what the leader boxed them.
  std::shared_ptr<Meeting> MeetingOf(size_t i) const { return meetings_[i]; }
  MeetingParticipant Participant(size_t i) const { return members_[i]->p->Record(); }
  // LastBox is the newest "mk" post to member `i` without its version byte;
  // empty when there is none.
  std::vector<uint8_t> LastBox(size_t i);
  // For fixtures of other benchmarks on the same participants: the bench,
  // its i-th member (alice, bob), and AtEnd, which queues `fn` to run first
  // thing in End, while the host still runs.
  test::MeetingBench& Bench() { return bench_; }
  test::Member& Member(size_t i) { return *members_[i]; }
  void AtEnd(std::function<void()> fn) { at_end_.push_back(std::move(fn)); }

 private:
  SharedMeetings() = default;
  bool start();
  void leave();
  std::shared_ptr<Meeting> crowd(size_t n);

  test::MeetingBench bench_;
  const MeetingDesc desc_ = test::TestHost::Meeting("bench-m1");
  std::vector<test::Member*> members_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
  // Alice's crowded meetings by size, and the made-up posts their reads
  // show, by meeting id (read by the host's read edit under the server's
  // mutex).
  std::map<size_t, std::shared_ptr<Meeting>> crowded_;
  std::map<std::string, std::vector<BulletinBoardItem>> crowd_posts_;
  // What other fixtures run at the end, in order.
  std::vector<std::function<void()>> at_end_;
};

}  // namespace bench
}  // namespace halcyx
