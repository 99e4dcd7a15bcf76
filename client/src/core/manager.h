// The task manager: the library's queue of work for the host's main thread,
// and the wrapper of the host's secret store that tasks write through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/task.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host/service_interfaces.h"

namespace halcyx {

// get_ss_key_with_prefix returns "dev-" + `key` when `is_dev`, else `key`.
std::string get_ss_key_with_prefix(const std::string& key, bool is_dev);

// ManagerSecretStoreWrapper is the secret store that tasks receive. Each
// operation forms the key with get_ss_key_with_prefix, logs "Set: ", "Get: "
// or "Delete: " and the prefixed key at level 1 (never the value), then
// calls the host's store with the prefixed key and returns its answer;
// failures of the log callback or the store pass to the caller. Changing the
// flag moves no stored entry.
class ManagerSecretStoreWrapper : public ISecretStore {
 public:
  // Neither pointer is owned; a null `log_target` skips the log lines.
  ManagerSecretStoreWrapper(ISecretStore* store, IAppCommon* log_target)
      : store_(store), log_target_(log_target) {}

  void Set(const std::string& key, const std::vector<uint8_t>& value) override;
  bool Get(const std::string& key, std::vector<uint8_t>* value) override;
  void Delete(const std::string& key) override;

  void SetIsDev(bool is_dev) { is_dev_ = is_dev; }

 private:
  // prefixed forms the key and logs the access.
  std::string prefixed(const char* operation, const std::string& key) const;

  ISecretStore* store_;
  IAppCommon* log_target_;
  std::atomic<bool> is_dev_{false};  // written by the user set-up, read by tasks
};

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
// called, so tasks and host callbacks may push again. The delayed tasks, the
// delay and the clock belong to the main thread and carry no lock.
class Manager {
 public:
  // DelayedTask is a handled task kept for the task delay.
  struct DelayedTask {
    DelayedTask(std::unique_ptr<Task> task_in, int64_t handled_at_ns_in)
        : task(std::move(task_in)), handled_at_ns(handled_at_ns_in) {}

    // Expired is true when the whole milliseconds from `handled_at_ns` to
    // `now_ns` (truncated toward zero) exceed `delay`; at exactly the delay
    // it is false.
    bool Expired(std::chrono::milliseconds delay, int64_t now_ns) const;

    std::unique_ptr<Task> task;
    int64_t handled_at_ns;  // wall time, ns
  };

  // One constructor per kind of host application; the other application
  // pointers start null. `secret_store` is the host's store (not owned),
  // wrapped for the tasks; the wrapper logs through the application's
  // common callbacks.
  Manager(IVexoApp* app, ISecretStore* secret_store);
  Manager(IVexoAppService* app, ISecretStore* secret_store);
  Manager(IVexoPhoneApp* app, ISecretStore* secret_store);
  Manager(quillo::IQuilloApp* app, ISecretStore* secret_store);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Destroys the wrapper, then the tasks still delayed or queued without
  // running them (their handled promises break).
  virtual ~Manager();

  // Shutdown refuses every later push and runs the queue once with flushing:
  // flushable tasks run, the others are logged as skipped and destroyed.
  // Main thread. A second call throws ClientException code 1, reason 145,
  // "Shutdown: Programming error, manager already shutdown".
  virtual void Shutdown(const std::shared_ptr<Context>& ctx);

  // ExecuteQueue runs the tasks that were queued when it started, in order.
  // Tasks pushed while it runs (follow-ups and front pushes included) wait,
  // in their order, for the next call, so that no producer holds the main
  // thread. A task that fails with anything at all is reported to the host
  // and the run goes on. Afterwards the expired delayed tasks are destroyed.
  // Returns whether at least one task was handled. Main thread only
  // (InternalError code 1, reason 64 otherwise).
  virtual bool ExecuteQueue(const std::shared_ptr<Context>& ctx);

  // PushTask stores `ctx` in the task and appends it to the queue. After
  // Shutdown it throws VexoAppManagerShutdownException; for a MeetingTask
  // whose meeting has been shut down, VexoAppMeetingShutdownException. A
  // refused task stays with the caller. Any thread.
  virtual void PushTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // PushOrRunTask is the one place that decides between running now and
  // queuing: RunTaskOnMainThread for a main-thread context, PushTask
  // otherwise. Errors of either pass to the caller.
  virtual void PushOrRunTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // PushFrontTask is PushTask to the front of the queue: the task runs before
  // every task already queued.
  virtual void PushFrontTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // RunTaskOnMainThread runs the task at once; a failure of the task is
  // reported to the host and the call returns normally. The caller keeps
  // the task. It looks at no shutdown. From a context that is not a
  // main-thread one it throws InternalError code 1, reason 64, and the task
  // does not run.
  void RunTaskOnMainThread(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task);

