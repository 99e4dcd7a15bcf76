/*
 * Drives the Manager's task queue, its choice of host interface and its hand-over of logs and
 * errors, with a recording application as the host. The usual path is that a task is pushed under
 * a worker context, nothing runs until ExecuteQueue is called with a main-thread context, and then
 * the journal and what the host recorded are compared as a whole. The kind of thread is a property
 * of the context passed in, so a single test thread can play both worker and main thread.
 * Shutdown, closed meetings and delayed release are checked as rules on top of that queue, and the
 * tests near the end repeat the basic path with real threads.
 */
#include "core/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/task.h"
#include "core/vexo_app_logger.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/foundation/thread_guards.h"

namespace halcyx {
namespace {

using SrcApp = Context::SourceApplication;
using test::ExpectThreadRefusal;
using test::NeededThread;
using test::RecordingApp;
using test::TestMainThread;

// Asks for another context on each call; tests that compare contexts by pointer or read the trace
// keep one in a variable.
std::shared_ptr<Context> workerCtx() { return Context::NewWorkerThreadContext(SrcApp::kDefault); }

// A task that records its name in a shared journal when it runs, and can
// throw or return follow-ups.
class JournalTask : public Task {
 public:
  // The journal stays the test's own and must outlive the run. The action is optional and is where
  // a test throws, pushes more tasks or looks at state.
  JournalTask(std::string name, std::vector<std::string>* journal,
              std::function<void()> action = nullptr)
      : name_(std::move(name)), journal_(journal), action_(std::move(action)) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override {
    // Written before the action, so a task that throws still shows that it was started.
    journal_->push_back(name_);
    // A copy, so the test can read it after the run; the pointers in it still lead to the
    // Manager's and the host's objects.
    if (input_out != nullptr) *input_out = input;
    // An empty std::function would throw std::bad_function_call, and the Manager would report that
    // as a failure of the task.
    if (action_) action_();
    std::vector<std::unique_ptr<Task>> out;
    // Moving leaves null pointers behind in follow_ups, so a task with follow-ups is good for one
    // run only.
    for (auto& f : follow_ups) out.push_back(std::move(f));
    return out;
  }
  std::string Printf() const override { return "JournalTask"; }

  // To be filled before the push, which hands the task to the Manager.
  std::vector<std::unique_ptr<Task>> follow_ups;
  TaskInput* input_out = nullptr;  // receives the input of the run

