// Pipeliner: run a batch of jobs in parallel, at most a fixed number at once,
// and wait for all of them; the first failure wins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/async_value.h"
#include "foundation/context.h"
#include "foundation/worker_pool.h"

namespace halcyx {

// Pipeliner runs each job of a batch on a thread of its own, with at most
// `width` running at once, each with a clone of the parent context (a
// canceller of its own, the parent's trace). The first job that fails wins:
// no further job starts, the jobs still running are cancelled at the wait,
// and the wait rethrows that failure. A cancelled parent stops the batch the
// same way, for good.
//
// WaitFor's time-out cancels the parent context itself, which the Pipeliner
// shares with its caller: a caller that must not be cancelled gives the
// Pipeliner a child context.
//
// Run may be called from any thread. The Pipeliner's mutex is never held
// while a job runs, while jobs are cancelled or joined, or while the parent
// is cancelled. Lock order: the Pipeliner's mutex before the parent's
// canceller mutex.
class Pipeliner {
 public:
  // WaitingException is thrown by Run while a wait is joining the jobs.
  class WaitingException : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // Keeps `parent` (the caller's own context, not a copy) and has its
  // cancellation wake the Pipeliner's waits.
  Pipeliner(const std::shared_ptr<Context>& parent, uint64_t width);
  Pipeliner(const Pipeliner&) = delete;
  Pipeliner& operator=(const Pipeliner&) = delete;
  // WaitFor(0 ms), ignoring what it throws: jobs still running cancel the
  // parent, are cancelled and joined. Then unregisters from the parent.
  virtual ~Pipeliner();

  // Run starts `job` on a new thread ("Pipeliner task"), first blocking
  // while `width` jobs run. Starts nothing, without an error, once a job has
  // failed or the parent is cancelled (the coming wait reports it). Throws
  // WaitingException "Pipeliner job Run while in Wait" while a wait is
  // joining the jobs; a thread the platform cannot create throws
  // std::system_error and the job is not counted.
  void Run(const ContextFunction& job);

  // Wait waits until no job runs, a job has failed or the parent is
  // cancelled, then finishes the batch: without a failure it joins the jobs;
  // with one (a cancelled parent counts as ContextCanceledException) it
  // cancels the jobs still running, joins them and rethrows the first
  // failure. Afterwards the Pipeliner is empty and takes a new batch.
  void Wait();

  // WaitFor is Wait with a time-out on the steady clock (saturating): when
  // it passes with jobs still running, no failure and the parent not
  // cancelled, it cancels the parent and the wait throws
  // ContextCanceledException after cancelling and joining the jobs.
  void WaitFor(const std::chrono::milliseconds& timeout);

 private:
  struct Job {
    std::shared_ptr<Context> context;
    std::unique_ptr<std::thread> thread;
  };

  // waitInnerLocked finishes the batch; `lock` holds mutex_ on entry and on
  // return (also when it throws).
  void waitInnerLocked(std::unique_lock<std::mutex>& lock);
  void resetLocked();
  void runJob(size_t index, const ContextFunction& job);
  bool doneLocked() const;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;  // job ends and the parent's cancellation
  std::exception_ptr first_error_;  // guarded by mutex_
  const std::shared_ptr<Context> parent_;
  size_t waiter_slot_ = 0;
  const uint64_t width_;
  uint64_t running_ = 0;                    // guarded by mutex_
  std::vector<std::unique_ptr<Job>> jobs_;  // guarded by mutex_; in start order
  bool in_wait_ = false;                    // guarded by mutex_
  // Last member: made after, and disarmed before, everything it wakes.
  std::unique_ptr<CancelWakeup> parent_wakeup_;
};

}  // namespace halcyx
