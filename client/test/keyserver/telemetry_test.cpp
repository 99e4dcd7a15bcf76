#include "keyserver/telemetry.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <thread>

#include "core/manager.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/recorders.h"

namespace halcyx {
namespace {

// threadCount counts this process's threads; a pool's Start makes its
// threads before it returns and its Stop joins them.
int threadCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ++count;
  }
  closedir(dir);
  return count;
}

class TelemetryThreadsTest : public ::testing::Test {
 protected:
  TelemetryThreadsTest() : manager_(&app_, &app_) {
    // A sanitizer runtime starts a helper thread of its own with the first
    // thread the process makes; make that happen before anything is counted.
    std::thread([] {}).join();
    gctx_.setManager(&manager_);
    gctx_.SetLog(&log_);
  }

  std::shared_ptr<Context> ctx() const {
    return Context::NewMainThreadContext(Context::SourceApplication::kDefault);
  }

  test::RecordingApp app_;
  Manager manager_;
  test::CapturingLogger log_;
  GlobalContext gctx_;
};

TEST_F(TelemetryThreadsTest, StartRunsOneNamedThreadThatStopEnds) {
  const int before = threadCount();
  Telemetry telemetry(&gctx_);
  telemetry.Stop(ctx());  // not started: nothing to stop
  ASSERT_EQ(threadCount(), before);
  telemetry.Start(ctx());
  EXPECT_EQ(threadCount(), before + 1);
  telemetry.Stop(ctx());
  EXPECT_EQ(threadCount(), before) << "Stop returns after the thread ended";
  EXPECT_NO_THROW(telemetry.Stop(ctx()));
}

TEST_F(TelemetryThreadsTest, TheContextStartsAndStopsItsTelemetry) {
  const int before = threadCount();
  gctx_.setTelemetry(ctx(), std::make_unique<Telemetry>(&gctx_));
  EXPECT_EQ(threadCount(), before + 1);
  std::shared_ptr<ITelemetry> held = gctx_.GetTelemetry();
  gctx_.Shutdown(ctx());
  EXPECT_EQ(threadCount(), before);
  EXPECT_FALSE(gctx_.HasTelemetry());
  EXPECT_NO_THROW(held->Stop(ctx()));
  EXPECT_TRUE(log_.lines.empty());
}

// Without a log sink the reporter is still made; its lines are dropped.
TEST_F(TelemetryThreadsTest, ALogSinkIsNotNeeded) {
  const int before = threadCount();
  gctx_.SetLog(nullptr);
  Telemetry telemetry(&gctx_);
  telemetry.Start(ctx());
  telemetry.Stop(ctx());
  EXPECT_EQ(threadCount(), before);
}

}  // namespace
}  // namespace halcyx
