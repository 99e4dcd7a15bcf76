// A legacy meeting of two participants in the test host, kept for the whole
// run: the meeting benchmarks share it, since joining takes far longer than
// any of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/meeting_bench.h"

namespace halcyx {
namespace bench {

// LegacyMeeting holds alice and bob in "bench-m1" without the ratchet, with
// alice leading and both encrypting under the first generation.
class LegacyMeeting {
 public:
  // Get is the shared meeting, made on first use on the calling thread,
  // which then serves as the host's main thread; null when it could not be
  // made.
  static LegacyMeeting* Get();
  // End leaves the meeting and ends the participants, if it was made.
  static void End();

  Halcyx& Engine(size_t i) { return test::EngineOf(*members_[i]->p); }
  const MeetingDesc& Desc() const { return desc_; }
  MeetingUserID Sender(size_t i) const { return members_[i]->p->Record().u; }

 private:
  LegacyMeeting() = default;
  bool start();
  void leave();

  test::MeetingBench bench_;
  const MeetingDesc desc_ = test::TestHost::Meeting("bench-m1");
  std::vector<test::Member*> members_;
  std::vector<std::shared_ptr<Meeting>> meetings_;
};

}  // namespace bench
}  // namespace halcyx
