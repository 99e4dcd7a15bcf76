// The bound on a meeting's unexpected-error reports, on a manual clock.
#include "meeting/report_limiter.h"

#include <gtest/gtest.h>

#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

constexpr int kMk = 2;
constexpr int kMisc = 5;

// Per kind: the first report goes out, then none until a full minute after
// the last one that went out; refused reports do not push that minute on.
TEST(ReportLimiterTest, OneReportOfEachKindPerMinute) {
  test::ManualClock clock;
  ReportLimiter limiter(&clock);
  EXPECT_TRUE(limiter.Allow(kMk));
  EXPECT_FALSE(limiter.Allow(kMk));
  EXPECT_TRUE(limiter.Allow(kMisc));
  clock.Advance(ReportLimiter::kIntervalNs - 1);
  EXPECT_FALSE(limiter.Allow(kMk));
  EXPECT_FALSE(limiter.Allow(kMisc));
  clock.Advance(1);
  EXPECT_TRUE(limiter.Allow(kMk));
  EXPECT_FALSE(limiter.Allow(kMk));
  EXPECT_TRUE(limiter.Allow(kMisc));
  clock.Advance(3 * ReportLimiter::kIntervalNs);
  EXPECT_TRUE(limiter.Allow(kMk));
  // Wall time plays no part.
  clock.SetUTCnow(clock.UTCnow() + 10 * ReportLimiter::kIntervalNs);
  EXPECT_FALSE(limiter.Allow(kMk));
}

}  // namespace
}  // namespace halcyx
