// Timed dispatch: run tasks on a worker pool after a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/logging.h"
#include "foundation/worker_pool.h"

namespace halcyx {

// TimedDispatch runs tasks after a delay. One dispatcher thread, "TimedDispatch
// worker", started by the first ScheduleTask, waits through the dispatcher's
// clock for the earliest deadline and hands each due task to the worker
// pool, on whose threads it runs with the pool's context (a failing task is
// reported as any pool task). Tasks can be cancelled by identifier until they
// are due. The dispatcher thread's last-resort line goes through the
// dispatcher's logger with the pool's context.
//
// ScheduleTask, CancelTask, SetClock and Shutdown may be called from any
// thread, including from a task running on the pool.
//
// Lock order: the dispatcher's mutex before the worker pool's mutex (the
// dispatcher thread hands tasks over while it holds its own mutex).
class TimedDispatch : public LabelingLogger {
 public:
  // Task is one scheduled function with its deadline (ns on the scale of the
  // clock's MonotonicTime).
  class Task {
   public:
    Task(uint64_t id, ContextFunction task, int64_t deadline)
        : id_(id), task_(std::move(task)), deadline_(deadline) {}

    uint64_t get_id() const { return id_; }
    ContextFunction get_task() const { return task_; }
    int64_t get_deadline() const { return deadline_; }

    // Ordering of a heap with the earliest deadline on top: true when `a`
    // is due later than `b`.
    friend bool operator<(const std::unique_ptr<Task>& a, const std::unique_ptr<Task>& b) {
      return a->deadline_ > b->deadline_;
    }

   private:
    uint64_t id_;
    ContextFunction task_;
    int64_t deadline_;
  };

  // `pool` and `clock` are not owned and must outlive the dispatcher; logs
  // as "TimedDispatch" through `logger`. Nothing is pending, no thread runs.
  TimedDispatch(WorkerThread& pool, IClock* clock, ILogger* logger);
  TimedDispatch(const TimedDispatch&) = delete;
  TimedDispatch& operator=(const TimedDispatch&) = delete;
  // Shuts the dispatcher down if the owner has not; pending tasks are
  // dropped without running.
  ~TimedDispatch() override;

  // ScheduleTask stores `task` with the deadline clock.MonotonicTime() + `delay`
  // (saturating; zero or negative is due at once), starts the dispatcher
  // thread if there is none and the dispatcher is not shut down, and wakes
  // it. Returns the task's identifier: 0, 1, 2, ... in scheduling order.
  // After Shutdown the task is stored but never runs. Fails only when memory
  // or a thread cannot be had.
  uint64_t ScheduleTask(const ContextFunction& task, const std::chrono::milliseconds& delay);

  // CancelTask marks `id` so that its task is dropped instead of run when it
  // becomes due. An identifier never handed out, or whose task has already
  // been handed over, changes nothing and is not remembered.
  void CancelTask(const uint64_t& id);

  // CancelledCount returns how many pending tasks are marked cancelled.
  size_t CancelledCount() const;

  // Shutdown, once: stops the dispatcher thread and joins it. Later calls
  // return at once. Tasks run on the pool, so a task may call it.
  void Shutdown();

  // SetClock puts `clock` (not owned) in place; the dispatcher leaves its
  // wait on the previous clock and waits through the new one, and every
  // later deadline is taken on it. Deadlines already taken keep their
  // value, read on the new clock's monotonic time. The previous clock must stay alive until
  // the dispatcher has left it: after Shutdown at the latest.
  void SetClock(IClock* clock);

 private:
  // An idle dispatcher wakes once an hour.
  static constexpr int64_t kIdleWakeNs = 3'600'000'000'000;

  void workerLoop();
  void pushLocked(std::unique_ptr<Task> task);
  void popLocked();

  WorkerThread& pool_;
  mutable std::mutex mutex_;
  IClock* clock_;                               // guarded by mutex_
  std::vector<std::unique_ptr<Task>> pending_;  // guarded by mutex_; a heap, earliest on top
  std::map<uint64_t, bool> cancelled_;          // guarded by mutex_
  uint64_t next_id_ = 0;                        // guarded by mutex_
  bool stop_ = false;                           // guarded by mutex_
  bool changed_ = false;                        // guarded by mutex_
  int64_t next_deadline_ = 0;                   // guarded by mutex_
  std::condition_variable wakeup_;              // waited on and notified through the clock
  std::unique_ptr<std::thread> thread_;         // guarded by mutex_
  std::once_flag shutdown_once_;
};

}  // namespace halcyx
