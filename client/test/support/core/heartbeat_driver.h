// The host's main thread for every participant at once: rounds of notice
// delivery and heartbeats, run by a driver thread or by the test itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/core/call_journal.h"

namespace halcyx {
namespace test {

// HeartbeatDriver runs rounds. In a round each participant that is not
// stalled, in the order they were added, gets its queued notices delivered
// (in order) and then one Heartbeat. Notices queued during a round wait for
// the next one.
//
// Either Start runs a driver thread that is every participant's main thread
// and runs a round every `period` (the host's heartbeat timer; no test passes
// by it), or, without Start, the thread that made the MainThread drives:
// Round runs one round on it, PumpUntil runs rounds until its predicate
// holds.
//
// Work that must happen on the main thread (engine creation and start-up,
// restarts, a test's own calls into an engine, PumpUntil's predicate) goes
// through RunOnMainThread: posted to the driver thread and run between
// rounds, or run at once on the driving thread.
//
// Locks: the driver's mutex is never held while a participant, a posted job
// or a predicate runs. Deadlines are hang guards only: a test that reaches
// one fails.
class HeartbeatDriver {
 public:
  // Client is one participant as the driver sees it.
  class Client {
   public:
    virtual ~Client() = default;
    // RunRound delivers the queued notices, then calls Heartbeat; it runs on
    // the main thread.
    virtual void RunRound() = 0;
  };

  static constexpr std::chrono::milliseconds kDefaultDeadline{30000};

  // `main` (not owned) must outlive the driver.
  explicit HeartbeatDriver(MainThread* main,
                           std::chrono::microseconds period = std::chrono::microseconds(500));
  // The destructor stops the driver thread.
  ~HeartbeatDriver();
  HeartbeatDriver(const HeartbeatDriver&) = delete;
  HeartbeatDriver& operator=(const HeartbeatDriver&) = delete;

  // Add and Remove take effect from the next round. Any thread.
  void Add(Client* client);
  void Remove(Client* client);

  // Start runs the driver thread; Stop ends and joins it, after the round in
  // progress. Stop from the driver thread itself is refused (the test
  // fails).
  void Start();
  void Stop();
  bool Running() const;

  // Round runs one round on the calling thread. The calling thread must be
  // the main thread and the driver thread must not run; otherwise the test
  // fails and nothing runs.
  void Round();

  // PumpUntil runs rounds until `done`, evaluated on the main thread between
  // rounds (so it may call into engines), returns true; at least one round
  // separates two evaluations. Returns false when `deadline` passes first.
  // Must not be called from the main thread while the driver thread runs.
  bool PumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds deadline = kDefaultDeadline);

  // Stall keeps `client` out of the rounds from the next one on: its notices
  // stay queued and it gets no Heartbeat. Called while the driver thread
  // runs, it returns once the round in progress has ended, so nothing of the
  // participant runs after it returns. Resume lets it back in.
  void Stall(Client* client);
  void Resume(Client* client);
  bool Stalled(Client* client) const;

  // RunOnMainThread runs `fn` on the main thread and waits for it: on the
  // driver thread between rounds when it runs (at once when called there),
  // else on the calling thread. Returns false, without running `fn`, when
  // the driver thread has not picked it up by the deadline. What `fn` throws
  // is rethrown to the caller.
  bool RunOnMainThread(const std::function<void()>& fn,
                       std::chrono::milliseconds deadline = kDefaultDeadline);

  // Rounds counts the finished rounds.
  uint64_t Rounds() const;
  // Wake asks the driver thread for the next round now. Any thread.
  void Wake();

  MainThread* Main() const { return main_; }

 private:
  struct Job {
    std::function<void()> fn;
    bool started = false;
    bool done = false;
    std::exception_ptr error;
  };

  void loop();
  // roundUnlocked runs one round; `lock` is held on entry and exit.
  void roundUnlocked(std::unique_lock<std::mutex>& lock);
  bool onDriverThread() const;

  MainThread* main_;
  const std::chrono::microseconds period_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Client*> clients_;           // guarded by mutex_
  std::vector<Client*> stalled_;           // guarded by mutex_
  std::deque<std::shared_ptr<Job>> jobs_;  // guarded by mutex_
  bool running_ = false;                   // guarded by mutex_
  bool stop_ = false;                      // guarded by mutex_
  bool wake_ = false;                      // guarded by mutex_
  bool in_round_ = false;                  // guarded by mutex_
  uint64_t rounds_ = 0;                    // guarded by mutex_
  std::thread thread_;
  std::thread::id thread_id_;  // guarded by mutex_
};

}  // namespace test
}  // namespace halcyx
