#include "support/foundation/manual_clock.h"

#include <pthread.h>

#include <string>
#include <vector>

namespace halcyx {
namespace test {

namespace {

std::string currentThreadName() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0) return "";
  return name;
}

}  // namespace

ManualClock::ManualClock(int64_t utc_ns, int64_t monotonic_ns)
    : utc_ns_(utc_ns), monotonic_ns_(monotonic_ns) {}

ManualClock::~ManualClock() = default;

int64_t ManualClock::UTCnow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return utc_ns_;
}

int64_t ManualClock::MonotonicTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return monotonic_ns_;
}

bool ManualClock::cond_wait_for(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                const int64_t& duration_ns, const std::function<bool()>& pred) {
  // The deadline is taken under the clock's own lock, with the check: a
  // time step of another thread between reading the time and waiting would
  // otherwise shorten the wait or let it end unrecorded.
  return waitUntil(cv, lock, true, duration_ns, pred, /*relative=*/true);
}

bool ManualClock::cond_wait_until(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                                  const int64_t& deadline_ns, const std::function<bool()>& pred) {
  return waitUntil(cv, lock, false, deadline_ns, pred);
}

void ManualClock::cond_notify_one(std::condition_variable* cv) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++notifications_;
    // Which of several waiters on `cv` wakes is not known: only a lone one
    // is marked.
    Waiter* only = nullptr;
    size_t on_cv = 0;
    for (Waiter& w : waiters_) {
      if (w.cv != cv) continue;
      only = &w;
      ++on_cv;
    }
    if (on_cv == 1) only->notified = true;
  }
  cv->notify_one();
}

void ManualClock::cond_notify_all(std::condition_variable* cv) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++notifications_;
    for (Waiter& w : waiters_) {
      if (w.cv == cv) w.notified = true;
    }
  }
  cv->notify_all();
}

bool ManualClock::blockedLocked(const Waiter& w) const { return !w.notified && !reachedLocked(w); }

bool ManualClock::reachedLocked(const Waiter& w) const {
  return (w.monotonic ? monotonic_ns_ : utc_ns_) >= w.deadline;
}

bool ManualClock::waitUntil(std::condition_variable* cv, std::unique_lock<std::mutex>& lock,
                            bool monotonic, int64_t deadline, const std::function<bool()>& pred,
                            bool relative) {
  const std::function<bool()> p = pred;
  if (p()) return true;

  bool advanced = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const int64_t now = monotonic ? monotonic_ns_ : utc_ns_;
    if (relative) deadline = SaturatingAdd(now, deadline);
    if (now < deadline) {
      const int64_t length = SaturatingSub(deadline, now);
      timed_waits_.push_back(TimedWait{std::this_thread::get_id(), currentThreadName(), length});
      if (auto_advance_) {
        utc_ns_ = SaturatingAdd(utc_ns_, length);
        monotonic_ns_ = SaturatingAdd(monotonic_ns_, length);
        advanced = true;
      }
    }
  }
  if (advanced) {
    // Releasing the caller's mutex is what any wait does; the waiters that
    // fell due take theirs to be woken.
    lock.unlock();
    wakeDue();
    lock.lock();
    return p();
  }

  std::list<Waiter>::iterator self;
  bool already_due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    const Waiter w{cv, lock.mutex(), monotonic, deadline, 0, currentThreadName()};
    already_due = reachedLocked(w);
    if (!already_due) {
      self = waiters_.insert(waiters_.end(), w);
      changed_.notify_all();
    }
  }
  // Already due: no blocking. The predicate runs outside our mutex since it
  // may read this clock.
  if (already_due) return p();

  // unregister removes our entry; false when it had to release the caller's
  // mutex to let an Advance in flight finish (the state may have moved).
  auto unregister = [&]() -> bool {
    std::unique_lock<std::mutex> guard(mutex_);
    if (self->in_flight == 0) {
      waiters_.erase(self);
      changed_.notify_all();
      return true;
    }
    // An Advance is about to take the caller's mutex to notify us; let it
    // through before our entry (and maybe the caller's objects) go away.
    lock.unlock();
    changed_.wait(guard, [&] { return self->in_flight == 0; });
    waiters_.erase(self);
    changed_.notify_all();
    guard.unlock();
    lock.lock();
    return false;
  };

  bool result = false;
  try {
    for (;;) {
      bool due;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        due = reachedLocked(*self);
      }
      if (due) {
        result = p();
        break;
      }
      // The caller's mutex is held from the check above until wait() has
      // released it atomically; Advance takes that mutex before notifying,
      // so its wake-up cannot fall in between.
      cv->wait(lock);
      if (p()) {
        result = true;
        break;
      }
      // Woken for nothing this wait awaits: blocked again from here, with
      // the caller's mutex held until wait() releases it.
      std::lock_guard<std::mutex> guard(mutex_);
      self->notified = false;
      changed_.notify_all();
    }
  } catch (...) {
    unregister();
    throw;
  }
  if (unregister()) return result;
  return p();
}

