#pragma once

#include <cstdint>

#include "protocol/halcyxd/v1/types.pb.h"

namespace halcyx::types {

// LifespanBounds is a validity period [start, end) in nanoseconds since the
// Unix epoch (UTC).
struct LifespanBounds {
  int64_t start = 0;
  int64_t end = 0;
};

// MakeUTCTime returns a time stamp holding `unix_nanos`, marked present also
// when it is 0 (so it is written to the wire; its canonical hash is then the
// empty map).
halcyxd::v1::UTCTime MakeUTCTime(int64_t unix_nanos);

// MakeLifespan returns a lifespan with both bounds present.
halcyxd::v1::Lifespan MakeLifespan(int64_t start, int64_t end);

// ReadLifespan returns the two bounds of `lifespan`; a missing bound reads as
// 0, so a lifespan without an end covers no time after the epoch.
LifespanBounds ReadLifespan(const halcyxd::v1::Lifespan& lifespan);

}  // namespace halcyx::types
