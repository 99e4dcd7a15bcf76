/*
 * Checks the switches that leave retry delays untouched, the splitting of comma-separated text,
 * and runWithReportCallbackErr, which runs an operation and turns what it throws into a call of a
 * report callback. The report tests share a fixture whose recorder stores the context and error it
 * was handed, to be compared once the call has returned false.
 */
#include "foundation/call_wrappers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace halcyx {
namespace {

TEST(CallSwitches, ReleaseBuildKeepsItsDelays) {
  EXPECT_FALSE(getIsTesting());
  EXPECT_FALSE(getIsHxChat());
  for (const auto ms : {0, 1, 2500, 86400000}) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(retryTimeOrZeroDuringTests(std::chrono::milliseconds(ms)).count(), ms);
  }
}

// A text with n commas gives n + 1 parts, so ",," gives three empty parts and the empty text gives
// one. Blanks are not trimmed.
TEST(SplitCMakeStringArray, CutsAtEveryCommaAndKeepsEmptyParts) {
  const struct {
    const char* in;
    std::vector<std::string> out;
  } kCases[] = {
      {"", {""}},        {"a", {"a"}},         {"a,b", {"a", "b"}},         {"a,", {"a", ""}},
      {",a", {"", "a"}}, {",,", {"", "", ""}}, {" a , b ", {" a ", " b "}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(splitCMakeStringArray(c.in), c.out);
  }
}

// A report callback that records what it was handed.
class ReportTest : public ::testing::Test {
 protected:
  // The callback captures this, so it must not be used after the fixture is gone.
  ReportErrorCallback Recorder() {
    return [this](const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
      ++calls_;
      seen_ctx_ = ctx;
      seen_ = error;
    };
  }

  std::shared_ptr<Context> ctx_ =
      Context::NewAnyThreadContext(Context::SourceApplication::kMeeting);
  int calls_ = 0;
  std::shared_ptr<Context> seen_ctx_;
  ErrorDesc seen_;
};

TEST_F(ReportTest, ReturningOperationIsNeverReported) {
  bool ran = false;
  EXPECT_TRUE(runWithReportCallbackErr(
      ctx_, "Join", [&] { ran = true; }, Recorder()));
  EXPECT_TRUE(ran);
  EXPECT_EQ(calls_, 0);
}

TEST_F(ReportTest, EveryKindOfFailureBecomesOneReport) {
  // Only InternalError passes on its own code; the other failures are reported with code 1.
  // Calling an empty std::function throws std::bad_function_call, which therefore takes the
  // standard exception path. Its what() text depends on the library and is read at run time.
  const struct {
    const char* name;
    std::function<void()> operation;
    int32_t code;
    std::string message;
  } kCases[] = {
      {"internal error", [] { throw InternalError(3002, "x", 0); }, 3002,
       "internal error during Join: x"},
      {"standard exception", [] { throw std::runtime_error("boom"); }, 1,
       "error during Join: boom"},
      {"not an exception", [] { throw 42; }, 1, "an unexpected error has occurred during Join"},
      {"empty operation", std::function<void()>(), 1,
       std::string("error during Join: ") + std::bad_function_call().what()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole table, so the count has to start again for each case.
    calls_ = 0;
    EXPECT_FALSE(runWithReportCallbackErr(ctx_, "Join", c.operation, Recorder()));
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(seen_ctx_, ctx_);
    EXPECT_EQ(seen_.code, c.code);
    EXPECT_EQ(seen_.message, c.message);
  }
}

TEST_F(ReportTest, ReportKeepsTheExceptionInfo) {
  const auto info = std::make_shared<InternalErrorExceptionInfo>(error_source::kClient, 77);
  EXPECT_FALSE(runWithReportCallbackErr(
      ctx_, "Leave", [&] { throw InternalError(9, "gone", info); }, Recorder()));
  // Comparing shared_ptr values compares addresses: the report must carry the very object that was
  // thrown, not a copy.
  EXPECT_EQ(seen_.info, info);
  EXPECT_EQ(seen_.message, "internal error during Leave: gone");
}

// The callback runs outside the protection given to the operation: what it throws reaches the
// caller in place of the first error.
TEST_F(ReportTest, FailingReportPassesOut) {
  const ReportErrorCallback throwing = [](const std::shared_ptr<Context>&, const ErrorDesc&) {
    throw std::logic_error("report failed");
  };
  EXPECT_THROW(runWithReportCallbackErr(
                   ctx_, "Join", [] { throw std::runtime_error("first"); }, throwing),
               std::logic_error);
  // A report that is never needed is never called, even when it would throw.
  EXPECT_TRUE(runWithReportCallbackErr(
      ctx_, "Join", [] {}, throwing));
}

}  // namespace
}  // namespace halcyx