 private:
  std::string name_;
  std::vector<std::string>* journal_;
  std::function<void()> action_;
};

// Its run does nothing but check the meeting, so a run that reports no error means the meeting
// counted as open.
class TestMeetingTask : public MeetingTask {
 public:
  explicit TestMeetingTask(const MeetingDesc& desc) : MeetingTask(desc) {}
  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override {
    // Throws VexoAppMeetingShutdownException if the meeting is shut down, with the name given here
    // at the start of the text.
    thrownOnMeetingShutDown(input, Printf());
    return {};
  }
  // Differs from the class name; the expected texts below start with this one.
  std::string Printf() const override { return "PostPKPTask"; }
};

// The meeting number is the same for every descriptor made here, so only mid tells the tests'
// meetings apart.
MeetingDesc meeting(const std::string& mid, MeetingType type = MeetingTypeMaster) {
  MeetingDesc desc;
  desc.meeting_number = "123";
  desc.mid = mid;
  desc.type = type;
  return desc;
}

// Returns the base pointer type. A variable of this type can be moved straight into the Manager's
// rvalue parameters and still holds the task if the Manager refuses it; a unique_ptr to a derived
// class would pass through a temporary and lose it.
std::unique_ptr<Task> journal(const std::string& name, std::vector<std::string>* j,
                              std::function<void()> action = nullptr) {
  return std::make_unique<JournalTask>(name, j, std::move(action));
}

class ManagerTest : public ::testing::Test {
 protected:
  // Must stay the first member: manager_ and app_ are bound from it, and members are initialised
  // in the order they are declared.
  TestMainThread main_;
  Manager& manager_ = *main_.manager();
  RecordingApp& app_ = main_.app();
  std::vector<std::string> journal_;
};

// --- queue order ------------------------------------------------------------

TEST_F(ManagerTest, QueueRunsInOrderWithFrontPushesFirst) {
  // The result tells whether the run had any tasks to handle.
  EXPECT_FALSE(manager_.ExecuteQueue(main_.ctx())) << "empty queue";
  manager_.PushTask(workerCtx(), journal("A", &journal_));
  manager_.PushTask(workerCtx(), journal("B", &journal_));
  // Goes ahead of the two tasks already waiting, so the order becomes C, A, B.
  manager_.PushFrontTask(workerCtx(), journal("C", &journal_));
  EXPECT_TRUE(journal_.empty()) << "nothing runs before the heartbeat";
  EXPECT_TRUE(manager_.ExecuteQueue(main_.ctx()));
  EXPECT_EQ(journal_, (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_FALSE(manager_.ExecuteQueue(main_.ctx()));
}

// A run takes only what was queued when it started: follow-ups and pushes
// made meanwhile, front pushes too, wait in their order for the next run, so
// a task that keeps pushing cannot hold the main thread.
TEST_F(ManagerTest, TasksPushedWhileTheQueueRunsWaitForTheNextRun) {
  // The action queues two tasks while the run is under way; both have to wait, the one pushed to
  // the front included.
  auto first = std::make_unique<JournalTask>("first", &journal_, [&] {
    manager_.PushTask(workerCtx(), journal("pushed", &journal_));
    manager_.PushFrontTask(workerCtx(), journal("front", &journal_));
  });
  // Handed back by Run rather than pushed by the action, so it joins the queue only after the
  // action's own pushes.
  first->follow_ups.push_back(journal("follow-up", &journal_));
  manager_.PushTask(workerCtx(), std::move(first));
  manager_.PushTask(workerCtx(), journal("second", &journal_));
  EXPECT_TRUE(manager_.ExecuteQueue(main_.ctx()));
  EXPECT_EQ(journal_, (std::vector<std::string>{"first", "second"}));
  // While "first" ran, the queue grew to "pushed", then "front" was put ahead of it, and
  // "follow-up" came last when Run returned. This run handles them in that order.
  EXPECT_TRUE(manager_.ExecuteQueue(main_.ctx()));
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"first", "second", "front", "pushed", "follow-up"}));
  EXPECT_FALSE(manager_.ExecuteQueue(main_.ctx()));
}

TEST_F(ManagerTest, ATaskThatAlwaysPushesAgainDoesNotHoldTheMainThread) {
  std::function<void()> again;
  int runs = 0;
  // The lambda names the variable it is stored in, so that variable is declared first and captured
  // by reference; it has to outlive the runs.
  again = [&] {
    ++runs;
    manager_.PushTask(workerCtx(), journal("again", &journal_, again));
  };
  manager_.PushTask(workerCtx(), journal("again", &journal_, again));
  for (int heartbeat = 1; heartbeat <= 3; ++heartbeat) {
    EXPECT_TRUE(manager_.ExecuteQueue(main_.ctx()));
    // Exactly one run per heartbeat: the task pushed by this run is left for the next one.
    EXPECT_EQ(runs, heartbeat);
  }
}

TEST_F(ManagerTest, TaskRunsWithTheContextItWasPushedWith) {
  auto ctx = Context::NewWorkerThreadContext(SrcApp::kMeeting);
  auto task = std::make_unique<JournalTask>("t", &journal_);
  // Not an owner: valid only while the queue holds the task.
  JournalTask* raw = task.get();
  // Keep the task alive past its run to look at what it saw.
  std::shared_ptr<Context> seen;
  auto probe = std::make_unique<JournalTask>("probe", &journal_, [&] { seen = raw->GetContext(); });
  manager_.PushTask(ctx, std::move(task));
  // Pushed to the front so that the probe reads raw before the observed task has its turn;
  // afterwards the Manager may have freed it.
  manager_.PushFrontTask(main_.ctx(), std::move(probe));
  // The context is on the task from the push onward, not only once it runs.
  EXPECT_EQ(raw->GetContext(), ctx);
  manager_.ExecuteQueue(main_.ctx());
  EXPECT_EQ(seen, ctx);
}

TEST_F(ManagerTest, TaskInputCarriesTheHostInterfaces) {
  TaskInput seen;
  auto task = std::make_unique<JournalTask>("t", &journal_);
  task->input_out = &seen;
  manager_.PushTask(Context::NewWorkerThreadContext(SrcApp::kMeeting), std::move(task));
  manager_.ExecuteQueue(main_.ctx());
  // The casts pick the base class that the field points to. With several base classes in one
  // object, each can have its own address.
  EXPECT_EQ(seen.app, static_cast<IVexoApp*>(&app_));
  EXPECT_EQ(seen.app_common, static_cast<IAppCommon*>(&app_));
  EXPECT_EQ(seen.app_ipc, static_cast<IAppIPC*>(&app_));
  EXPECT_NE(seen.shutdown_meetings, nullptr);
  EXPECT_NE(seen.secret_store, nullptr);
  EXPECT_NE(seen.secret_store, static_cast<ISecretStore*>(&app_)) << "the wrapper, not the host's";
  ASSERT_NE(seen.state, nullptr);
  EXPECT_FALSE(seen.state->is_dev);
  // Kinds of application that the host does not supply come as null pointers, so a task has to
  // check before using one.
  EXPECT_EQ(seen.service_app, nullptr);
  EXPECT_EQ(seen.phone_app, nullptr);
  EXPECT_EQ(seen.mail_app, nullptr);
  EXPECT_EQ(seen.voicemail_app, nullptr);
}

// --- failures of tasks ------------------------------------------------------

// Whatever a task throws is reported through the one converter of
// exceptions, under the task's name, and the queue goes on.
TEST_F(ManagerTest, FailingTaskIsReportedAndTheQueueGoesOn) {
  // The test keeps its own references, so it can later compare the reported objects by identity.
  const auto info = std::make_shared<InternalErrorExceptionInfo>(4, 77);
  const auto silent_info = std::make_shared<InternalErrorExceptionInfo>(4, 78);
  manager_.PushTask(workerCtx(), journal("internal", &journal_, [&] {
                      // The cast selects the constructor that takes an info object; another one
                      // takes a number in the same place, as in InternalError(9, "F", 0).
                      throw InternalError(7, "M", std::shared_ptr<ExceptionInfo>(info));
                    }));
  manager_.PushTask(workerCtx(),
                    journal("runtime", &journal_, [] { throw std::runtime_error("T"); }));
  // An int is no std::exception, so only a catch-all handler can keep this from escaping the
  // queue.
  manager_.PushTask(workerCtx(), journal("foreign", &journal_, [] { throw 5; }));
  manager_.PushTask(workerCtx(), journal("silent internal", &journal_, [&] {
                      throw InternalError(8, "", std::shared_ptr<ExceptionInfo>(silent_info));
                    }));
  manager_.PushTask(workerCtx(),
                    journal("silent runtime", &journal_, [] { throw std::runtime_error(""); }));
  manager_.PushTask(workerCtx(), journal("after", &journal_));
  EXPECT_TRUE(manager_.ExecuteQueue(main_.ctx()));
  EXPECT_EQ(journal_, (std::vector<std::string>{"internal", "runtime", "foreign", "silent internal",
                                                "silent runtime", "after"}));

  // The host reads the failure's own words; only a failure without any gets
  // a text naming the task.
  const std::string nameless = "an unexpected error has occurred during JournalTask";
  struct Expected {
    int32_t code;
    std::string message;
    std::shared_ptr<ExceptionInfo> info;
  };
  // One row per failing task, in queue order. An InternalError keeps its code and info even when
  // its text is empty (8 and silent_info); a failure without a code of its own gets 1.
  const std::vector<Expected> expected = {
      {7, "M", info},  // the message, not what() with the code in front
      {1, "T", nullptr},
      {1, nameless, nullptr},
      {8, nameless, silent_info},
      {1, nameless, nullptr},
  };
  const auto errors = app_.Errors();
  // An ASSERT, since the loop indexes errors by the size of the expected list.
  ASSERT_EQ(errors.size(), expected.size());
  std::vector<std::string> printed;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i].code, expected[i].code);
    EXPECT_EQ(errors[i].message, expected[i].message);
    // Comparing shared_ptrs compares addresses, so an equal copy of the info would not pass.
    EXPECT_EQ(errors[i].info, expected[i].info) << "the very same info object";
    printed.push_back(errors[i].printf());
  }
  // Each reported error also gives one line at error level, whose text is the descriptor's
  // printf(), in the same order.
  EXPECT_EQ(app_.LinesAt(LogLevel::kError), printed);
}

TEST_F(ManagerTest, RunningAtOnceReportsAForeignExceptionToo) {
  std::unique_ptr<Task> odd = journal("odd", &journal_, [] { throw 5; });
  // The direct path has to catch what the queue catches; otherwise the int would reach the caller.
  EXPECT_NO_THROW(manager_.RunTaskOnMainThread(main_.ctx(), std::move(odd)));
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_EQ(app_.Errors()[0].message, "an unexpected error has occurred during JournalTask");
}

