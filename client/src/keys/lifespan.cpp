#include "keys/lifespan.h"

#include <ostream>

#include "protocol/client/pkps.pb.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/lifespan.h"

namespace halcyx {

Lifespan::Lifespan(const client::Lifespan& lifespan)
    : start_(lifespan.start()), end_(lifespan.end()) {}

Lifespan::Lifespan(const halcyxd::v1::Lifespan& lifespan) {
  const types::LifespanBounds bounds = types::ReadLifespan(lifespan);
  start_ = bounds.start;
  end_ = bounds.end;
}

bool Lifespan::Covers(int64_t t) const {
  // Saturating, so that a start near the smallest time point cannot wrap
  // around to the far future and refuse every time.
  return SaturatingSub(start_, kStartTolerance) < t && t < end_;
}

bool Lifespan::CoversNow(const IClock* clock) const { return Covers(clock->UTCnow()); }

bool Lifespan::Expired(const IClock* clock) const { return clock->UTCnow() >= end_; }

std::string Lifespan::printf() const {
  return "[start: " + fmtTime(start_) + " end: " + fmtTime(end_) + "]";
}

std::ostream& operator<<(std::ostream& os, const Lifespan& lifespan) {
  return os << lifespan.printf();
}

}  // namespace halcyx
