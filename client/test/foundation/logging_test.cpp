/*
 * Checks how log lines are composed, filtered and handed on, how heartbeats are condensed into
 * periodic reports, and how source paths are shortened. The LabelingLogger tests write through a
 * logger into a capturing sink and compare the resulting text, level and context. The heartbeat
 * tests move a manual clock by hand, so the reporting interval is tested without real waiting.
 * GoogleTest builds a new fixture for each test, so captured lines, clock and counters start
 * afresh.
 */
#include "foundation/logging.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/foundation/manual_clock.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace {

using test::CapturingLogger;

// Exposes the composition for levels that Log itself drops.
class ComposingLogger : public LabelingLogger {
 public:
  using LabelingLogger::LabelingLogger;
  using LabelingLogger::log_inner;

  // The macro receives neither a function name nor a line number, so this method's own name is
  // what must appear in the composed line.
  void LogHere(const std::shared_ptr<Context>& ctx, const std::string& message) {
    HX_LOG(ctx, message);
  }
};

TEST(LogLevel, SeverityLetters) {
  // Levels 0 and 2 share the letter I, so the letter alone does not tell them apart. Values
  // outside 0 to 5 give a question mark.
  const std::pair<int32_t, const char*> cases[] = {
      {0, "I"}, {1, "D"}, {2, "I"}, {3, "W"}, {4, "E"}, {5, "C"}, {6, "?"}, {-1, "?"}, {1000, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(LabelingLogger::get_severity_str(static_cast<LogLevel>(c.first)), c.second);
  }
}

class LabelingLoggerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Context> ctx_ =
      Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  CapturingLogger sink_;
};

TEST_F(LabelingLoggerTest, OnlyLevelZeroIsComposedAndHandedOver) {
  LabelingLogger logger(&sink_, "Meeting", "l");
  // Levels 1 to 5 have letters of their own but are dropped all the same, as are the values on
  // either side of the range.
  for (int32_t level : {1, 2, 3, 4, 5, -1, 6}) {
    logger.Log(ctx_, nullptr, "Join", 42, "m", static_cast<LogLevel>(level));
  }
  EXPECT_TRUE(sink_.lines.empty());

  logger.Log(ctx_, nullptr, "Join", 42, "m", LogLevel::kNormal);
  ASSERT_EQ(sink_.lines.size(), 1u);
  // The layout is class, function, line number and message, then a bracket with the severity
  // letter, the trace and the label in parentheses.
  EXPECT_EQ(sink_.lines[0].text, "Meeting::Join:42: m [HX:I,trace=" + ctx_->LogTrace() + ", (l)]");
  EXPECT_EQ(sink_.lines[0].level, LogLevel::kNormal);
  EXPECT_EQ(sink_.lines[0].context, ctx_);
}

TEST_F(LabelingLoggerTest, TailCarriesPairsAndLabel) {
  const std::string trace = ctx_->LogTrace();
  const LogKeyValues one = {{"a", "1"}};
  // An empty map is not the same as a null pointer: it still adds its separator and leaves ", "
  // before the closing bracket, while null adds nothing.
  const LogKeyValues none;
  struct Case {
    const char* name;
    const char* label;
    const LogKeyValues* kv;
    std::string want;
  };
  // The map and the label each bring their own leading ", ". With an empty map and the label x the
  // tail is therefore ", , (x)", and an empty label adds neither separator nor parentheses.
  const Case cases[] = {
      {"one pair", "", &one, "C::f:7: msg [HX:I,trace=" + trace + ", a=1]"},
      {"empty map", "", &none, "C::f:7: msg [HX:I,trace=" + trace + ", ]"},
      {"nothing", "", nullptr, "C::f:7: msg [HX:I,trace=" + trace + "]"},
      {"pair and label", "mid:abcde typ: master", &one,
       "C::f:7: msg [HX:I,trace=" + trace + ", a=1, (mid:abcde typ: master)]"},
      {"empty map and label", "x", &none, "C::f:7: msg [HX:I,trace=" + trace + ", , (x)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink is shared by all cases, so it is emptied first; otherwise the size check below
    // would fail from the second case on.
    sink_.lines.clear();
    LabelingLogger logger(&sink_, "C", c.label);
    logger.Log(ctx_, c.kv, "f", 7, "msg", LogLevel::kNormal);
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0].text, c.want);
  }
}