TEST_F(ManagerTest, HandledFutureIsReadyAfterARunAndBrokenAfterAFailure) {
  auto ok = journal("ok", &journal_);
  auto bad = journal("bad", &journal_, [] { throw std::runtime_error("T"); });
  // Asked for before the push, because afterwards the task is out of the test's hands.
  std::future<void> ok_done = ok->SetupOnTaskHandled();
  std::future<void> bad_done = bad->SetupOnTaskHandled();
  manager_.PushTask(workerCtx(), std::move(ok));
  manager_.PushTask(workerCtx(), std::move(bad));
  manager_.ExecuteQueue(main_.ctx());
  // A wait of zero only polls: the future must be ready as soon as ExecuteQueue returns, and get()
  // below cannot block.
  ASSERT_EQ(ok_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NO_THROW(ok_done.get());
  ASSERT_EQ(bad_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // The failing task goes without fulfilling its promise, and a waiting future sees that as
  // std::future_error. Whoever waits is released but does not learn the cause here.
  EXPECT_THROW(bad_done.get(), std::future_error);
}

// --- main-thread guard ------------------------------------------------------

TEST_F(ManagerTest, OnlyAMainThreadContextRunsTasks) {
  // A null context is refused like a worker's, so not saying which thread one is on does not count
  // as the main thread.
  const std::shared_ptr<Context> not_main[] = {
      workerCtx(), Context::NewAnyThreadContext(SrcApp::kMeeting), nullptr};
  manager_.PushTask(workerCtx(), journal("queued", &journal_));
  for (const auto& ctx : not_main) {
    // A null context has no kind to ask for, so -1 stands in the trace.
    SCOPED_TRACE(ctx ? static_cast<int>(ctx->GetThreadKind()) : -1);
    // The refusal carries the name doExecuteQueue although the test calls ExecuteQueue.
    ExpectThreadRefusal([&] { manager_.ExecuteQueue(ctx); }, "doExecuteQueue", NeededThread::kMain);
    std::unique_ptr<Task> task = journal("now", &journal_);
    // std::move is only a cast here. The task changes hands when the Manager takes it, which a
    // refusal never reaches.
    ExpectThreadRefusal([&] { manager_.RunTaskOnMainThread(ctx, std::move(task)); },
                        "RunTaskOnMainThread", NeededThread::kMain);
    ASSERT_NE(task, nullptr) << "the caller still owns the refused task";
    EXPECT_EQ(task->GetContext(), nullptr) << "refused before the context is stored";
  }
  EXPECT_TRUE(journal_.empty());
}

TEST_F(ManagerTest, RunTaskOnMainThreadRunsAtOnceAndReportsFailures) {
  std::unique_ptr<Task> task = journal("now", &journal_);
  // Runs before returning, without going through the queue, and leaves the ownership with the
  // caller.
  manager_.RunTaskOnMainThread(main_.ctx(), std::move(task));
  EXPECT_EQ(journal_, (std::vector<std::string>{"now"}));
  ASSERT_NE(task, nullptr) << "the caller keeps the task";
  EXPECT_EQ(task->GetContext(), main_.ctx());

  std::unique_ptr<Task> failing =
      journal("fails", &journal_, [] { throw InternalError(9, "F", 0); });
  // The failure goes to the host's error callback instead of the caller, with the code and the
  // text it was thrown with.
  EXPECT_NO_THROW(manager_.RunTaskOnMainThread(main_.ctx(), std::move(failing)));
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_EQ(app_.Errors()[0].code, 9);
  EXPECT_EQ(app_.Errors()[0].message, "F");
}

TEST_F(ManagerTest, PushOrRunTaskChoosesByThreadKind) {
  manager_.PushOrRunTask(main_.ctx(), journal("main", &journal_));
  EXPECT_EQ(journal_, (std::vector<std::string>{"main"}));
  manager_.PushOrRunTask(workerCtx(), journal("worker", &journal_));
  // The worker's task is only queued, so the journal has not grown; the queue run below adds the
  // second entry.
  EXPECT_EQ(journal_.size(), 1u);
  main_.RunQueue();
  EXPECT_EQ(journal_, (std::vector<std::string>{"main", "worker"}));
}

// --- shutdown -----------------------------------------------------------------

TEST_F(ManagerTest, ShutdownFlushesOnlyFlushableTasksAndRefusesLaterPushes) {
  // Log and error tasks are flushable, a JournalTask is not. It is put between the two to show
  // that the flush goes past a skipped task to those behind it.
  manager_.PushTask(workerCtx(),
                    std::make_unique<OnHalcyxLogTask>("last words", LogLevel::kNormal));
  manager_.PushTask(workerCtx(), journal("board", &journal_));
  ErrorDesc error{3002, "no leader", nullptr};
  manager_.PushTask(workerCtx(), std::make_unique<OnHalcyxErrorTask>(error));

  // Delivers "last words", skips "board" with an info line that names its type, and delivers the
  // error, all before returning.
  manager_.Shutdown(main_.ctx());
  EXPECT_TRUE(journal_.empty()) << "the non-flushable task was dropped";
  EXPECT_EQ(app_.LinesAt(LogLevel::kNormal), (std::vector<std::string>{"last words"}));
  EXPECT_EQ(app_.LinesAt(LogLevel::kInfo),
            (std::vector<std::string>{"flushing queue, skipping non-flushable task: JournalTask"}));
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_EQ(app_.Errors()[0].code, 3002);

  std::unique_ptr<Task> late = journal("late", &journal_);
  try {
    // Only the refusal leaves late filled: the shutdown check comes before the Manager takes the
    // task.
    manager_.PushTask(workerCtx(), std::move(late));
    FAIL() << "no exception";
  } catch (const VexoAppManagerShutdownException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 145);
    EXPECT_EQ(e.message(), "JournalTask aborted because the manager has been shutdown");
  }
  ASSERT_NE(late, nullptr) << "a refused task stays with the caller";
  // A push to the front is refused like any other.
  EXPECT_THROW(manager_.PushFrontTask(workerCtx(), journal("late", &journal_)),
               VexoAppManagerShutdownException);

  try {
    // A second shutdown is an error of the caller and throws; it is not silently ignored.
    manager_.Shutdown(main_.ctx());
    FAIL() << "no exception";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 145);
    EXPECT_EQ(e.source_kind(), 3);
    EXPECT_EQ(e.message(), "Shutdown: Programming error, manager already shutdown");
  }

  // Running at once looks at no shutdown flag.
  manager_.PushOrRunTask(main_.ctx(), journal("main", &journal_));
  EXPECT_EQ(journal_, (std::vector<std::string>{"main"}));
}

TEST_F(ManagerTest, PushesMadeDuringTheFlushAreRefusedAndReported) {
  auto log_task = std::make_unique<OnHalcyxLogTask>("bye", LogLevel::kNormal);
  manager_.PushTask(workerCtx(), std::move(log_task));
  // A flushable task whose run pushes again.
  class PushingTask : public OnHalcyxLogTask {
   public:
    PushingTask(Manager* m, std::vector<std::string>* j)
        : OnHalcyxLogTask("pusher", LogLevel::kNormal), m_(m), j_(j) {}
    // Inherits the flushable kind from OnHalcyxLogTask, so this run takes place inside Shutdown.
    std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override {
      OnHalcyxLogTask::Run(input);
      // GetContext() gives the worker context the task was pushed with. The push throws out of
      // Run, and the Manager reports that like any other failure of a task.
      m_->PushTask(GetContext(), journal("pushed", j_));
      return {};
    }

   private:
    Manager* m_;
    std::vector<std::string>* j_;
  };
  manager_.PushTask(workerCtx(), std::make_unique<PushingTask>(&manager_, &journal_));
  manager_.Shutdown(main_.ctx());
  EXPECT_TRUE(journal_.empty());
  ASSERT_EQ(app_.Errors().size(), 1u);
  // The text names the task that was refused, not the flushed one that tried to push it.
  EXPECT_EQ(app_.Errors()[0].message,
            "JournalTask aborted because the manager has been shutdown");
}

