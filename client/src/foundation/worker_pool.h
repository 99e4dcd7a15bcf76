// Worker threads: pools of threads that run queued tasks with the pool's own
// context, helper threads that can be cancelled one by one, and the catch-all
// that every thread of the library runs its body under.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/call_wrappers.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"

namespace halcyx {

// ContextFunction is the work the library hands to its threads: a callable
// that receives the context it runs under.
using ContextFunction = std::function<void(const std::shared_ptr<Context>&)>;

// printLineToStderr writes `line`, a newline and a flush to standard error.
void printLineToStderr(const std::string& line);

// RunThreadEntry runs `body` as the whole body of a library thread. When an
// exception derived from std::exception escapes it, the line
// "UNEXPECTED EXCEPTION in thread <name>, code <code>" goes through `logger`
// at level 0 with `ctx`; without a logger, "halcyx: " and that line go to
// standard error. The code is the one ExceptionToErrorDesc gives; the
// exception's own text is left out, since it may carry secrets. The thread
// then ends normally, also when the logger throws. Threads get no
// operating-system name; `thread_name` serves only in that line.
void RunThreadEntry(const std::string& thread_name, const std::function<void()>& body,
                    const LabelingLogger* logger = nullptr,
                    const std::shared_ptr<Context>& ctx = nullptr);

// JoinableThreadPool owns a fixed number of threads that all run workerLoop.
//
// Calling order: construct, Start once, Stop once from a thread outside the
// pool, destroy. A derived class must call stopIfRunning() first thing in its
// destructor, while the state its workerLoop uses still exists.
//
// Lock order: the pool mutex comes before the mutex of a derived pool's
// helper threads, and before the pool context's canceller (Stop cancels the
// context while it holds the pool mutex, so the context's cancel callbacks
// must not take the pool mutex).
class JoinableThreadPool {
 public:
  // `context` is the pool context: the one context every task of the pool
  // runs with; Stop cancels it. `logger` (not owned, may be null) takes the
  // last-resort line of a thread whose loop throws (see RunThreadEntry).
  JoinableThreadPool(std::shared_ptr<Context> context, uint64_t thread_count,
                     const LabelingLogger* logger = nullptr);
  JoinableThreadPool(const JoinableThreadPool&) = delete;
  JoinableThreadPool& operator=(const JoinableThreadPool&) = delete;

  // workerLoop is the body every thread of the pool runs.
  virtual void workerLoop() = 0;
  // A pool that was started and never stopped is stopped and joined here,
  // after a warning on standard error; derived pools do it in their own
  // destructor (see stopIfRunning).
  virtual ~JoinableThreadPool();

  // Start stores `name` and starts the threads, each running workerLoop
  // under RunThreadEntry with the pool's logger and context. Throws
  // std::runtime_error "cannot initialize an empty threadpool" for a thread
  // count of 0 (the name is stored, no thread exists); a thread the platform
  // cannot create throws std::system_error and the threads made before it
  // stay.
  void Start(const std::string& name);

  // Stop marks the pool stopped, cancels the pool context, wakes every thread
  // and joins them; queued work still runs first. Throws std::runtime_error:
  // - "Calling Stop on JoinableThreadPool from one of its own threads" when
  //   called from a pool thread or helper thread of this pool, which would
  //   wait for itself; nothing changes then;
  // - "Calling Stop on JoinableThreadPool that has been already shut down"
  //   on a second call;
  // - "Calling Stop on JoinableThreadPool that hasn't been started" when no
  //   thread exists (the pool stays stopped, its context cancelled).
  void Stop();

  const std::string& Name() const { return name_; }
  const std::shared_ptr<Context>& PoolContext() const { return context_; }

 protected:
  // stopIfRunning stops and joins a pool that was started and never stopped,
  // after writing "WARNING: halcyx::JoinableThreadPool (name="<name>") was
  // not joined" to standard error. Does nothing otherwise.
  void stopIfRunning();

  // isCurrentThreadOf tells whether the calling thread is a thread of `pool`
  // (pool thread or helper thread).
  static bool isCurrentThreadOf(const JoinableThreadPool* pool);
  // markCurrentThread records the calling thread as a thread of `pool`.
  static void markCurrentThread(const JoinableThreadPool* pool);

  std::string name_;
  std::shared_ptr<Context> context_;
  const uint64_t thread_count_;
  const LabelingLogger* const logger_;
  std::condition_variable wakeup_;  // idle threads wait here, with mutex_
  std::mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_

 private:
  // stopAndJoin does steps common to Stop and stopIfRunning with mutex_ held
  // by `lock`; it releases the lock and joins.
  void stopAndJoin(std::unique_lock<std::mutex>& lock);

