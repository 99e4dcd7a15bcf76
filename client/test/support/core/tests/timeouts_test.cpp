// The time-out overrides reach their owners; what is not overridden keeps
// its default.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/task.h"
#include "core/vexo_app_adapter.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "support/core/test_host.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace test {
namespace {

// KeptTask is a task that the manager keeps for its delay after it ran.
class KeptTask : public Task {
 public:
  // Gives no follow-up tasks, so the only task left to count is this one.
  std::vector<std::unique_ptr<Task>> Run(const TaskInput&) override { return {}; }
  std::string Printf() const override { return "KeptTask"; }
  // Answering true is what makes the manager hold the task after its run.
  bool DelayDeallocate() override { return true; }
};

TEST(TimeoutOverridesThreadsTest, TheAdapterReadGivesUpAtTheOverride) {
  TestMainThread main;
  VexoAppAdapter adapter(&main.app(), &main.app(), main.manager());
  TimeoutOverrides timeouts;
  timeouts.adapter_reads = std::chrono::milliseconds(1);
  // Only the adapter is passed; the manager is null because this test overrides nothing of it.
  ApplyTimeouts(timeouts, &adapter, nullptr);

  MeetingDesc desc;
  desc.mid = "m1";
  // The read is made with a worker context although the test has a single thread, so nothing runs
  // the main queue while it waits.
  const auto worker = Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
  const auto start = std::chrono::steady_clock::now();
  // Nobody pumps: the read can only end by its time-out.
  try {
    adapter.GetMeetingValues(worker, desc, {"k"});
    // Reached only if the read returns a value, which would mean something answered it.
    FAIL() << "the read returned";
  } catch (const InternalError& e) {
    EXPECT_NE(std::string(e.what()).find("GetMeetingValues timed out"), std::string::npos);
  }
  // The override is 1 ms, so 10 s leaves ample room for a slow machine and still lies below the
  // default. A read that ignored the override would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "the 20 s default";
}

TEST(TimeoutOverridesTest, TheTaskDelayIsTheOverrideAndStaysWhenNotGiven) {
  TestMainThread main;
  ManualClock clock;
  // With a manual clock the delay passes only when the test advances it, so no real waiting is
  // needed.
  main.manager()->SetClockForTesting(&clock);
  const auto worker = Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);

  // No field is set, so applying it must leave the manager's delay as it was.
  TimeoutOverrides none;
  ApplyTimeouts(none, nullptr, main.manager());
  main.manager()->PushTask(worker, std::make_unique<KeptTask>());
  // The first round runs the task and starts its delay. After the clock moves by 1000 ms, the
  // second round gives the manager a chance to drop it, which it must not do yet.
  main.RunQueue();
  clock.AdvanceMs(1000);
  main.RunQueue();
  EXPECT_EQ(main.manager()->NumDelayedTasks(), 1u) << "the 30 s default holds it";

  TimeoutOverrides short_delay;
  short_delay.task_delay = std::chrono::milliseconds(5);
  // The clock is not moved again: the 1000 ms already passed exceed the new 5 ms. The next round
  // therefore drops the task, which shows that the override also reaches tasks already being held.
  ApplyTimeouts(short_delay, nullptr, main.manager());
  main.RunQueue();
  EXPECT_EQ(main.manager()->NumDelayedTasks(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
