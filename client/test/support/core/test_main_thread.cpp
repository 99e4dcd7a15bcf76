#include "support/core/test_main_thread.h"

#include <utility>

namespace halcyx {
namespace test {

void RecordingApp::OnHalcyxError(const ErrorDesc& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(error);
}

void RecordingApp::OnHalcyxLog(const std::string& line, const LogLevel& level) {
  std::lock_guard<std::mutex> lock(mutex_);
  logs_.push_back(LoggedLine{line, level});
}

std::vector<LoggedLine> RecordingApp::Logs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<ErrorDesc> RecordingApp::Errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

std::vector<std::string> RecordingApp::LinesAt(LogLevel level) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& l : logs_) {
    if (l.level == level) lines.push_back(l.line);
  }
  return lines;
}

// NotifyingManager tells the main thread when a task has been queued.
class TestMainThread::NotifyingManager : public Manager {
 public:
  NotifyingManager(IVexoApp* app, TestMainThread* owner) : Manager(app), owner_(owner) {}

  void PushTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) override {
    Manager::PushTask(ctx, std::move(task));
    owner_->onPush();
  }
  void PushFrontTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) override {
    Manager::PushFrontTask(ctx, std::move(task));
    owner_->onPush();
  }

 private:
  TestMainThread* owner_;
};

TestMainThread::TestMainThread(IVexoApp* app)
    : manager_(std::make_unique<NotifyingManager>(app != nullptr ? app : &recording_app_, this)),
      ctx_(Context::NewMainThreadContext(Context::SourceApplication::kMeeting)) {}

TestMainThread::~TestMainThread() { Stop(); }

void TestMainThread::onPush() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++pushes_;
  }
  cv_.notify_all();
}

uint64_t TestMainThread::Pushes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushes_;
}

bool TestMainThread::RunQueue() { return manager_->ExecuteQueue(ctx_); }

bool TestMainThread::RunUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  for (;;) {
    const uint64_t seen = Pushes();
    RunQueue();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return pushes_ != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

void TestMainThread::Start() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    stop_ = false;
  }
  thread_ = std::thread([this] {
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        seen = pushes_;
      }
      try {
        RunQueue();
      } catch (...) {
        // A heartbeat that fails is the host's business; keep pumping.
      }
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || pushes_ != seen; });
    }
  });
}

void TestMainThread::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace test
}  // namespace halcyx