  std::vector<std::unique_ptr<std::thread>> threads_;  // guarded by mutex_
};

// CancelableThread is one helper thread with a context of its own, so that
// it can be cancelled without touching anything else.
class CancelableThread {
 public:
  CancelableThread() = default;
  CancelableThread(CancelableThread&&) = default;
  CancelableThread& operator=(CancelableThread&&) = delete;
  // A thread still running is cancelled and joined.
  ~CancelableThread();

  // SetThread makes a new worker-thread context (source application 0) and
  // starts a thread that runs `fn` with it under RunThreadEntry(`name`),
  // whose last-resort line goes through `logger` (not owned, may be null)
  // with the new context. Returns the new thread's identifier. An earlier
  // thread of this object is cancelled and joined first.
  std::thread::id SetThread(const std::string& name, const ContextFunction& fn,
                            const LabelingLogger* logger = nullptr);
  // Join joins the thread if it is joinable; returns whether it was. The
  // thread itself cannot join itself: called from it, Join returns false.
  bool Join();
  // Stop cancels the context unless already cancelled, then joins as Join.
  bool Stop();
  // Cancel cancels the context unless already cancelled.
  void Cancel();

  const std::shared_ptr<Context>& GetContext() const { return context_; }

 private:
  std::shared_ptr<Context> context_;
  std::unique_ptr<std::thread> thread_;
};

// WorkerThreadPool runs pushed tasks in push order on its threads, each with
// the pool context, and hands failing tasks to the error reporter its owner
// installed (the task manager's, which queues them for the host). It can
// also run helper threads for long jobs.
//
// PushTask, PushThread and the helper operations may be called from any
// thread, including the pool's own threads and helper threads.
//
// Lock order: the pool mutex before the helper mutex. No helper is joined
// and no context is cancelled while the helper mutex is held, so a helper
// may stop or cancel itself or other helpers at any time.
class WorkerThreadPool : public LabelingLogger, public JoinableThreadPool {
 public:
  // Logs as "WorkerThreadPool" through `logger`; failed tasks go to
  // `report_error` with the pool context (empty: they are not reported). The
  // pool context is a new worker-thread context of `app`. No thread runs
  // until Start.
  WorkerThreadPool(ILogger* logger, ReportErrorCallback report_error,
                   const Context::SourceApplication& app, uint64_t thread_count);
  // A started pool that was never stopped is stopped and joined (with a
  // warning on standard error); helper threads still running are cancelled
  // and joined; tasks still queued are destroyed, their futures then report
  // a broken promise.
  ~WorkerThreadPool() override;

  // PushTask queues a copy of `fn`; the future completes when it has run
  // (holding its exception if it threw). After Stop nothing is queued and the
  // future holds std::runtime_error "WorkerThreadPool task interrupted by
  // shutdown". `ctx` is not used: the task runs with the pool context.
  std::future<void> PushTask(const std::shared_ptr<Context>& ctx, const ContextFunction& fn);

  // PushThread runs `fn` once on a new helper thread with the helper's own
  // context and returns the thread's identifier; an exception of `fn` is
  // dropped. The helper is joined and forgotten by a task it pushes when it
  // ends. After Stop throws ClientException code 2, reason 108,
  // "PushThread: WorkerThreadPool helper thread generation interrupted by
  // shutdown". `ctx` is not used.
  std::thread::id PushThread(const std::shared_ptr<Context>& ctx, const ContextFunction& fn);

  // CancelHelperThread cancels the helper's context; an unknown identifier
  // does nothing.
  void CancelHelperThread(std::thread::id id);
  // StopHelperThread cancels, joins and forgets the helper; an unknown
  // identifier does nothing. Called from the helper itself it only cancels:
  // the helper is joined when it ends.
  void StopHelperThread(std::thread::id id);

  void workerLoop() override;

 private:
  struct TaskRecord {
    ContextFunction fn;
    std::promise<void> promise;
  };

  // joinHelperThread joins and forgets the helper; unknown: nothing.
  void joinHelperThread(std::thread::id id);
  // reportErr hands the error to the installed reporter; any failure on the
  // way is dropped.
  void reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error);
  // stopAllHelpers takes every helper out of the map, then cancels and joins
  // them.
  void stopAllHelpers();

  const ReportErrorCallback report_error_;
  std::deque<TaskRecord> queue_;  // guarded by mutex_ (the pool mutex)
  std::mutex helper_mutex_;
  std::map<std::thread::id, CancelableThread> helpers_;  // guarded by helper_mutex_
};

// WorkerThread is the name under which the library holds a pool; it is a
// WorkerThreadPool in every respect.
class WorkerThread : public WorkerThreadPool {
 public:
  using WorkerThreadPool::WorkerThreadPool;
};

}  // namespace halcyx