TEST_F(LabelingLoggerTest, PairsAreSeparatedByCommaAndBlank) {
  LabelingLogger logger(&sink_, "C");
  const LogKeyValues two = {{"a", "1"}, {"b", "2"}};
  logger.Log(ctx_, &two, "f", 1, "m", LogLevel::kNormal);
  ASSERT_EQ(sink_.lines.size(), 1u);
  const std::string head = "C::f:1: m [HX:I,trace=" + ctx_->LogTrace() + ", ";
  // The map's iteration order is not fixed.
  EXPECT_TRUE(sink_.lines[0].text == head + "a=1, b=2]" ||
              sink_.lines[0].text == head + "b=2, a=1]")
      << sink_.lines[0].text;
}

TEST_F(LabelingLoggerTest, ComposedLineShowsTheLevelsLetter) {
  ComposingLogger logger(&sink_, "TimedDispatch");
  // Calling log_inner directly goes around the level filter in Log, which would have dropped a
  // warning before its letter could be seen.
  logger.log_inner(ctx_, nullptr, "workerLoop", 3, "late", LogLevel::kWarning);
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0].text,
            "TimedDispatch::workerLoop:3: late [HX:W,trace=" + ctx_->LogTrace() + "]");
  EXPECT_EQ(sink_.lines[0].level, LogLevel::kWarning);
}

TEST_F(LabelingLoggerTest, MacroNamesTheCallingFunctionAndLine) {
  ComposingLogger logger(&sink_, "Worker");
  logger.LogHere(ctx_, "hello");
  ASSERT_EQ(sink_.lines.size(), 1u);
  // The line number is left open because it moves with edits to this source. The two checks cover
  // the text before and after it.
  EXPECT_EQ(sink_.lines[0].text.rfind("Worker::LogHere:", 0), 0u) << sink_.lines[0].text;
  EXPECT_NE(sink_.lines[0].text.find(": hello [HX:I,"), std::string::npos);
}

TEST_F(LabelingLoggerTest, MissingLoggerOrContextDoesNotCrash) {
  // Without a sink there is nothing to compare; the test passes if the call returns.
  LabelingLogger no_sink(nullptr, "C");
  no_sink.Log(ctx_, nullptr, "f", 1, "m", LogLevel::kNormal);

  LabelingLogger logger(&sink_, "C");
  // A missing context does not suppress the line, it only leaves the trace empty.
  logger.Log(nullptr, nullptr, "f", 1, "m", LogLevel::kNormal);
  ASSERT_EQ(sink_.lines.size(), 1u);
  EXPECT_EQ(sink_.lines[0].text, "C::f:1: m [HX:I,trace=]");
}

TEST_F(LabelingLoggerTest, TraceLoggerLinesStayLocal) {
  // Its line is of level 1, which never reaches the wrapped logger.
  LabelingLogger logger(&sink_, "C");
  { TraceLogger scope(ctx_, &logger, "Fetch", 10, "fetching"); }
  { TraceLogger without_logger(ctx_, nullptr, "Fetch", 11, "fetching"); }
  // Both scopes have closed by now, so this also covers anything written when a TraceLogger is
  // destroyed.
  EXPECT_TRUE(sink_.lines.empty());
}

TEST(NoopLogger, DiscardsEverything) {
  auto ctx = Context::NewAnyThreadContext(Context::SourceApplication::kDefault);
  LabelingLogger logger(&NoopLogger::logger, "C");
  logger.Log(ctx, nullptr, "f", 1, "m", LogLevel::kNormal);
  // Here the no-op logger is called directly with an error, since the wrapper above would filter
  // that level out before reaching it.
  NoopLogger::logger.Log(ctx, "line", LogLevel::kError);
}

// --- HeartbeatLogger ------------------------------------------------------------

class HeartbeatLoggerTest : public ::testing::Test {
 protected:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& text) { reports_.push_back(text); };
  }

  // Declared before heartbeat_, which takes its address: members are initialised in order of
  // declaration. The start time is far from 0, the value that stands for no report yet, so the
  // first heartbeat is due at once.
  test::ManualClock clock_{1'700'000'000LL * 1'000'000'000};
  HeartbeatLogger heartbeat_{&clock_};
  std::vector<std::string> reports_;
};