TEST_F(ManagerTest, TasksOfAShutDownMeetingAreRefused) {
  manager_.ShutdownMeeting(meeting("m-1"));
  manager_.ShutdownMeeting(meeting("m-1"));  // twice is harmless

  // Declared with the base type so that the refused task can be looked at afterwards.
  std::unique_ptr<Task> same = std::make_unique<TestMeetingTask>(meeting("m-1"));
  try {
    manager_.PushTask(workerCtx(), std::move(same));
    FAIL() << "no exception";
  } catch (const VexoAppMeetingShutdownException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 10);
    EXPECT_EQ(e.message(), "PostPKPTask aborted because the meeting has been shutdown");
  }
  ASSERT_NE(same, nullptr);
  // The order differs from RunTaskOnMainThread, which refuses a wrong thread before it stores the
  // context.
  EXPECT_NE(same->GetContext(), nullptr) << "the context is stored before the checks";

  // The meeting type plays no part.
  EXPECT_THROW(manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(
                                                  meeting("m-1", MeetingTypeBreakoutRoom))),
               VexoAppMeetingShutdownException);
  // Another mid is not affected, and neither is the task without a meeting pushed next.
  EXPECT_NO_THROW(
      manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(meeting("m-2"))));
  EXPECT_NO_THROW(manager_.PushTask(workerCtx(), journal("plain", &journal_)));
}

TEST_F(ManagerTest, MeetingTaskQueuedBeforeItsShutdownRefusesToRun) {
  // The meeting is still open, so the push goes through. The shutdown comes while the task is
  // waiting, which is why Run checks again.
  manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(meeting("m-3")));
  manager_.ShutdownMeeting(meeting("m-3"));
  manager_.ExecuteQueue(main_.ctx());
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_EQ(app_.Errors()[0].message,
            "PostPKPTask aborted because the meeting has been shutdown");
}

TEST(MeetingTask, PrintsItsNameAndKeepsItsMeeting) {
  // Leaves Printf as it is in MeetingTask, to show the name that a subclass gets without giving
  // its own.
  class Plain : public MeetingTask {
   public:
    using MeetingTask::MeetingTask;
    std::vector<std::unique_ptr<Task>> Run(const TaskInput&) override { return {}; }
  } task(meeting("abc"));
  EXPECT_EQ(task.Printf(), "MeetingTask");
  EXPECT_EQ(task.GetMeetingDesc().mid, "abc");
  ShutdownMeetings set;
  TaskInput input;
  // A default TaskInput has no set of closed meetings, and that counts as open rather than as an
  // error.
  EXPECT_FALSE(task.isMeetingShutDown(input)) << "no set, nothing shut down";
  input.shutdown_meetings = &set;
  EXPECT_NO_THROW(task.thrownOnMeetingShutDown(input, "X"));
  // Starts at 7 so that a value written by the call can be told from one left alone. A meeting
  // that was never shut down has generation 0.
  uint64_t generation = 7;
  EXPECT_TRUE(set.OpenGeneration(meeting("abc"), &generation));
  EXPECT_EQ(generation, 0u);
  // The type differs from the task's own; the meeting is found all the same.
  set.ShutdownMeeting(meeting("abc", MeetingTypeGreenRoom));
  EXPECT_TRUE(task.isMeetingShutDown(input));
  EXPECT_THROW(task.thrownOnMeetingShutDown(input, "X"), VexoAppMeetingShutdownException);
  generation = 7;
  // For a closed meeting the call returns false and leaves the output alone, so the result has to
  // be checked before the number is used.
  EXPECT_FALSE(set.OpenGeneration(meeting("abc"), &generation));
  EXPECT_EQ(generation, 7u);
  set.ReopenMeeting(meeting("abc"));
  // Reopening does not go back to generation 0. The new number tells a meeting joined again from
  // the one left before, and with it the old tasks from the new ones.
  EXPECT_TRUE(set.OpenGeneration(meeting("abc"), &generation));
  EXPECT_EQ(generation, set.Generation(meeting("abc")));
  EXPECT_NE(generation, 0u);
}

TEST(Task, LogTaskNamesTheTaskAtLevelOne) {
  RecordingApp app;
  TaskInput input;
  input.app_common = &app;
  // The line is the name, a colon and the text, handed straight to the host in the input.
  Task::log_task("PostPKPTask", input, "M");
  ASSERT_EQ(app.Logs().size(), 1u);
  EXPECT_EQ(app.Logs()[0].line, "PostPKPTask: M");
  EXPECT_EQ(app.Logs()[0].level, LogLevel::kDebug);
  Task::log_task("PostPKPTask", TaskInput(), "M");  // no host: nothing, no crash
}

// --- host interface by source application ----------------------------------

// One host application of every kind, each recognisable by address.
struct AllApps {
  // The applications are told apart by address only; the empty structs are never called.
  RecordingApp meeting;
  struct Service : IVexoAppService {
  } service;
  struct Phone : IVexoPhoneApp {
  } phone;
  struct Mail : quillo::IQuilloApp {
  } mail;
  struct Voicemail : voicemail::IVoicemailApp {
  } voicemail;
};

