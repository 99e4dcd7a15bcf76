// A stand-in for the host's main thread: a recording host application, a
// task manager over it and the means to drain the manager's queue in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "host/host_interfaces.h"

namespace halcyx {
namespace test {

// LoggedLine is one line the host's log callback received.
struct LoggedLine {
  std::string line;
  LogLevel level;
};

// RecordingApp is a host meeting application that keeps every log line and
// error record the library hands it. Safe to read from any thread.
class RecordingApp : public IVexoApp {
 public:
  void OnHalcyxError(const ErrorDesc& error) override;
  void OnHalcyxLog(const std::string& line, const LogLevel& level) override;

  std::vector<LoggedLine> Logs() const;
  std::vector<ErrorDesc> Errors() const;
  // LinesAt returns the lines received at `level`, in order.
  std::vector<std::string> LinesAt(LogLevel level) const;

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> logs_;   // guarded by mutex_
  std::vector<ErrorDesc> errors_;  // guarded by mutex_
};

// TestMainThread plays the host's main thread for one task manager. Either
// the test thread drains the queue itself (RunQueue, RunUntil), or Start
// runs a thread that drains it whenever tasks arrive, as the host's
// heartbeat would. Do not mix the two while the thread runs: the manager
// expects one main thread.
class TestMainThread {
 public:
  // Makes a RecordingApp and a manager over it. `app` may name another host
  // application to use instead (not owned).
  explicit TestMainThread(IVexoApp* app = nullptr);
  ~TestMainThread();
  TestMainThread(const TestMainThread&) = delete;
  TestMainThread& operator=(const TestMainThread&) = delete;

  Manager* manager() { return manager_.get(); }
  RecordingApp& app() { return recording_app_; }
  // ctx is a main-thread context of the meeting application.
  const std::shared_ptr<Context>& ctx() const { return ctx_; }

  // RunQueue runs the queue once on the calling thread: one heartbeat.
  bool RunQueue();
  // RunUntil runs the queue on the calling thread each time tasks arrive,
  // until `done` holds after a run. Returns false when `real_timeout` passes
  // first (a guard against a hung test; passing never depends on it).
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds real_timeout = std::chrono::seconds(10));
  // Pushes returns how many tasks the manager has accepted.
  uint64_t Pushes() const;

  // Start runs a thread that drains the queue whenever tasks arrive; Stop
  // ends and joins it. The destructor stops it too.
  void Start();
  void Stop();

 private:
  class NotifyingManager;
  void onPush();

  RecordingApp recording_app_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<Context> ctx_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t pushes_ = 0;  // guarded by mutex_
  bool stop_ = false;    // guarded by mutex_
  std::thread thread_;
};

}  // namespace test
}  // namespace halcyx
