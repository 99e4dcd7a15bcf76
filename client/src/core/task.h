// Units of work for the host's main thread: the task base, the record a task
// receives when it runs, meeting tasks, and the two tasks that hand log lines
// and error records to the host.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"

namespace halcyx {

// ShutdownMeetings is the set of meetings that have been shut down, by
// meeting id (the meeting type plays no part). An id never leaves the set.
// Safe to use from any thread.
class ShutdownMeetings {
 public:
  void ShutdownMeeting(const MeetingDesc& desc);
  bool IsMeetingShutdown(const MeetingDesc& desc) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;  // guarded by mutex_
};

// TaskInput is what a task's Run receives: the host interfaces for the run.
// Every pointer is non-owning, valid during Run, and may be null.
struct TaskInput {
  IVexoApp* app = nullptr;
  ShutdownMeetings* shutdown_meetings = nullptr;
  IVexoAppService* service_app = nullptr;
  IVexoPhoneApp* phone_app = nullptr;
  quillo::IQuilloApp* mail_app = nullptr;
  voicemail::IVoicemailApp* voicemail_app = nullptr;
  // The common callbacks and IPC interface of the application that the
  // task's context names.
  IAppCommon* app_common = nullptr;
  IAppIPC* app_ipc = nullptr;
};

// Task is one piece of work done on the host's main thread, almost always a
// call of a host interface. Built on any thread, handed to the Manager
// (which sets its context), run once, then destroyed. Never copied.
class Task {
 public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  virtual ~Task() = default;

  // Run does the task's work on the main thread and returns follow-up tasks,
  // which the queue runner pushes with the task's context. May throw; the
  // Manager reports the failure to the host and goes on.
  virtual std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) = 0;
  // AfterRun fulfils the handled promise, if one was set up. The queue runner
  // calls it after Run returned normally.
  virtual void AfterRun();
  // Printf returns the task's printable name: its class name.
  virtual std::string Printf() const = 0;
  // IsFlushable tells whether the task still runs when the queue is flushed
  // at shutdown.
  virtual bool IsFlushable() const { return false; }

  // SetupOnTaskHandled returns a future that is ready once the task has run
  // (after Run, before destruction), or broken when the task is destroyed
  // without having run successfully.
  std::future<void> SetupOnTaskHandled();

  // log_task hands "<name>: <message>" to the input's log callback at level 1.
  static void log_task(const std::string& name, const TaskInput& input, const std::string& message);

  void SetContext(const std::shared_ptr<Context>& ctx) { ctx_ = ctx; }
  const std::shared_ptr<Context>& GetContext() const { return ctx_; }

 private:
  std::shared_ptr<std::promise<void>> handled_promise_;
  std::shared_ptr<Context> ctx_;
};

// MeetingTask is a task that belongs to one meeting. The Manager refuses it
// when its meeting has been shut down.
class MeetingTask : public Task {
 public:
  explicit MeetingTask(const MeetingDesc& desc) : desc_(desc) {}

  std::string Printf() const override { return "MeetingTask"; }

  MeetingDesc GetMeetingDesc() const { return desc_; }

  // isMeetingShutDown tells whether the input's shut-down set holds the
  // task's meeting.
  bool isMeetingShutDown(const TaskInput& input) const;
  // thrownOnMeetingShutDown throws VexoAppMeetingShutdownException naming
  // `name` when the task's meeting has been shut down.
  void thrownOnMeetingShutDown(const TaskInput& input, const std::string& name) const;

 private:
  MeetingDesc desc_;
};

// OnHalcyxLogTask hands one finished log line and its level to the host's
// log callback. Flushable: the last lines reach the host at shutdown.
class OnHalcyxLogTask : public Task {
 public:
  OnHalcyxLogTask(const std::string& line, const LogLevel& level) : line_(line), level_(level) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnHalcyxLogTask"; }
  bool IsFlushable() const override { return true; }

 private:
  std::string line_;
  LogLevel level_;
};

// OnHalcyxErrorTask hands one error record to the host's error callback; the
// record's exception info is shared, not copied. Flushable.
class OnHalcyxErrorTask : public Task {
 public:
  explicit OnHalcyxErrorTask(const ErrorDesc& error) : error_(error) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnHalcyxErrorTask"; }
  bool IsFlushable() const override { return true; }

 private:
  ErrorDesc error_;
};

}  // namespace halcyx