TEST(ManagerAppChoice, MeetingManagerChoosesBySourceApplication) {
  AllApps apps;
  // The cast names the constructor for a meeting host; others take a service, phone or mail
  // application in the same place.
  Manager manager(static_cast<IVexoApp*>(&apps.meeting), &apps.meeting);
  manager.SetQuilloApp(&apps.mail);
  manager.SetVoicemailApp(&apps.voicemail);
  // Converted to the common base once, so the table compares pointers of the same type. In this
  // test the name meeting is this pointer and hides the helper function.
  IAppCommon* const meeting = &apps.meeting;
  IAppCommon* const mail = &apps.mail;
  IAppCommon* const voicemail = &apps.voicemail;
  struct Case {
    int32_t src;
    IAppCommon* common;
    IAppIPC* ipc;
    IVxObCryptoProxy* proxy;
  };
  // Sources 0, 3 and 4 lead to the meeting application. 1 and 5 give null instead of falling back
  // to it, and the voicemail application offers only the common interface, so 6 has no IPC and no
  // proxy.
  const Case cases[] = {
      {0, meeting, &apps.meeting, &apps.meeting},
      {1, nullptr, nullptr, nullptr},  // no service application
      {2, mail, &apps.mail, &apps.mail},
      {3, meeting, &apps.meeting, &apps.meeting},
      {4, meeting, &apps.meeting, &apps.meeting},
      {5, nullptr, nullptr, nullptr},  // no phone application
      {6, voicemail, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto ctx = Context::NewWorkerThreadContext(static_cast<SrcApp>(c.src));
    EXPECT_EQ(manager.AppCommon(ctx), c.common);
    EXPECT_EQ(manager.AppIPC(ctx), c.ipc);
    EXPECT_EQ(manager.AppProxy(ctx), c.proxy);
  }
}

TEST(ManagerAppChoice, SourceZeroFallsBackToTheOtherApplications) {
  AllApps apps;
  auto ctx0 = Context::NewWorkerThreadContext(SrcApp::kDefault);
  auto ctx1 = Context::NewWorkerThreadContext(SrcApp::kService);
  auto ctx5 = Context::NewWorkerThreadContext(SrcApp::kPhone);

  // With no meeting application, source 0 takes the service application. That one has neither IPC
  // nor proxy, so these are null and not an error.
  Manager service(&apps.service, &apps.meeting);
  EXPECT_EQ(service.AppCommon(ctx0), static_cast<IAppCommon*>(&apps.service));
  EXPECT_EQ(service.AppCommon(ctx1), static_cast<IAppCommon*>(&apps.service));
  EXPECT_EQ(service.AppIPC(ctx0), nullptr);
  EXPECT_EQ(service.AppProxy(ctx0), nullptr);

  // A phone application brings a crypto proxy but no IPC, whether it is reached through source 0
  // or through its own source 5.
  Manager phone(&apps.phone, &apps.meeting);
  EXPECT_EQ(phone.AppCommon(ctx0), static_cast<IAppCommon*>(&apps.phone));
  EXPECT_EQ(phone.AppProxy(ctx0), static_cast<IVxObCryptoProxy*>(&apps.phone));
  EXPECT_EQ(phone.AppProxy(ctx5), static_cast<IVxObCryptoProxy*>(&apps.phone));
  EXPECT_EQ(phone.AppIPC(ctx5), nullptr);

  // A mail application serves all three interfaces for source 0, yet source 1 stays null: only
  // source 0 falls back.
  Manager mail(&apps.mail, &apps.meeting);
  EXPECT_EQ(mail.AppCommon(ctx0), static_cast<IAppCommon*>(&apps.mail));
  EXPECT_EQ(mail.AppIPC(ctx0), static_cast<IAppIPC*>(&apps.mail));
  EXPECT_EQ(mail.AppProxy(ctx0), static_cast<IVxObCryptoProxy*>(&apps.mail));
  EXPECT_EQ(mail.AppCommon(ctx1), nullptr);
}

TEST(ManagerAppChoice, UnknownSourceApplicationIsRefused) {
  AllApps apps;
  Manager manager(static_cast<IVexoApp*>(&apps.meeting), &apps.meeting);
  // One past the last known source, 6, then a negative number and one far outside.
  for (int32_t src : {7, -1, 100}) {
    SCOPED_TRACE(src);
    // The cast lets the number into the context unchecked; it is refused only when the Manager has
    // to choose an interface.
    auto ctx = Context::NewWorkerThreadContext(static_cast<SrcApp>(src));
    struct Op {
      const char* name;
      std::function<void()> call;
    };
    // Tried one by one for each source, since each call has to throw on its own account.
    const Op ops[] = {
        {"AppCommon", [&] { manager.AppCommon(ctx); }},
        {"AppIPC", [&] { manager.AppIPC(ctx); }},
        {"AppProxy", [&] { manager.AppProxy(ctx); }},
    };
    for (const auto& op : ops) {
      try {
        op.call();
        ADD_FAILURE() << op.name << ": no exception";
      } catch (const ClientException& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.reason(), 0);
        EXPECT_EQ(e.message(), std::string(op.name) + ": unhandled src app case");
      }
    }
  }
}

TEST(ManagerAppChoice, TaskOfAnUnknownSourceApplicationDoesNotRunAndIsNotReported) {
  TestMainThread main;
  std::vector<std::string> journal_lines;
  // The push accepts the odd source. The trouble comes at the run, where no host interface can be
  // chosen, neither to run the task with nor to report to.
  main.manager()->PushTask(Context::NewWorkerThreadContext(static_cast<SrcApp>(7)),
                           journal("lost", &journal_lines));
  main.manager()->PushTask(workerCtx(), journal("next", &journal_lines));
  // True although the first task never ran: the run had tasks to handle, and "next" still got its
  // turn.
  EXPECT_TRUE(main.RunQueue());
  EXPECT_EQ(journal_lines, (std::vector<std::string>{"next"}));
  EXPECT_TRUE(main.app().Errors().empty());
}

TEST(ManagerAppChoice, ReportWithoutAHostInterfaceIsDropped) {
  // Without the cast a bare nullptr would not say which kind of host is meant.
  Manager manager(static_cast<IVexoApp*>(nullptr), nullptr);
  EXPECT_NO_THROW(manager.reportErr(workerCtx(), ErrorDesc{1, "x", nullptr}));
  // The report has to bear a missing context as well as a missing host.
  EXPECT_NO_THROW(manager.reportErr(nullptr, ErrorDesc{1, "x", nullptr}));
}

// --- log and error hand-over --------------------------------------------------

TEST_F(ManagerTest, ErrorTaskHandsOverTheSameInfoObject) {
  // Kept by the test, so that the object the host receives can be compared by identity.
  const auto info = std::make_shared<InternalErrorExceptionInfo>(3, 44);
  const ErrorDesc error{2, "key-pack hash mismatch", info};
  reportErrorOnMainThread(&manager_, workerCtx(), error);
  EXPECT_TRUE(app_.Errors().empty()) << "queued for the next heartbeat";
  main_.RunQueue();
  ASSERT_EQ(app_.Errors().size(), 1u);
  EXPECT_EQ(app_.Errors()[0].code, 2);
  EXPECT_EQ(app_.Errors()[0].message, "key-pack hash mismatch");
  EXPECT_EQ(app_.Errors()[0].info, info);

  // On the main thread the queue is passed by, so the count goes from 1 to 2 without another
  // RunQueue.
  reportErrorOnMainThread(&manager_, main_.ctx(), error);
  EXPECT_EQ(app_.Errors().size(), 2u) << "delivered before returning on the main thread";
}

TEST_F(ManagerTest, PostLogTaskDeliversAtOnceOnTheMainThreadAndLaterOtherwise) {
  postLogTask(&manager_, main_.ctx(), "now", LogLevel::kNormal);
  EXPECT_EQ(app_.LinesAt(LogLevel::kNormal), (std::vector<std::string>{"now"}));
  // A warning is delivered here, while VexoAppLogger drops one: the choice of levels lies in the
  // logger, not in this function.
  postLogTask(&manager_, workerCtx(), "later", LogLevel::kWarning);
  EXPECT_TRUE(app_.LinesAt(LogLevel::kWarning).empty());
  main_.RunQueue();
  // The task itself filters no level.
  EXPECT_EQ(app_.LinesAt(LogLevel::kWarning), (std::vector<std::string>{"later"}));
}

TEST_F(ManagerTest, HandOverAfterShutdownFailsFromWorkersOnly) {
  manager_.Shutdown(main_.ctx());
  // From a worker the line has to go through the queue, which refuses pushes after the shutdown.
  // The exception reaches the caller, so code that may run late has to expect it.
  EXPECT_THROW(postLogTask(&manager_, workerCtx(), "x", LogLevel::kNormal),
               VexoAppManagerShutdownException);
  EXPECT_THROW(reportErrorOnMainThread(&manager_, workerCtx(), ErrorDesc{1, "e", nullptr}),
               VexoAppManagerShutdownException);
  // The main thread does not need the queue, so the host still gets this error.
  reportErrorOnMainThread(&manager_, main_.ctx(), ErrorDesc{1, "e", nullptr});
  EXPECT_EQ(app_.Errors().size(), 1u);
}

// --- the host-forwarding logger ----------------------------------------------

