// Validity periods of keys in nanoseconds since the Unix epoch (UTC).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "foundation/clock.h"

namespace client {
class Lifespan;
}  // namespace client
namespace halcyxd {
namespace v1 {
class Lifespan;
}  // namespace v1
}  // namespace halcyxd

namespace halcyx {

// Lifespan is the period from `start` to `end`, each a signed count of
// nanoseconds since the Unix epoch, the unit of IClock::UTCnow.
class Lifespan {
 public:
  // kStartTolerance covers a key up to one second before its start: the
  // system clock reads whole seconds, so "now" can be almost a second behind
  // the instant a key was granted.
  static constexpr int64_t kStartTolerance = 1000000000;

  Lifespan(int64_t start, int64_t end) : start_(start), end_(end) {}
  // From a key announcement's period: fields 1 and 2 as they stand, an absent
  // field as 0.
  explicit Lifespan(const client::Lifespan& lifespan);
  // From the key server's period: the values of its two time stamps, an
  // absent one as 0.
  explicit Lifespan(const halcyxd::v1::Lifespan& lifespan);

  int64_t start() const { return start_; }
  int64_t end() const { return end_; }

  // Covers is true when start - kStartTolerance < t < end: the end itself is
  // not covered.
  bool Covers(int64_t t) const;
  // CoversNow is Covers of the clock's UTCnow.
  bool CoversNow(const IClock* clock) const;
  // Expired is true from the instant the clock's UTCnow reaches the end.
  bool Expired(const IClock* clock) const;

  // printf gives "[start: <fmtTime of start> end: <fmtTime of end>]".
  std::string printf() const;

  friend std::ostream& operator<<(std::ostream& os, const Lifespan& lifespan);

 private:
  int64_t start_;
  int64_t end_;
};

}  // namespace halcyx
