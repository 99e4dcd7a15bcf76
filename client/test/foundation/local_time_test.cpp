#include "foundation/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/errors.h"
#include "foundation/throw_error.h"

namespace halcyx {
namespace {

// Pins the time zone to UTC for the test and restores the caller's.
class UtcZone {
 public:
  UtcZone() {
    const char* tz = std::getenv("TZ");
    had_ = tz != nullptr;
    if (had_) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LocalTimeTest, ConvertsOrGivesNull) {
  UtcZone utc;
  const time_t t = 86400 + 3600 + 61;  // 1970-01-02 01:01:01 UTC
  auto tm = hxlocalTime(&t);
  ASSERT_TRUE(tm);
  EXPECT_EQ(tm->tm_year, 70);
  EXPECT_EQ(tm->tm_mon, 0);
  EXPECT_EQ(tm->tm_mday, 2);
  EXPECT_EQ(tm->tm_hour, 1);
  EXPECT_EQ(tm->tm_min, 1);
  EXPECT_EQ(tm->tm_sec, 1);

  // A year that does not fit in struct tm cannot be converted.
  const time_t huge = std::numeric_limits<time_t>::max();
  EXPECT_FALSE(hxlocalTime(&huge));
}

TEST(ThrowErrorTest, ThrowsPlainRuntimeErrorWithTheText) {
  try {
    halcyx_throw_error("ISecretStore::Get not implemented");
    FAIL() << "returned";
  } catch (const InternalError&) {
    FAIL() << "threw an InternalError";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ISecretStore::Get not implemented");
  }
}

}  // namespace
}  // namespace halcyx
