// Units of work for the host's main thread: the task base, the record a task
// receives when it runs, meeting tasks, and the two tasks that hand log lines
// and error records to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host/service_interfaces.h"

namespace halcyx {

// ShutdownMeetings is the set of meetings that have been shut down, by
// meeting id (the meeting type plays no part). A meeting left and joined
// again under the same id is taken back into service by ReopenMeeting; the
// tasks queued for the old meeting stay refused, because each reopening
// starts a new generation of the id and a task remembers the generation it
// was queued in. Safe to use from any thread.
class ShutdownMeetings {
 public:
  // ShutdownMeeting marks the meeting's id as shut down; twice is once.
  void ShutdownMeeting(const MeetingDesc& desc);
  // ReopenMeeting takes a shut-down id back into service under a new
  // generation; an id that is not shut down is left as it is.
  void ReopenMeeting(const MeetingDesc& desc);
  // IsMeetingShutdown tells whether the meeting's id is shut down now.
  bool IsMeetingShutdown(const MeetingDesc& desc) const;
  // IsMeetingShutdown with a generation also counts a meeting as shut down
  // when the id has been reopened since that generation.
  bool IsMeetingShutdown(const MeetingDesc& desc, uint64_t generation) const;
  // Generation is the id's current generation: 0 until its first reopening.
  uint64_t Generation(const MeetingDesc& desc) const;
  // OpenGeneration is Generation while the id is not shut down, and false
  // (`generation` untouched) when it is: one look for a task being queued.
  bool OpenGeneration(const MeetingDesc& desc, uint64_t* generation) const;

 private:
  struct Entry {
    bool shut = false;
    uint64_t generation = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::string, Entry> meetings_;  // guarded by mutex_
};

// ManagerState is the task manager's state record handed to tasks: the
// development flag, written by the per-user set-up while secret-store tasks
// may read it on the main thread.
struct ManagerState {
  std::atomic<bool> is_dev{false};
};

// TaskInput is what a task's Run receives: the host interfaces for the run.
// Every pointer is non-owning, valid during Run, and may be null.
struct TaskInput {
  IVexoApp* app = nullptr;
  // The Manager's wrapper of the host's secret store: it puts "dev-" in
  // front of every key while the development flag is set.
  ISecretStore* secret_store = nullptr;
  ManagerState* state = nullptr;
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
  // DelayDeallocate tells, after the run, whether the Manager keeps the task
  // for its task delay before destroying it.
  virtual bool DelayDeallocate() { return false; }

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

// NoParticularMeeting marks a MeetingTask that belongs to no meeting. It is
// a type, not a descriptor, so that no meeting the host names can stand for
// it: such a task is refused or stopped by no meeting's shutdown.
struct NoParticularMeeting {};

// MeetingTask is a task that belongs to one meeting. The Manager refuses it
// when its meeting has been shut down, and its run can tell whether the
// meeting shut down (or was left and joined again) since it was queued.
class MeetingTask : public Task {
 public:
  explicit MeetingTask(const MeetingDesc& desc) : desc_(desc), has_meeting_(true) {}
  explicit MeetingTask(NoParticularMeeting) {}

  std::string Printf() const override { return "MeetingTask"; }

  // GetMeetingDesc is the task's meeting; an empty descriptor when the task
  // belongs to no meeting.
  const MeetingDesc& GetMeetingDesc() const { return desc_; }
  bool HasMeeting() const { return has_meeting_; }

  // isMeetingShutDown tells whether the input's shut-down set holds the
  // task's meeting, or the meeting was reopened after the task was queued.
  // Always false for a task of no particular meeting.
  bool isMeetingShutDown(const TaskInput& input) const;
  // thrownOnMeetingShutDown throws VexoAppMeetingShutdownException naming
  // `name` when isMeetingShutDown holds.
  void thrownOnMeetingShutDown(const TaskInput& input, const std::string& name) const;

 private:
  friend class Manager;  // stamps the generation when it queues or runs the task

  MeetingDesc desc_;
  bool has_meeting_ = false;
  uint64_t generation_ = 0;  // of the meeting id when the task was queued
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
