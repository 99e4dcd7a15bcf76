/*
 * Checks when a span of int64 nanoseconds covers a moment: t is covered when it lies after start
 * minus one second and before end, with both limits excluded. The calls that take a clock are held
 * to the same limits by moving a manual clock, and expiry begins exactly at end. Spans are also
 * read from two message types, in which absent times count as zero, and printed.
 */
#include "keys/lifespan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>

#include "foundation/clock.h"
#include "protocol/client/pkps.pb.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

constexpr int64_t kSecond = 1000000000;
// The product is 1.7e18, under the int64 limit of about 9.2e18. It is computed in 64 bits because
// kSecond is an int64_t.
constexpr int64_t kStart = 1700000000 * kSecond;
constexpr int64_t kEnd = kStart + 3600 * kSecond;

TEST(Lifespan, CoversFromOneSecondBeforeStartUntilJustBeforeEnd) {
  const Lifespan span(kStart, kEnd);
  // The rows sit one nanosecond apart around each limit, so a change between < and <= shows. The
  // two extreme values would expose a difference of times that wraps into a true answer.
  const struct {
    const char* name;
    int64_t t;
    bool covered;
  } kCases[] = {
      {"a full second before start", kStart - kSecond, false},
      {"just under a second before start", kStart - kSecond + 1, true},
      {"start", kStart, true},
      {"middle", kStart + 1800 * kSecond, true},
      {"one nanosecond before end", kEnd - 1, true},
      {"end", kEnd, false},
      {"after end", kEnd + 1, false},
      {"epoch", 0, false},
      {"far past", std::numeric_limits<int64_t>::min(), false},
      {"far future", std::numeric_limits<int64_t>::max(), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(span.Covers(c.t), c.covered);
  }
}

TEST(Lifespan, ZeroLifespanCoversNothingFromTheEpochOn) {
  const Lifespan zero(0, 0);
  EXPECT_FALSE(zero.Covers(0));
  EXPECT_FALSE(zero.Covers(kStart));
  // Only the second's grace before the start remains.
  EXPECT_TRUE(zero.Covers(-1));
  EXPECT_FALSE(zero.Covers(-kSecond));
}

TEST(Lifespan, StartNearTheSmallestTimeDoesNotWrap) {
  // Here start minus one second lies below the int64 range. A wrapped limit would be about 9.2e18,
  // later than kStart, and both true checks would fail. The expected results fit a limit held at
  // min and still excluded, so min + 1 is covered but min is not.
  const int64_t min = std::numeric_limits<int64_t>::min();
  const Lifespan span(min + 5, kEnd);
  EXPECT_TRUE(span.Covers(min + 1));
  EXPECT_TRUE(span.Covers(kStart));
  EXPECT_FALSE(span.Covers(min));
}

TEST(Lifespan, NowAndExpiryFollowTheClock) {
  test::ManualClock clock(kStart - kSecond);
  const Lifespan span(kStart, kEnd);
  // One second before the start the span is neither current nor expired, so Expired is not simply
  // the opposite of CoversNow.
  EXPECT_FALSE(span.CoversNow(&clock));
  EXPECT_FALSE(span.Expired(&clock));
  clock.SetUTCnow(kStart);
  EXPECT_TRUE(span.CoversNow(&clock));
  clock.SetUTCnow(kEnd - 1);
  EXPECT_TRUE(span.CoversNow(&clock));
  EXPECT_FALSE(span.Expired(&clock));
  clock.SetUTCnow(kEnd);
  EXPECT_FALSE(span.CoversNow(&clock));
  EXPECT_TRUE(span.Expired(&clock));
  clock.SetUTCnow(kEnd + kSecond);
  EXPECT_TRUE(span.Expired(&clock));
}

TEST(Lifespan, FromMessages) {
  client::Lifespan announced;
  // A negative start is kept as it is, not raised to zero.
  announced.set_start(-5);
  announced.set_end(kEnd);
  const Lifespan a(announced);
  EXPECT_EQ(a.start(), -5);
  EXPECT_EQ(a.end(), kEnd);

  client::Lifespan only_end;
  only_end.set_end(7);
  EXPECT_EQ(Lifespan(only_end).start(), 0);
  EXPECT_EQ(Lifespan(only_end).end(), 7);
  EXPECT_EQ(Lifespan(client::Lifespan()).end(), 0);

  halcyxd::v1::Lifespan granted;
  granted.mutable_start()->set_unix_nanos(kStart);
  granted.mutable_end()->set_unix_nanos(kEnd);
  const Lifespan g(granted);
  EXPECT_EQ(g.start(), kStart);
  EXPECT_EQ(g.end(), kEnd);

  // In this message type each time is a message of its own and can be absent as a whole, which
  // must read as 0.
  halcyxd::v1::Lifespan no_start;
  no_start.mutable_end()->set_unix_nanos(kEnd);
  EXPECT_EQ(Lifespan(no_start).start(), 0);
  EXPECT_EQ(Lifespan(no_start).end(), kEnd);
  EXPECT_EQ(Lifespan(halcyxd::v1::Lifespan()).start(), 0);
  EXPECT_EQ(Lifespan(halcyxd::v1::Lifespan()).end(), 0);
}

TEST(Lifespan, PrintsBothTimes) {
  const Lifespan span(kStart, kEnd);
  const std::string text = "[start: " + fmtTime(kStart) + " end: " + fmtTime(kEnd) + "]";
  EXPECT_EQ(span.printf(), text);
  std::ostringstream os;
  os << span;
  EXPECT_EQ(os.str(), text);
}

}  // namespace
}  // namespace halcyx
