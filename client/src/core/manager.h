// The task manager: the library's queue of work for the host's main thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "core/task.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"

namespace halcyx {

// Manager queues tasks from any thread and runs them, in order, on the host's
// main thread when the host's heartbeat calls ExecuteQueue. Code already on
// the main thread can have a task run at once. It holds the host application
// interfaces that tasks reach and reports the failures of tasks to the host.
//
// "Main thread" is decided by the thread kind of the context passed in (see
// RequireMainThread), not by the calling thread.
//
// Locks: state_mutex_, queue_mutex_ and the shut-down meetings' own mutex are
// never held together, and none is held while a task runs or the host is
// called, so tasks and host callbacks may push again.
class Manager {
 public:
  // One constructor per kind of host application; the other application
  // pointers start null.
  explicit Manager(IVexoApp* app);
  explicit Manager(IVexoAppService* app);
  explicit Manager(IVexoPhoneApp* app);
  explicit Manager(quillo::IQuilloApp* app);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Destroys the tasks still queued without running them.
  virtual ~Manager();

  // Shutdown refuses every later push and runs the queue once with flushing:
  // flushable tasks run, the others are logged as skipped and destroyed.
  // Main thread. A second call throws ClientException code 1, reason 145,
  // "Shutdown: Programming error, manager already shutdown".
  virtual void Shutdown(const std::shared_ptr<Context>& ctx);

  // ExecuteQueue runs every queued task, including those pushed while it
  // runs, until the queue is empty. Returns whether at least one task was
  // run (successfully or with a reported failure). Main thread only
  // (InternalError code 1, reason 64 otherwise).
  virtual bool ExecuteQueue(const std::shared_ptr<Context>& ctx);

  // PushTask stores `ctx` in the task and appends it to the queue. After
  // Shutdown it throws VexoAppManagerShutdownException; for a MeetingTask
  // whose meeting has been shut down, VexoAppMeetingShutdownException. A
  // refused task stays with the caller. Any thread.
  virtual void PushTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // PushOrRunTask runs the task at once for a main-thread context and pushes
  // it otherwise.
  virtual void PushOrRunTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // PushFrontTask is PushTask to the front of the queue: the task runs before
  // every task already queued.
  virtual void PushFrontTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // RunTaskOnMainThread runs the task at once; a failure of the task is
  // reported to the host and the call returns normally. The caller keeps
  // the task. From a context that is not a main-thread one it throws
  // InternalError code 1, reason 64, and the task does not run.
  void RunTaskOnMainThread(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // ShutdownMeeting records `desc`'s meeting as shut down. Any thread.
  void ShutdownMeeting(const MeetingDesc& desc);

  void SetQuilloApp(quillo::IQuilloApp* app) { mail_app_ = app; }
  void SetVoicemailApp(voicemail::IVoicemailApp* app) { voicemail_app_ = app; }

  // AppCommon, AppIPC and AppProxy return the host interface of that kind
  // for the context's source application (may be null). A source
  // application outside 0..6 throws ClientException code 1, reason 0,
  // "<operation>: unhandled src app case".
  IAppCommon* AppCommon(const std::shared_ptr<Context>& ctx) const;
  IAppIPC* AppIPC(const std::shared_ptr<Context>& ctx) const;
  IVxObCryptoProxy* AppProxy(const std::shared_ptr<Context>& ctx) const;

  // getTaskInput builds the record a task's Run receives for `ctx`.
  TaskInput getTaskInput(const std::shared_ptr<Context>& ctx);

  // reportErr hands an error to the host's error callback and its printed
  // form to the log callback at level 4. Never throws; with no host
  // interface for the context nothing is reported.
  void reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) const;

 private:
  bool doExecuteQueue(const std::shared_ptr<Context>& ctx, bool flushing);
  void checkShutdown(Task* task);
  void push(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task, bool front);

  std::mutex state_mutex_;
  bool shutdown_ = false;  // guarded by state_mutex_
  ShutdownMeetings shutdown_meetings_;
  std::mutex queue_mutex_;
  std::deque<std::unique_ptr<Task>> queue_;  // guarded by queue_mutex_
  IVexoApp* app_ = nullptr;
  IVexoAppService* service_app_ = nullptr;
  IVexoPhoneApp* phone_app_ = nullptr;
  quillo::IQuilloApp* mail_app_ = nullptr;
  voicemail::IVoicemailApp* voicemail_app_ = nullptr;
};

// postLogTask hands one log line to the host as an OnHalcyxLogTask: run at
// once for a main-thread context, queued otherwise. Errors of either call
// pass to the caller.
void postLogTask(Manager* manager, const std::shared_ptr<Context>& ctx, const std::string& text,
                 const LogLevel& level);

// reportErrorOnMainThread hands one error to the host as an
// OnHalcyxErrorTask: run at once for a main-thread context, queued
// otherwise. Errors of either call pass to the caller.
void reportErrorOnMainThread(Manager* manager, const std::shared_ptr<Context>& ctx,
                             const ErrorDesc& error);

}  // namespace halcyx