  // ShutdownMeeting records `desc`'s meeting as shut down. Any thread.
  void ShutdownMeeting(const MeetingDesc& desc);
  // ReopenMeeting takes a shut-down meeting id back into service when a
  // meeting with it is joined again; the tasks queued for the old meeting
  // still count it as shut down. Any thread.
  void ReopenMeeting(const MeetingDesc& desc);

  // SetIsDev sets the development flag of the state record and the wrapper.
  void SetIsDev(bool is_dev);
  void SetTaskDelayMs(std::chrono::milliseconds delay) { task_delay_ = delay; }
  size_t NumDelayedTasks() const { return delayed_tasks_.size(); }
  // SetClockForTesting replaces the wall clock of the delayed release (not
  // owned; the default is the system clock).
  void SetClockForTesting(IClock* clock) { clock_ = clock; }
  // HostReadTimeout is how long a worker waits for a bulletin-board or
  // secret-store read to run on the main thread: 5 s unless a test set it
  // with SetHostReadTimeoutForTesting. Any thread.
  std::chrono::nanoseconds HostReadTimeout() const {
    return std::chrono::nanoseconds(host_read_timeout_ns_.load());
  }
  void SetHostReadTimeoutForTesting(std::chrono::nanoseconds timeout) {
    host_read_timeout_ns_ = timeout.count();
  }

  void SetQuilloApp(quillo::IQuilloApp* app) { mail_app_ = app; }
  void SetVoicemailApp(voicemail::IVoicemailApp* app) { voicemail_app_ = app; }

  // AppCommon, AppIPC and AppProxy return the host interface of that kind
  // for the context's source application (may be null). A source
  // application outside 0..6, or no context, throws ClientException code 1,
  // reason 0, "<operation>: unhandled src app case".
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
  // The host applications a source application may be served by.
  enum class HostApp : uint8_t { kMeeting, kService, kPhone, kMail, kVoicemail };
  // AppChoice is the applications that may serve one kind of interface,
  // first choice first: the first one present that offers the interface is
  // taken.
  struct AppChoice {
    HostApp apps[4];
    size_t count;
    const HostApp* begin() const { return apps; }
    const HostApp* end() const { return apps + count; }
  };
  // SourceRow is the choices of one source application, per kind of
  // interface.
  struct SourceRow {
    AppChoice common;
    AppChoice ipc;
    AppChoice proxy;
  };
  // kSourceRows is the number of source applications (0..6) the table
  // knows.
  static constexpr size_t kSourceRows = 7;
  // sourceTable is the one table of host interfaces, indexed by the source
  // application. A constant: the library's threads read it until they end,
  // which for a host that exits without ending its module objects is after
  // the exit handlers.
  static const SourceRow* sourceTable();

  template <typename Interface>
  Interface* hostInterface(HostApp app) const;
  template <typename Interface>
  Interface* chooseInterface(const std::shared_ptr<Context>& ctx, const char* operation) const;

  bool doExecuteQueue(const std::shared_ptr<Context>& ctx, bool flushing);
  // runQueued runs one task taken from the queue and disposes of it.
  void runQueued(std::unique_ptr<Task> task);
  // checkShutdownAndStamp throws when the manager or the task's meeting is
  // shut down, and otherwise stamps a MeetingTask with its meeting's
  // generation.
  void checkShutdownAndStamp(Task* task);
  void push(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task, bool front);
  // stampMeeting records in a MeetingTask the generation of its meeting id.
  void stampMeeting(Task* task) const;
  void clearDelayedTasks();

  std::mutex state_mutex_;
  bool shutdown_ = false;  // guarded by state_mutex_
  ManagerState state_;
  ShutdownMeetings shutdown_meetings_;
  std::mutex queue_mutex_;
  std::deque<std::unique_ptr<Task>> queue_;  // guarded by queue_mutex_
  std::list<DelayedTask> delayed_tasks_;     // in handling order
  std::chrono::milliseconds task_delay_{30000};
  IClock* clock_ = g_systemClock;
  std::atomic<int64_t> host_read_timeout_ns_{5'000'000'000};  // read by waiting workers
  IVexoApp* app_ = nullptr;
  std::unique_ptr<ManagerSecretStoreWrapper> secret_store_;
  IVexoAppService* service_app_ = nullptr;
  IVexoPhoneApp* phone_app_ = nullptr;
  quillo::IQuilloApp* mail_app_ = nullptr;
  voicemail::IVoicemailApp* voicemail_app_ = nullptr;
};

// postLogTask hands one log line to the host as an OnHalcyxLogTask through
// PushOrRunTask. Errors pass to the caller.
void postLogTask(Manager* manager, const std::shared_ptr<Context>& ctx, const std::string& text,
                 const LogLevel& level);

// reportErrorOnMainThread hands one error to the host as an
// OnHalcyxErrorTask through PushOrRunTask. Errors pass to the caller.
void reportErrorOnMainThread(Manager* manager, const std::shared_ptr<Context>& ctx,
                             const ErrorDesc& error);

}  // namespace halcyx
