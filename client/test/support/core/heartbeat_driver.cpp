/*
 * Runs rounds, posted jobs and predicates one at a time on a single main thread, which is either
 * the driver thread or the calling thread. The shared state sits under mutex_, and one condition
 * variable carries the wake-ups for posted work, finished jobs, finished rounds and stopping. loop
 * drains the job queue, runs a round, then sleeps until the period ends or something wakes it.
 * While that thread runs, PumpUntil sends its predicate through RunOnMainThread and waits for
 * rounds_ to move on.
 */
#include "support/core/heartbeat_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace halcyx {
namespace test {

constexpr std::chrono::milliseconds HeartbeatDriver::kDefaultDeadline;

HeartbeatDriver::HeartbeatDriver(MainThread* main, std::chrono::microseconds period)
    : main_(main), period_(period) {}

HeartbeatDriver::~HeartbeatDriver() { Stop(); }

void HeartbeatDriver::Add(Client* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.push_back(client);
}

void HeartbeatDriver::Remove(Client* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  // Clearing the stalled entry too keeps a later client at the same address from being left out of
  // rounds.
  stalled_.erase(std::remove(stalled_.begin(), stalled_.end(), client), stalled_.end());
}

// The caller must hold mutex_, which guards both fields read here.
bool HeartbeatDriver::onDriverThread() const {
  return running_ && std::this_thread::get_id() == thread_id_;
}

void HeartbeatDriver::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  stop_ = false;
  // The mutex is held until thread_id_ is set, so loop cannot reach a job or a round before
  // onDriverThread can recognise its thread.
  thread_ = std::thread([this] { loop(); });
  thread_id_ = thread_.get_id();
}

void HeartbeatDriver::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    if (onDriverThread()) {
      ADD_FAILURE() << "HeartbeatDriver::Stop called from the driver thread";
      return;
    }
    stop_ = true;
    // The handle is moved out so that the join happens without the mutex, which loop needs to
    // finish its round and see stop_. running_ stays true until then, so jobs posted meanwhile are
    // queued and refused below.
    thread = std::move(thread_);
  }
  cv_.notify_all();
  thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  thread_id_ = std::thread::id();
  // Jobs that were posted but never picked up are refused to their waiters.
  for (auto& job : jobs_) job->done = true;
  jobs_.clear();
  cv_.notify_all();
}

bool HeartbeatDriver::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void HeartbeatDriver::loop() {
  main_->Enter();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    while (!jobs_.empty() && !stop_) {
      std::shared_ptr<Job> job = jobs_.front();
      jobs_.pop_front();
      job->started = true;
      lock.unlock();
      // An exception leaving the thread function would end the process, so it is kept for
      // RunOnMainThread to rethrow in the caller.
      try {
        job->fn();
      } catch (...) {
        job->error = std::current_exception();
      }
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
    if (stop_) break;
    roundUnlocked(lock);
    // wake_ is a flag, not just a signal: a Wake that arrives during the round is still set here
    // and skips the wait.
    cv_.wait_for(lock, period_, [this] { return stop_ || wake_ || !jobs_.empty(); });
    wake_ = false;
  }
  lock.unlock();
  main_->Leave();
}

void HeartbeatDriver::roundUnlocked(std::unique_lock<std::mutex>& lock) {
  // The round works on a copy taken under the mutex, since clients_ and stalled_ may change while
  // the clients run unlocked.
  std::vector<Client*> round;
  for (Client* c : clients_) {
    if (std::find(stalled_.begin(), stalled_.end(), c) == stalled_.end()) round.push_back(c);
  }
  in_round_ = true;
  lock.unlock();
  for (Client* c : round) c->RunRound();
  lock.lock();
  in_round_ = false;
  ++rounds_;
  cv_.notify_all();
}

void HeartbeatDriver::Round() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) {
    ADD_FAILURE() << "HeartbeatDriver::Round called while the driver thread runs";
    return;
  }
  if (!main_->IsCurrent()) {
    ADD_FAILURE() << "HeartbeatDriver::Round called off the main thread";
    return;
  }
  roundUnlocked(lock);
}

bool HeartbeatDriver::PumpUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  if (!Running()) {
    if (!main_->IsCurrent()) {
      ADD_FAILURE() << "HeartbeatDriver::PumpUntil called off the main thread";
      return false;
    }
    for (;;) {
      // The predicate is tested before the clock, so even a zero deadline gets one evaluation.
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      Round();
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait_for(lock, period_, [this] { return wake_; });
      wake_ = false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (onDriverThread()) {
      ADD_FAILURE() << "HeartbeatDriver::PumpUntil called on the driver thread";
      return false;
    }
  }
  for (;;) {
    bool result = false;
    uint64_t seen = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const bool ran = RunOnMainThread(
        [&] {
          result = done();
          std::lock_guard<std::mutex> lock(mutex_);
          // Read in the same job as the predicate: if that fails with rounds_ at 7, the wait below
          // ends at 8, so a full round lies between two evaluations.
          seen = rounds_;
        },
        left);
    if (!ran) return false;
    if (result) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, end, [&] { return rounds_ > seen || !running_; })) return false;
    if (!running_) return false;
  }
}

void HeartbeatDriver::Stall(Client* client) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (std::find(stalled_.begin(), stalled_.end(), client) == stalled_.end()) {
    stalled_.push_back(client);
  }
  // The round in progress may hold the client in its copy, so a caller on another thread waits it
  // out. On the driver thread that wait would block the very round it waits for.
  if (running_ && !onDriverThread()) {
    cv_.wait(lock, [this] { return !in_round_ || !running_; });
  }
}

void HeartbeatDriver::Resume(Client* client) {
  std::lock_guard<std::mutex> lock(mutex_);
  stalled_.erase(std::remove(stalled_.begin(), stalled_.end(), client), stalled_.end());
  wake_ = true;
  cv_.notify_all();
}

bool HeartbeatDriver::Stalled(Client* client) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(stalled_.begin(), stalled_.end(), client) != stalled_.end();
}

bool HeartbeatDriver::RunOnMainThread(const std::function<void()>& fn,
                                      std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_ || onDriverThread()) {
    lock.unlock();
    if (!main_->IsCurrent()) {
      ADD_FAILURE() << "HeartbeatDriver::RunOnMainThread called off the main thread while no "
                       "driver thread runs";
      return false;
    }
    fn();
    return true;
  }
  auto job = std::make_shared<Job>();
  job->fn = fn;
  jobs_.push_back(job);
  cv_.notify_all();
  const auto end = std::chrono::steady_clock::now() + deadline;
  if (!cv_.wait_until(lock, end, [&] { return job->done || job->started; })) {
    // Taken off the queue under the same lock, so fn cannot run after false is returned.
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
    return false;
  }
  // A job that has started is waited for whatever the deadline: `fn` may
  // refer to the caller's stack.
  cv_.wait(lock, [&] { return job->done; });
  // Done but never started means Stop refused the job.
  if (!job->started) return false;
  if (job->error) std::rethrow_exception(job->error);
  return true;
}

uint64_t HeartbeatDriver::Rounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rounds_;
}

void HeartbeatDriver::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = true;
  }
  cv_.notify_all();
}

}  // namespace test
}  // namespace halcyx
