#include "foundation/timed_dispatch.h"

#include <utility>

namespace halcyx {

TimedDispatch::TimedDispatch(WorkerThread& pool, IClock* clock, ILogger* logger)
    : LabelingLogger(logger, "TimedDispatch"), pool_(pool), clock_(clock) {}

TimedDispatch::~TimedDispatch() { Shutdown(); }

uint64_t TimedDispatch::ScheduleTask(const ContextFunction& task,
                                     const std::chrono::milliseconds& delay) {
  IClock* clock = nullptr;
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    const int64_t deadline = DeadlineAfter(clock_->MonotonicTime(), MillisToNanos(delay.count()));
    pushLocked(std::make_unique<Task>(id, task, deadline));
    next_deadline_ = pending_.front()->get_deadline();
    if (!thread_ && !stop_) {
      thread_ = std::make_unique<std::thread>([this] {
        const auto loop = [this] { workerLoop(); };
        RunThreadEntry("TimedDispatch worker", loop, this, pool_.PoolContext());
      });
    }
    changed_ = true;
    clock = clock_;
  }
  clock->cond_notify_all(&wakeup_);
  return id;
}

void TimedDispatch::CancelTask(const uint64_t& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a task still pending can be dropped; an entry for any other
  // identifier would never be taken out again.
  for (const auto& task : pending_) {
    if (task->get_id() == id) {
      cancelled_[id] = true;
      return;
    }
  }
}

size_t TimedDispatch::CancelledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_.size();
}

void TimedDispatch::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    IClock* clock = nullptr;
    bool has_thread = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      has_thread = thread_ != nullptr;
      clock = clock_;
    }
    if (!has_thread) return;
    clock->cond_notify_all(&wakeup_);
    // thread_ is set only while stop_ is false, so it no longer changes.
    thread_->join();
  });
}

void TimedDispatch::SetClock(IClock* clock) {
  IClock* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = clock_;
    clock_ = clock;
    // The dispatcher may be blocked in a wait of the previous clock: have it
    // start its wait again through the new one.
    changed_ = true;
  }
  previous->cond_notify_all(&wakeup_);
}

void TimedDispatch::pushLocked(std::unique_ptr<Task> task) {
  pending_.push_back(std::move(task));
  size_t i = pending_.size() - 1;
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!(pending_[parent]->get_deadline() > pending_[i]->get_deadline())) break;
    std::swap(pending_[parent], pending_[i]);
    i = parent;
  }
}

void TimedDispatch::popLocked() {
  std::unique_ptr<Task> removed = std::move(pending_.front());
  pending_.front() = std::move(pending_.back());
  pending_.pop_back();
  if (pending_.empty()) return;
  const size_t n = pending_.size();
  size_t i = 0;
  for (;;) {
    const size_t left = 2 * i + 1;
    if (left >= n) break;
    size_t child = left;
    const size_t right = left + 1;
    if (right < n && pending_[right]->get_deadline() < pending_[left]->get_deadline()) {
      child = right;
    }
    if (pending_[child]->get_deadline() > pending_[i]->get_deadline()) break;
    std::swap(pending_[child], pending_[i]);
    i = child;
  }
}

void TimedDispatch::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // The remaining time is taken once: ScheduleTask changes next_deadline_
    // while the wait has the mutex released.
    // The wait is relative: a wall-clock step during it changes nothing.
    const int64_t remaining = SaturatingSub(next_deadline_, clock_->MonotonicTime());
    clock_->cond_wait_for(&wakeup_, lock, remaining, [this] { return stop_ || changed_; });
    if (stop_) return;
    if (changed_) {
      changed_ = false;
      continue;
    }
    const int64_t now = clock_->MonotonicTime();
    if (pending_.empty()) {
      next_deadline_ = DeadlineAfter(now, kIdleWakeNs);
      continue;
    }
    // A wait may return before its deadline (a spurious wake-up, a clock
    // that ends waits early); the top task runs only once the clock says it
    // is due.
    if (now < pending_.front()->get_deadline()) {
      next_deadline_ = pending_.front()->get_deadline();
      continue;
    }
    const Task& top = *pending_.front();
    auto cancelled = cancelled_.find(top.get_id());
    if (cancelled != cancelled_.end()) {
      cancelled_.erase(cancelled);
    } else {
      pool_.PushTask(nullptr, top.get_task());
    }
    popLocked();
    next_deadline_ =
        pending_.empty() ? DeadlineAfter(now, kIdleWakeNs) : pending_.front()->get_deadline();
  }
}

}  // namespace halcyx