TEST_F(HeartbeatLoggerTest, FirstHeartbeatReportsAndLaterOnesWaitTenSeconds) {
  heartbeat_.Heartbeat(sink());
  ASSERT_EQ(reports_.size(), 1u);
  // Since "never" (time 0) the rate rounds to zero.
  EXPECT_EQ(reports_[0], "count: 1; freq: 0.000000Hz; now: " + fmtTime(clock_.UTCnow()));
  // A delivered report resets the count and stores the current time, from which the next interval
  // is measured.
  EXPECT_EQ(heartbeat_.Count(), 0u);
  EXPECT_EQ(heartbeat_.LastReportNs(), clock_.UTCnow());

  clock_.Advance(SecondsToNanos(3));
  heartbeat_.Heartbeat(sink());
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(heartbeat_.Count(), 1u);

  // Exactly ten seconds after the report is not yet "more than ten".
  clock_.Advance(SecondsToNanos(7));
  heartbeat_.Heartbeat(sink());
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(heartbeat_.Count(), 2u);

  clock_.Advance(SecondsToNanos(1));
  // Now 3 + 7 + 1 = 11 seconds have passed since the report. The heartbeat that triggers a report
  // is included in its count, which gives 3 / 11 = 0.272727.
  heartbeat_.Heartbeat(sink());
  ASSERT_EQ(reports_.size(), 2u);
  // Three heartbeats in eleven seconds.
  EXPECT_EQ(reports_[1], "count: 3; freq: 0.272727Hz; now: " + fmtTime(clock_.UTCnow()));
  EXPECT_EQ(heartbeat_.Count(), 0u);
}

TEST_F(HeartbeatLoggerTest, ElevenSecondsWithOneBeatBetweenReportsTwo) {
  heartbeat_.Heartbeat(sink());
  clock_.Advance(SecondsToNanos(5));
  heartbeat_.Heartbeat(sink());
  clock_.Advance(SecondsToNanos(6));
  // The first heartbeat belongs to the first report, so this one counts two over 5 + 6 seconds: 2
  // / 11 = 0.181818.
  heartbeat_.Heartbeat(sink());
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[1].rfind("count: 2; freq: 0.181818Hz; now: ", 0), 0u) << reports_[1];
}

TEST_F(HeartbeatLoggerTest, FailingSinkKeepsTheCountForTheNextTry) {
  const auto throwing = [](const std::string&) { throw std::runtime_error("host busy"); };
  // The sink is called before the count and the report time are reset, so when it throws, the
  // heartbeat stays counted and the last report time stays 0.
  EXPECT_THROW(heartbeat_.Heartbeat(throwing), std::runtime_error);
  EXPECT_EQ(heartbeat_.Count(), 1u);
  EXPECT_EQ(heartbeat_.LastReportNs(), 0);

  EXPECT_THROW(heartbeat_.Heartbeat(std::function<void(const std::string&)>()),
               std::bad_function_call);
  EXPECT_EQ(heartbeat_.Count(), 2u);

  // The clock has not moved, but no report has succeeded yet, so this heartbeat is due as well and
  // carries the two failed ones in its count.
  heartbeat_.Heartbeat(sink());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].rfind("count: 3; ", 0), 0u) << reports_[0];
}

// --- trimSrcFilename ----------------------------------------------------------

TEST(TrimSrcFilename, CutsAfterTheFirstMarker) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The marker is "ombrix/halcyx/" with its final slash. Only the first occurrence is cut, so a
  // second one stays in the result, and a path without the marker, or without that slash, comes
  // back unchanged.
  const Case cases[] = {
      {"/home/b/ombrix/halcyx/client/src/core/manager.cpp", "client/src/core/manager.cpp"},
      {"/x/ombrix/halcyx/a/ombrix/halcyx/b.cpp", "a/ombrix/halcyx/b.cpp"},
      {"/elsewhere/client/src/x.cpp", "/elsewhere/client/src/x.cpp"},
      {"ombrix/halcyx/", ""},
      {"ombrix/halcyx", "ombrix/halcyx"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(trimSrcFilename(c.path), c.want);
  }
  EXPECT_EQ(trimSrcFilename(nullptr), "");
}

}  // namespace
}  // namespace halcyx
