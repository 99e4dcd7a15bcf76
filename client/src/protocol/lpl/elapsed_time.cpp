#include "protocol/lpl/elapsed_time.h"

#include <limits>

#include "foundation/errors.h"

namespace halcyx {
namespace lpl {

namespace {

// The remote readings come from another participant, so differences are taken
// in a wider type: a hostile or broken leader must not be able to make the
// subtraction overflow.
using Wide = __int128;

int64_t Clamp(Wide v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

void ElapsedTimeChecker::Check(int64_t remote_ns, int64_t local_ns) {
  Verify(remote_ns, local_ns);
  Record(remote_ns, local_ns);
}

void ElapsedTimeChecker::Verify(int64_t remote_ns, int64_t local_ns) const {
  if (!has_base_) return;
  const Wide remote_elapsed = Wide(remote_ns) - Wide(remote_base_);
  const Wide local_elapsed = Wide(local_ns) - Wide(local_base_);
  const Wide diff = remote_elapsed - local_elapsed;
  if (diff > kMaxElapsedTimeDiffNs || diff < -Wide(kMaxElapsedTimeDiffNs)) {
    throw ElapsedTimeException(Clamp(remote_elapsed), Clamp(local_elapsed), kMaxElapsedTimeDiffNs);
  }
}

void ElapsedTimeChecker::Record(int64_t remote_ns, int64_t local_ns) {
  if (has_base_) return;
  has_base_ = true;
  remote_base_ = remote_ns;
  local_base_ = local_ns;
}

}  // namespace lpl
}  // namespace halcyx