TEST_F(ManagerTest, HostLoggerForwardsLevelZeroOnly) {
  VexoAppLogger logger(&manager_);
  // Dropped before a task is made: the push count below is still 0.
  logger.Log(workerCtx(), "dropped", LogLevel::kWarning);
  logger.Log(main_.ctx(), "dropped too", LogLevel::kDebug);
  EXPECT_EQ(main_.Pushes(), 0u);

  logger.Log(workerCtx(), "queued", LogLevel::kNormal);
  EXPECT_EQ(main_.Pushes(), 1u);
  EXPECT_TRUE(app_.Logs().empty());
  // Overtakes the worker's line, which is still waiting. The host therefore sees "at once" before
  // "queued", not the order of the calls.
  logger.Log(main_.ctx(), "at once", LogLevel::kNormal);
  EXPECT_EQ(app_.LinesAt(LogLevel::kNormal), (std::vector<std::string>{"at once"}));
  main_.RunQueue();
  EXPECT_EQ(app_.LinesAt(LogLevel::kNormal), (std::vector<std::string>{"at once", "queued"}));
  EXPECT_EQ(app_.Logs().size(), 2u);
}

TEST_F(ManagerTest, HostLoggerNeverThrows) {
  VexoAppLogger logger(&manager_);
  manager_.Shutdown(main_.ctx());
  // postLogTask throws in this state, so the logger has to swallow the refusal; the line is lost.
  EXPECT_NO_THROW(logger.Log(workerCtx(), "refused", LogLevel::kNormal));
  // Source 9 is unknown to the Manager, which could not choose a host interface for it either.
  EXPECT_NO_THROW(
      logger.Log(Context::NewAnyThreadContext(static_cast<SrcApp>(9)), "odd", LogLevel::kNormal));
  VexoAppLogger without_manager(nullptr);
  EXPECT_NO_THROW(without_manager.Log(workerCtx(), "x", LogLevel::kNormal));
  EXPECT_TRUE(app_.Logs().empty());
}

TEST_F(ManagerTest, LabelledLinesReachTheHostThroughTheManager) {
  VexoAppLogger host_logger(&manager_);
  // Adds the label, the method and the number, then passes the whole line on to the host logger.
  LabelingLogger logger(&host_logger, "Meeting", "mid:abcde typ: master");
  // Kept in a variable because the expected line contains this context's trace.
  auto ctx = workerCtx();
  logger.Log(ctx, nullptr, "Join", 42, "joined", LogLevel::kNormal);
  main_.RunQueue();
  EXPECT_EQ(app_.LinesAt(LogLevel::kNormal),
            (std::vector<std::string>{"Meeting::Join:42: joined [HX:I,trace=" + ctx->LogTrace() +
                                      ", (mid:abcde typ: master)]"}));
}

// --- delayed release ------------------------------------------------------------

// A task that asks to outlive its run and tells when it is destroyed. The
// flag is shared: a task still held when the test body ends is destroyed
// with the fixture's manager, after the body's locals are gone.
using DestroyedFlag = std::shared_ptr<bool>;

DestroyedFlag NewFlag() { return std::make_shared<bool>(false); }

// Not to be confused with Manager::DelayedTask, the Manager's own entry for a held task, tested
// further down.
class DelayedTask : public Task {
 public:
  explicit DelayedTask(DestroyedFlag destroyed) : destroyed_(std::move(destroyed)) {}
  // Fires when the Manager lets the task go, which is what the tests below wait for.
  ~DelayedTask() override { *destroyed_ = true; }
  std::vector<std::unique_ptr<Task>> Run(const TaskInput&) override { return {}; }
  std::string Printf() const override { return "DelayedTask"; }
  // Asks the Manager to keep the task after a successful run instead of destroying it at once.
  bool DelayDeallocate() override { return true; }

 private:
  DestroyedFlag destroyed_;
};

