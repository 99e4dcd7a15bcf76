#include "protocol/types/lifespan.h"

namespace halcyx::types {

halcyxd::v1::UTCTime MakeUTCTime(int64_t unix_nanos) {
  halcyxd::v1::UTCTime out;
  out.set_unix_nanos(unix_nanos);
  return out;
}

halcyxd::v1::Lifespan MakeLifespan(int64_t start, int64_t end) {
  halcyxd::v1::Lifespan out;
  out.mutable_start()->set_unix_nanos(start);
  out.mutable_end()->set_unix_nanos(end);
  return out;
}

LifespanBounds ReadLifespan(const halcyxd::v1::Lifespan& lifespan) {
  // An absent sub-message reads as its default instance, whose value is 0.
  return LifespanBounds{lifespan.start().unix_nanos(), lifespan.end().unix_nanos()};
}

}  // namespace halcyx::types