void ManualClock::wakeDue() {
  std::vector<Waiter*> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Waiter& w : waiters_) {
      if (reachedLocked(w)) {
        ++w.in_flight;
        due.push_back(&w);
      }
    }
    changed_.notify_all();
  }
  for (Waiter* w : due) {
    std::lock_guard<std::mutex> caller(*w->mutex);
    w->cv->notify_all();
  }
  if (due.empty()) return;
  std::lock_guard<std::mutex> guard(mutex_);
  for (Waiter* w : due) --w->in_flight;
  changed_.notify_all();
}

void ManualClock::Advance(int64_t ns) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    utc_ns_ = SaturatingAdd(utc_ns_, ns);
    monotonic_ns_ = SaturatingAdd(monotonic_ns_, ns);
  }
  wakeDue();
}

void ManualClock::SetUTCnow(int64_t utc_ns) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    utc_ns_ = utc_ns;
  }
  wakeDue();
}

bool ManualClock::WaitForWaiterOn(const std::string& thread_name,
                                  std::chrono::milliseconds real_timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, real_timeout, [&] {
    for (const Waiter& w : waiters_) {
      if (w.thread_name == thread_name && blockedLocked(w)) return true;
    }
    return false;
  });
}

bool ManualClock::WaitForWaiters(size_t n, std::chrono::milliseconds real_timeout) {
  std::unique_lock<std::mutex> guard(mutex_);
  return changed_.wait_for(guard, real_timeout, [&] {
    size_t blocked = 0;
    for (const Waiter& w : waiters_) {
      if (blockedLocked(w)) ++blocked;
    }
    return blocked >= n;
  });
}

size_t ManualClock::Waiters() const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t blocked = 0;
  for (const Waiter& w : waiters_) {
    if (blockedLocked(w)) ++blocked;
  }
  return blocked;
}

int64_t ManualClock::EarliestDeadline() const {
  std::lock_guard<std::mutex> guard(mutex_);
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const Waiter& w : waiters_) {
    if (!w.monotonic && !reachedLocked(w) && w.deadline < earliest) earliest = w.deadline;
  }
  return earliest;
}

uint64_t ManualClock::Notifications() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return notifications_;
}

void ManualClock::SetAutoAdvance(bool on) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto_advance_ = on;
}

std::vector<int64_t> ManualClock::TimedWaits() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<int64_t> out;
  for (const TimedWait& wait : timed_waits_) out.push_back(wait.length);
  return out;
}

std::vector<int64_t> ManualClock::TimedWaitsOn(const std::string& thread_name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<int64_t> out;
  for (const TimedWait& wait : timed_waits_) {
    if (wait.thread_name == thread_name) out.push_back(wait.length);
  }
  return out;
}

std::vector<int64_t> ManualClock::TimedWaitsOfThisThread() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<int64_t> out;
  for (const TimedWait& wait : timed_waits_) {
    if (wait.thread == self) out.push_back(wait.length);
  }
  return out;
}

}  // namespace test
}  // namespace halcyx