// The elapsed time is cut down to whole milliseconds and then has to be greater than the delay.
// 30000'999'999 ns becomes 30000 ms, not more than 30000, so the entry stays; 30001'000'000 ns
// becomes 30001 ms and it goes.
TEST(ManagerDelayedTask, ExpiresOnlyAfterMoreThanTheDelayInWholeMilliseconds) {
  const int64_t t0 = 1'700'000'000'000'000'000;
  // The time of handling is all the entry needs here, so it holds no task.
  const Manager::DelayedTask entry(nullptr, t0);
  struct Case {
    int64_t delay_ms;
    int64_t elapsed_ns;
    bool expired;
  };
  const Case cases[] = {
      {30000, 0, false},
      {30000, 30000'000'000, false},  // exactly the delay
      {30000, 30000'999'999, false},  // the part millisecond does not count
      {30000, 30001'000'000, true},
      {0, 0, false},
      {0, 999'999, false},
      {0, 1'000'000, true},
      {0, -5'000'000, false},  // the wall clock went back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay_ms) + " ms after " + std::to_string(c.elapsed_ns) + " ns");
    EXPECT_EQ(entry.Expired(std::chrono::milliseconds(c.delay_ms), t0 + c.elapsed_ns), c.expired);
  }
}

class ManagerDelayTest : public ManagerTest {
 protected:
  // The base fixture is built first, so manager_ is already bound when the manual clock is put in.
  ManagerDelayTest() { manager_.SetClockForTesting(&clock_); }
  test::ManualClock clock_;
};

TEST_F(ManagerDelayTest, DefaultDelayHoldsTheTaskUntilTheFirstRunAfterThirtySeconds) {
  const DestroyedFlag destroyed = NewFlag();
  manager_.PushTask(workerCtx(), std::make_unique<DelayedTask>(destroyed));
  EXPECT_TRUE(manager_.ExecuteQueue(main_.ctx()));
  // The run is over but the task is held, with the clock's current time as its start.
  EXPECT_EQ(manager_.NumDelayedTasks(), 1u);
  clock_.AdvanceMs(30000);
  // False because no task was queued; held tasks do not count, though each run still looks for
  // expired ones.
  EXPECT_FALSE(manager_.ExecuteQueue(main_.ctx())) << "an empty queue still frees";
  EXPECT_FALSE(*destroyed) << "exactly the delay is not more than it";
  // Now 30001 ms have passed, the first whole millisecond beyond the delay.
  clock_.AdvanceMs(1);
  manager_.ExecuteQueue(main_.ctx());
  EXPECT_TRUE(*destroyed);
  EXPECT_EQ(manager_.NumDelayedTasks(), 0u);
}

TEST_F(ManagerDelayTest, ZeroDelayFreesAtTheFirstRunOneWholeMillisecondLater) {
  manager_.SetTaskDelayMs(std::chrono::milliseconds(0));
  const DestroyedFlag first = NewFlag();
  const DestroyedFlag second = NewFlag();
  manager_.PushTask(workerCtx(), std::make_unique<DelayedTask>(first));
  manager_.ExecuteQueue(main_.ctx());
  // One nanosecond short of a millisecond, which counts as 0 ms and is not more than a delay of 0.
  clock_.Advance(999'999);
  manager_.PushTask(workerCtx(), std::make_unique<DelayedTask>(second));
  manager_.ExecuteQueue(main_.ctx());
  EXPECT_FALSE(*first);
  EXPECT_EQ(manager_.NumDelayedTasks(), 2u);
  // The first task is now 1'000'000 ns old and goes; the second is 1 ns old and stays.
  clock_.Advance(1);
  manager_.ExecuteQueue(main_.ctx());
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second) << "freed in handling order; the walk stops at the first live entry";
  EXPECT_EQ(manager_.NumDelayedTasks(), 1u);
  // Brings the second task to 1'000'000 ns since its own handling, 1 ns before and 999'999 ns now.
  clock_.Advance(999'999);
  manager_.ExecuteQueue(main_.ctx());
  EXPECT_TRUE(*second) << "a whole millisecond after its own handling";
  EXPECT_EQ(manager_.NumDelayedTasks(), 0u);
}

// The subclass still answers true to DelayDeallocate, but a run that throws has its task destroyed
// at once.
TEST_F(ManagerDelayTest, AFailedRunIsNotDelayed) {
  class FailingDelayed : public DelayedTask {
   public:
    using DelayedTask::DelayedTask;
    std::vector<std::unique_ptr<Task>> Run(const TaskInput&) override {
      throw std::runtime_error("x");
    }
  };
  const DestroyedFlag destroyed = NewFlag();
  manager_.PushTask(workerCtx(), std::make_unique<FailingDelayed>(destroyed));
  manager_.ExecuteQueue(main_.ctx());
  EXPECT_TRUE(*destroyed);
  EXPECT_EQ(manager_.NumDelayedTasks(), 0u);
}

// --- the secret-store wrapper -------------------------------------------------------

// A task that runs one secret-store call through the store it is handed.
class SecretStoreProbe : public Task {
 public:
  // A task gets the wrapped store only through its input, so a test has to go through a task to
  // reach it.
  explicit SecretStoreProbe(std::function<void(ISecretStore*)> call) : call_(std::move(call)) {}
  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override {
    call_(input.secret_store);
    return {};
  }
  std::string Printf() const override { return "SecretStoreProbe"; }

 private:
  std::function<void(ISecretStore*)> call_;
};

TEST_F(ManagerTest, SecretStoreKeysCarryTheDevelopmentPrefixAndOnlyKeysAreLogged) {
  bool found = false;
  std::vector<uint8_t> read;
  // Run once with the development flag on and once with it off. The output variables are captured
  // by reference and show what the wrapper read back.
  auto calls = [&](ISecretStore* store) {
    store->Set("K", {0xAB, 0xCD});
    found = store->Get("K", &read);
    store->Delete("K");
  };

  // The key is built from the flag in force, so "K" becomes "dev-K" for this run. A secret written
  // with the flag on would not be found with it off.
  manager_.SetIsDev(true);
  manager_.RunTaskOnMainThread(main_.ctx(), std::make_unique<SecretStoreProbe>(calls));
  EXPECT_TRUE(found);
  EXPECT_EQ(read, (std::vector<uint8_t>{0xAB, 0xCD}));
  manager_.SetIsDev(false);
  manager_.RunTaskOnMainThread(main_.ctx(), std::make_unique<SecretStoreProbe>(calls));
  EXPECT_TRUE(found);
  // Each Delete used the same prefix as its Set; otherwise an entry would be left with the host.
  EXPECT_TRUE(app_.Secrets().empty());

  EXPECT_EQ(app_.Calls(),
            (std::vector<std::string>{"Set(dev-K)", "Get(dev-K)", "Delete(dev-K)",
                                      "Set(K)", "Get(K)", "Delete(K)"}));
  // The wrapper writes one debug line per call, with the method and the full key including the
  // prefix.
  EXPECT_EQ(app_.LinesAt(LogLevel::kDebug),
            (std::vector<std::string>{"Set: dev-K", "Get: dev-K", "Delete: dev-K", "Set: K",
                                      "Get: K", "Delete: K"}));
  for (const auto& line : app_.Logs()) {
    // The stored bytes AB CD would show up as "abcd" if a line printed them in lower-case hex.
    EXPECT_EQ(line.line.find("abcd"), std::string::npos) << line.line;
  }
}

TEST(ManagerSecretStore, PrefixRule) {
  EXPECT_EQ(get_ss_key_with_prefix("UEDKS", true), "dev-UEDKS");
  EXPECT_EQ(get_ss_key_with_prefix("UEDKS", false), "UEDKS");
  // An empty key still gets the prefix, so the rule has no special case.
  EXPECT_EQ(get_ss_key_with_prefix("", true), "dev-");
}

// --- reports that fail ----------------------------------------------------------------

// An error callback that fails is reported once through the Manager's own
// report, which goes to the host directly: no error task follows it.
TEST(ManagerErrorCallback, AFailingErrorCallbackIsReportedOnceNeverInALoop) {
  struct FailingErrors : RecordingApp {
    void OnHalcyxError(const ErrorDesc& error) override {
      // Recorded before the throw, so the test can count the failing deliveries too.
      RecordingApp::OnHalcyxError(error);
      throw std::runtime_error("host refuses");
    }
  } app;
  TestMainThread main(&app);
  reportErrorOnMainThread(main.manager(), workerCtx(), ErrorDesc{2, "first", nullptr});
  EXPECT_EQ(main.Pushes(), 1u);
  // The queued task delivers "first" and the callback throws. The Manager reports that failure by
  // calling the host directly; this records "host refuses" and throws again, and there it ends.
  // That makes two errors and still one push.
  EXPECT_TRUE(main.RunQueue());
  const auto errors = app.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "first");
  EXPECT_EQ(errors[1].message, "host refuses");
  EXPECT_EQ(main.Pushes(), 1u) << "nothing was queued after the failure";
  EXPECT_FALSE(main.RunQueue());
}

// --- run now or queue: one rule ------------------------------------------------------------

// Every hand-over to the host decides between running now and queuing in
// PushOrRunTask and nowhere else.
TEST(ManagerRunOrQueue, EveryHandOverGoesThroughPushOrRunTask) {
  struct CountingManager : Manager {
    using Manager::Manager;
    // Overrides the virtual method and then does the real work, so the order of the names is the
    // order of the hand-overs.
    void PushOrRunTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) override {
      // The name is read first, because the task is moved away in the next step. A missing context
      // is listed as a worker's.
      names.push_back(task->Printf() + (ctx && ctx->IsMainThread() ? "@main" : "@worker"));
      Manager::PushOrRunTask(ctx, std::move(task));
    }
    std::vector<std::string> names;
  };
  RecordingApp app;
  CountingManager manager(static_cast<IVexoApp*>(&app), &app);
  auto main_ctx = Context::NewMainThreadContext(SrcApp::kMeeting);
  VexoAppLogger logger(&manager);

  postLogTask(&manager, main_ctx, "a", LogLevel::kDebug);
  postLogTask(&manager, workerCtx(), "b", LogLevel::kDebug);
  reportErrorOnMainThread(&manager, main_ctx, ErrorDesc{1, "c", nullptr});
  reportErrorOnMainThread(&manager, workerCtx(), ErrorDesc{1, "d", nullptr});
  logger.Log(main_ctx, "e", LogLevel::kNormal);
  logger.Log(workerCtx(), "f", LogLevel::kNormal);

  EXPECT_EQ(manager.names,
            (std::vector<std::string>{"OnHalcyxLogTask@main", "OnHalcyxLogTask@worker",
                                      "OnHalcyxErrorTask@main", "OnHalcyxErrorTask@worker",
                                      "OnHalcyxLogTask@main", "OnHalcyxLogTask@worker"}));
  // The lines "a" and "e" are with the host already; this run brings the workers' "b", "d" and
  // "f".
  manager.ExecuteQueue(main_ctx);
  EXPECT_EQ(app.LinesAt(LogLevel::kDebug), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app.LinesAt(LogLevel::kNormal), (std::vector<std::string>{"e", "f"}));
}

