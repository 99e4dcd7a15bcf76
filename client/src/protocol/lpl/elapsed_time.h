// The check of a leader's heartbeat timestamps against the participant's own
// clock: both are monotonic readings, so only elapsed times are compared, and
// only since the leader was last changed.
#pragma once

#include <cstdint>

namespace halcyx {
namespace lpl {

// ElapsedTimeChecker compares the time a leader says has passed since its
// first heartbeat under this checker with the time the participant's own
// monotonic clock says has passed. Not thread-safe: it belongs to the one
// worker that applies heartbeats.
class ElapsedTimeChecker {
 public:
  // kMaxElapsedTimeDiffNs is the largest difference accepted, in either
  // direction: 15 seconds.
  static constexpr int64_t kMaxElapsedTimeDiffNs = 15'000'000'000;

  // Reset forgets the recorded pair; the next Check records a new one. Called
  // at every change of leader.
  void Reset() { has_base_ = false; }

  // Check records (`remote_ns`, `local_ns`) when nothing is recorded, and
  // otherwise throws ElapsedTimeException when the leader's elapsed time
  // (`remote_ns` minus the recorded remote reading) and the participant's
  // (`local_ns` minus the recorded local reading) differ by more than
  // kMaxElapsedTimeDiffNs. Readings anywhere in the int64 range are handled
  // without overflow; the durations the exception reports are then clamped to
  // the int64 range.
  void Check(int64_t remote_ns, int64_t local_ns);

  // Verify throws as Check would and records nothing, so that a heartbeat
  // whose later checks fail leaves the recorded pair unset; Record then
  // records (`remote_ns`, `local_ns`) when nothing is recorded and otherwise
  // does nothing. Check is Verify followed by Record.
  void Verify(int64_t remote_ns, int64_t local_ns) const;
  void Record(int64_t remote_ns, int64_t local_ns);

 private:
  bool has_base_ = false;
  int64_t remote_base_ = 0;
  int64_t local_base_ = 0;
};

}  // namespace lpl
}  // namespace halcyx
