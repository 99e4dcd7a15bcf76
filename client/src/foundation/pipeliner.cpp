#include "foundation/pipeliner.h"

#include <utility>

#include "foundation/clock.h"
#include "foundation/errors.h"

namespace halcyx {

Pipeliner::Pipeliner(const std::shared_ptr<Context>& parent, uint64_t width)
    : parent_(parent), width_(width) {
  // The canceller notifies wakeup_ without our mutex; the wake-up closes the
  // window in which a wait about to block would miss that notification.
  parent_wakeup_ = std::make_unique<CancelWakeup>(parent_, &mutex_, &wakeup_);
  waiter_slot_ = parent_->AddCancelCVWaiter(&wakeup_);
}

Pipeliner::~Pipeliner() {
  try {
    WaitFor(std::chrono::milliseconds(0));
  } catch (...) {
    // A failed or cancelled batch has nobody left to report to.
  }
  parent_wakeup_->Disarm();
  parent_->RemoveCancelCVWaiter(waiter_slot_);
}

bool Pipeliner::doneLocked() const {
  return running_ == 0 || first_error_ != nullptr || parent_->IsCanceled();
}

void Pipeliner::Run(const ContextFunction& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (running_ >= width_) {
    if (first_error_ || parent_->IsCanceled()) break;
    wakeup_.wait(lock);
  }
  if (in_wait_) throw WaitingException("Pipeliner job Run while in Wait");
  if (first_error_ || parent_->IsCanceled()) return;

  auto record = std::make_unique<Job>();
  record->context = parent_->Clone();
  const size_t index = jobs_.size();
  jobs_.push_back(std::move(record));
  ++running_;
  try {
    // The thread looks its record up under mutex_, which is held until Run
    // returns, so it never sees the record before its thread is stored.
    jobs_.back()->thread = std::make_unique<std::thread>([this, index, job] {
      RunThreadEntry("Pipeliner task", [this, index, &job] { runJob(index, job); });
    });
  } catch (...) {
    --running_;
    jobs_.pop_back();
    throw;
  }
}

void Pipeliner::runJob(size_t index, const ContextFunction& job) {
  std::shared_ptr<Context> ctx;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ctx = jobs_[index]->context;
  }
  std::exception_ptr error;
  try {
    job(ctx);
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error && !first_error_) first_error_ = error;
    --running_;
  }
  // The Pipeliner outlives this notification: every wait joins this thread
  // before it resets the batch.
  wakeup_.notify_all();
}

void Pipeliner::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  wakeup_.wait(lock, [this] { return doneLocked(); });
  waitInnerLocked(lock);
}

void Pipeliner::WaitFor(const std::chrono::milliseconds& timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline =
      SteadyDeadline(std::chrono::steady_clock::now(), MillisToNanos(timeout.count()));
  if (!wakeup_.wait_until(lock, deadline, [this] { return doneLocked(); })) {
    // Cancelled with our mutex released: the parent's cancel callbacks,
    // ours among them, may take it.
    lock.unlock();
    parent_->Cancel();
    lock.lock();
  }
  waitInnerLocked(lock);
}

void Pipeliner::waitInnerLocked(std::unique_lock<std::mutex>& lock) {
  in_wait_ = true;
  if (!first_error_ && parent_->IsCanceled()) {
    first_error_ = std::make_exception_ptr(ContextCanceledException());
  }
  // While in_wait_ is set Run changes nothing, so jobs_ may be read without
  // the mutex; the job threads only read their own record.
  const bool failed = first_error_ != nullptr;
  lock.unlock();
  if (failed) {
    for (auto& job : jobs_) job->context->Cancel();
  }
  for (auto& job : jobs_) {
    if (job->thread && job->thread->joinable()) job->thread->join();
  }
  lock.lock();
  std::exception_ptr error = first_error_;
  resetLocked();
  if (error) std::rethrow_exception(error);
}

void Pipeliner::resetLocked() {
  first_error_ = nullptr;
  running_ = 0;
  jobs_.clear();
  in_wait_ = false;
}

}  // namespace halcyx