TEST_F(ManagerTest, LogTasksDeliverEveryLevel) {
  for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarning, LogLevel::kError}) {
    postLogTask(&manager_, workerCtx(), "line " + std::to_string(static_cast<int>(level)), level);
  }
  main_.RunQueue();
  const auto logs = app_.Logs();
  ASSERT_EQ(logs.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(logs[i].line, "line " + std::to_string(i + 1));
    EXPECT_EQ(static_cast<int>(logs[i].level), i + 1);
  }
}

// --- meetings left and joined again -----------------------------------------------------

TEST_F(ManagerTest, AMeetingJoinedAgainIsTakenBackIntoServiceButItsOldTasksStayStopped) {
  // Pushed before the meeting is left, so this task belongs to the old meeting and must not run in
  // the new one.
  manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(meeting("m-1")));
  manager_.ShutdownMeeting(meeting("m-1"));
  EXPECT_THROW(manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(meeting("m-1"))),
               VexoAppMeetingShutdownException);

  // Lets pushes for this mid through again, without bringing the task that is still queued back to
  // life.
  manager_.ReopenMeeting(meeting("m-1"));
  manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(meeting("m-1")));
  // Handles both tasks: the one from before the shutdown is refused and reported, the one from
  // after the reopening runs.
  manager_.ExecuteQueue(main_.ctx());
  const auto errors = app_.Errors();
  ASSERT_EQ(errors.size(), 1u) << "only the task the old meeting left is refused";
  EXPECT_NE(errors[0].message.find("PostPKPTask aborted because the meeting has been shutdown"),
            std::string::npos);

  // Leaving the new meeting stops it again; reopening twice is harmless.
  manager_.ReopenMeeting(meeting("m-1"));
  manager_.ShutdownMeeting(meeting("m-1"));
  EXPECT_THROW(manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(meeting("m-1"))),
               VexoAppMeetingShutdownException);
}

// "No particular meeting" is a type, not a descriptor a host could send: a
// host meeting named like the old stand-in is an ordinary meeting.
TEST_F(ManagerTest, AHostMeetingNamedDummymeetingStopsNoTaskOfNoParticularMeeting) {
  class NoMeetingTask : public MeetingTask {
   public:
    // The tag type selects the constructor without a descriptor, so no mid can match this task.
    // The parameter hides the journal helper.
    explicit NoMeetingTask(std::vector<std::string>* journal)
        : MeetingTask(NoParticularMeeting{}), journal_(journal) {}
    std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override {
      // Asks instead of throwing, so the journal shows the answer of either kind.
      journal_->push_back(isMeetingShutDown(input) ? "shut" : "ran");
      return {};
    }
    std::string Printf() const override { return "SecretStoreSetTask"; }

   private:
    std::vector<std::string>* journal_;
  };
  MeetingDesc dummy;
  dummy.meeting_number = "dummymeeting";
  dummy.mid = "dummymeeting";
  MeetingDesc empty;  // what a task of no meeting reports as its descriptor

  // One such task is queued before the two shutdowns and one after them, which covers the check at
  // the run and the one at the push.
  manager_.PushTask(workerCtx(), std::make_unique<NoMeetingTask>(&journal_));
  manager_.ShutdownMeeting(dummy);
  manager_.ShutdownMeeting(empty);
  EXPECT_NO_THROW(manager_.PushTask(workerCtx(), std::make_unique<NoMeetingTask>(&journal_)));
  EXPECT_NO_THROW(manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(meeting("x"))));
  // A task that really carries this descriptor is refused, so the name gets no special treatment.
  EXPECT_THROW(manager_.PushTask(workerCtx(), std::make_unique<TestMeetingTask>(dummy)),
               VexoAppMeetingShutdownException);
  manager_.ExecuteQueue(main_.ctx());
  EXPECT_EQ(journal_, (std::vector<std::string>{"ran", "ran"}));
  EXPECT_TRUE(app_.Errors().empty());
}

// --- threads ------------------------------------------------------------------

// Workers push while a main thread drains: every task runs exactly once, and
// each worker's tasks run in the order it pushed them.
TEST(ManagerThreads, ConcurrentPushesAllRunInPerThreadOrder) {
  constexpr int kWorkers = 4;
  constexpr int kTasksEach = 200;
  // Declared before the mutex and the results, which the tasks use by reference, so the main
  // thread has to be stopped while they still exist.
  TestMainThread main;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<int>> seen(kWorkers);  // guarded by m; written on the main thread
  int total = 0;                                 // guarded by m

  class CountingTask : public Task {
   public:
    explicit CountingTask(std::function<void()> f) : f_(std::move(f)) {}
    std::vector<std::unique_ptr<Task>> Run(const TaskInput&) override {
      f_();
      return {};
    }
    std::string Printf() const override { return "CountingTask"; }

   private:
    std::function<void()> f_;
  };

  // Draining starts before the workers do, so pushes and runs really overlap.
  main.Start();
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker's number is copied, because the loop variable changes while the thread is
    // running.
    workers.emplace_back([&, w] {
      auto ctx = Context::NewWorkerThreadContext(SrcApp::kDefault);
      for (int i = 0; i < kTasksEach; ++i) {
        // Both numbers are copied again, since the task runs after this loop has moved on.
        main.manager()->PushTask(ctx, std::make_unique<CountingTask>([&, w, i] {
                                   // The main thread writes here while the test thread reads total
                                   // in its wait below.
                                   std::lock_guard<std::mutex> lock(m);
                                   seen[w].push_back(i);
                                   ++total;
                                   cv.notify_all();
                                 }));
      }
    });
  }
  // After the joins every push has been made; only running the tasks remains.
  for (auto& t : workers) t.join();
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate is checked under the lock before waiting, so a last notification sent earlier
    // is not missed. It waits for 4 * 200 = 800 runs, with a time limit so that a lost task fails
    // the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30),
                            [&] { return total == kWorkers * kTasksEach; }));
  }
  // Comes before the checks below, which read the results without the lock.
  main.Stop();
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<size_t>(kTasksEach));
    // Together with the size, this shows that each number came exactly once and in the order
    // pushed. The order between different workers is left open.
    for (int i = 0; i < kTasksEach; ++i) ASSERT_EQ(seen[w][i], i);
  }
}

// A worker's log line reaches the host once the main thread drains.
TEST(ManagerThreads, WorkerLogLineReachesTheHost) {
  TestMainThread main;
  VexoAppLogger logger(main.manager());
  std::thread worker([&] { logger.Log(workerCtx(), "from a worker", LogLevel::kNormal); });
  // Drains repeatedly, because a single run could come before the worker has pushed its line.
  ASSERT_TRUE(main.RunUntil([&] { return main.app().Logs().size() == 1; }));
  worker.join();
  EXPECT_EQ(main.app().Logs()[0].line, "from a worker");
}

}  // namespace
}  // namespace halcyx
