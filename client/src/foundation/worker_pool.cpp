#include "foundation/worker_pool.h"

#include <pthread.h>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <utility>

namespace halcyx {

namespace {

// The pool whose thread (pool thread or helper thread) is running here; Stop
// uses it to refuse a call that would wait for the calling thread itself.
thread_local const JoinableThreadPool* t_current_pool = nullptr;

constexpr int kPushThreadShutdownReason = 108;

}  // namespace

void printLineToStderr(const std::string& line) {
  std::cerr << line << '\n';
  std::cerr.flush();
}

void RunThreadEntry(const std::string& thread_name, const std::function<void()>& body,
                    const LabelingLogger* logger, const std::shared_ptr<Context>& ctx) {
  // The system keeps 15 characters of a thread's name; debuggers and tests
  // tell the library's threads apart by it.
  pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
  try {
    body();
  } catch (const std::exception&) {
    try {
      const int32_t code = ExceptionToErrorDesc(thread_name, std::current_exception()).code;
      const std::string line =
          "UNEXPECTED EXCEPTION in thread " + thread_name + ", code " + std::to_string(code);
      if (logger != nullptr) {
        logger->Log(ctx, nullptr, __func__, __LINE__, line, LogLevel::kNormal);
      } else {
        printLineToStderr("halcyx: " + line);
      }
    } catch (...) {
      // The thread is ending anyway; a line that cannot be delivered is lost.
    }
  }
}

// ---------------------------------------------------------------------------
// JoinableThreadPool
// ---------------------------------------------------------------------------

JoinableThreadPool::JoinableThreadPool(std::shared_ptr<Context> context, uint64_t thread_count,
                                       const LabelingLogger* logger)
    : context_(std::move(context)), thread_count_(thread_count), logger_(logger) {}

JoinableThreadPool::~JoinableThreadPool() { stopIfRunning(); }

bool JoinableThreadPool::isCurrentThreadOf(const JoinableThreadPool* pool) {
  return t_current_pool == pool;
}

void JoinableThreadPool::markCurrentThread(const JoinableThreadPool* pool) {
  t_current_pool = pool;
}

void JoinableThreadPool::Start(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
  if (thread_count_ == 0) {
    throw std::runtime_error("cannot initialize an empty threadpool");
  }
  threads_.reserve(threads_.size() + thread_count_);
  for (uint64_t i = 0; i < thread_count_; ++i) {
    // The threads block on mutex_ until Start returns, so they never see a
    // half-filled thread list.
    threads_.push_back(std::make_unique<std::thread>([this, name] {
      markCurrentThread(this);
      const auto loop = [this] { workerLoop(); };
      RunThreadEntry(name, loop, logger_, context_);
    }));
  }
}

void JoinableThreadPool::Stop() {
  if (isCurrentThreadOf(this)) {
    throw std::runtime_error("Calling Stop on JoinableThreadPool from one of its own threads");
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) {
    throw std::runtime_error("Calling Stop on JoinableThreadPool that has been already shut down");
  }
  stopAndJoin(lock);
}

void JoinableThreadPool::stopIfRunning() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (threads_.empty()) return;
  printLineToStderr("WARNING: halcyx::JoinableThreadPool (name=\"" + name_ + "\") was not joined");
  if (isCurrentThreadOf(this)) {
    // Destroyed by one of its own threads: joining would wait for ourselves
    // and the state the threads use is about to go. Nothing sound is left to
    // do; std::thread's destructor ends the process as it would anyway.
    return;
  }
  stopAndJoin(lock);
}

void JoinableThreadPool::stopAndJoin(std::unique_lock<std::mutex>& lock) {
  stopped_ = true;
  // Cancelled under the pool mutex so that no task taken after Stop runs
  // with a context that is not cancelled yet.
  context_->Cancel();
  std::vector<std::unique_ptr<std::thread>> threads;
  threads.swap(threads_);
  lock.unlock();
  wakeup_.notify_all();
  if (threads.empty()) {
    throw std::runtime_error("Calling Stop on JoinableThreadPool that hasn't been started");
  }
  for (auto& thread : threads) {
    if (thread->joinable()) thread->join();
  }
}

// ---------------------------------------------------------------------------
// CancelableThread
// ---------------------------------------------------------------------------

CancelableThread::~CancelableThread() { Stop(); }

std::thread::id CancelableThread::SetThread(const std::string& name, const ContextFunction& fn,
                                            const LabelingLogger* logger) {
  Stop();
  context_ = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  // The thread gets its own reference to the context: this object may move
  // (into a map) while the thread runs.
  std::shared_ptr<Context> ctx = context_;
  thread_ = std::make_unique<std::thread>([name, fn, ctx, logger] {
    const auto run = [&fn, &ctx] { fn(ctx); };
    RunThreadEntry(name, run, logger, ctx);
  });
  return thread_->get_id();
}

bool CancelableThread::Join() {
  if (!thread_ || !thread_->joinable()) return false;
  if (thread_->get_id() == std::this_thread::get_id()) return false;
  thread_->join();
  return true;
}

bool CancelableThread::Stop() {
  Cancel();
  return Join();
}

void CancelableThread::Cancel() {
  if (context_ && !context_->IsCanceled()) context_->Cancel();
}

// ---------------------------------------------------------------------------
// WorkerThreadPool
// ---------------------------------------------------------------------------

WorkerThreadPool::WorkerThreadPool(ILogger* logger, ReportErrorCallback report_error,
                                   const Context::SourceApplication& app, uint64_t thread_count)
    : LabelingLogger(logger, "WorkerThreadPool"),
      JoinableThreadPool(Context::NewWorkerThreadContext(app), thread_count, this),
      report_error_(std::move(report_error)) {}

WorkerThreadPool::~WorkerThreadPool() {
  stopIfRunning();
  // Helpers of a pool that never ran its threads have had nobody to join
  // them; a std::thread destroyed unjoined would end the process.
  stopAllHelpers();
  std::deque<TaskRecord> queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue.swap(queue_);
  }
}

std::future<void> WorkerThreadPool::PushTask(const std::shared_ptr<Context>& /*ctx*/,
                                             const ContextFunction& fn) {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
      promise.set_exception(std::make_exception_ptr(
          std::runtime_error("WorkerThreadPool task interrupted by shutdown")));
      return future;
    }
    queue_.push_back(TaskRecord{fn, std::move(promise)});
  }
  wakeup_.notify_one();
  return future;
}

void WorkerThreadPool::workerLoop() {
  for (;;) {
    std::optional<TaskRecord> record;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wakeup_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      context_->ResetLogTrace();
      // A stopped pool drains its queue before its threads end.
      if (queue_.empty()) break;
      record.emplace(std::move(queue_.front()));
      queue_.pop_front();
    }
    try {
      record->fn(context_);
      record->promise.set_value();
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      // The future completes before the failure is reported.
      const ErrorDesc desc = ExceptionToErrorDesc("workerLoop", error);
      record->promise.set_exception(std::move(error));
      reportErr(context_, desc);
    }
  }
  stopAllHelpers();
}

void WorkerThreadPool::stopAllHelpers() {
  std::map<std::thread::id, CancelableThread> helpers;
  {
    std::lock_guard<std::mutex> lock(helper_mutex_);
    helpers.swap(helpers_);
  }
  // Cancelled and joined outside the helper mutex: a helper woken by its
  // cancellation may stop or cancel itself, which takes that mutex. Only an
  // ending pool gets here (its threads after Stop, or its destructor), so no
  // helper joins the map meanwhile; another ending pool thread finds it empty.
  for (auto& entry : helpers) entry.second.Stop();
}

void WorkerThreadPool::reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
  try {
    if (report_error_) report_error_(ctx, error);
  } catch (...) {
    // The reporter refuses work after its shutdown (a task manager that has
    // shut down, say); the error has nowhere left to go.
  }
}

std::thread::id WorkerThreadPool::PushThread(const std::shared_ptr<Context>& /*ctx*/,
                                             const ContextFunction& fn) {
  std::lock_guard<std::mutex> pool_lock(mutex_);
  if (stopped_) {
    throw ClientException(
        2, "PushThread: WorkerThreadPool helper thread generation interrupted by shutdown",
        kPushThreadShutdownReason);
  }
  std::lock_guard<std::mutex> helper_lock(helper_mutex_);
  CancelableThread helper;
  const std::thread::id id = helper.SetThread(
      "helper_thread",
      [this, fn](const std::shared_ptr<Context>& helper_ctx) {
        markCurrentThread(this);
        try {
          fn(helper_ctx);
        } catch (...) {
          // Helper jobs report nothing; ending is all that matters here.
        }
        const std::thread::id self = std::this_thread::get_id();
        // After Stop the refusal lands in the dropped future; the ending
        // pool threads join this helper instead.
        PushTask(helper_ctx,
                 [this, self](const std::shared_ptr<Context>&) { joinHelperThread(self); });
      },
      this);
  helpers_.emplace(id, std::move(helper));
  return id;
}

void WorkerThreadPool::CancelHelperThread(std::thread::id id) {
  std::shared_ptr<Context> helper_ctx;
  {
    std::lock_guard<std::mutex> lock(helper_mutex_);
    auto it = helpers_.find(id);
    if (it == helpers_.end()) return;
    helper_ctx = it->second.GetContext();
  }
  // Cancelled outside the helper mutex: the context's cancel callbacks may
  // reach this pool again.
  if (helper_ctx && !helper_ctx->IsCanceled()) helper_ctx->Cancel();
}

void WorkerThreadPool::StopHelperThread(std::thread::id id) {
  if (id == std::this_thread::get_id()) {
    // A helper cannot join itself: it is cancelled now and joined when it
    // ends.
    CancelHelperThread(id);
    return;
  }
  std::map<std::thread::id, CancelableThread>::node_type node;
  {
    std::lock_guard<std::mutex> lock(helper_mutex_);
    auto it = helpers_.find(id);
    if (it == helpers_.end()) return;
    node = helpers_.extract(it);
  }
  // Joined outside the helper mutex: the helper may be about to push its
  // join task, which needs the pool mutex, while another thread holds the
  // pool mutex in PushThread and waits for the helper mutex.
  node.mapped().Stop();
}

void WorkerThreadPool::joinHelperThread(std::thread::id id) {
  std::map<std::thread::id, CancelableThread>::node_type node;
  {
    std::lock_guard<std::mutex> lock(helper_mutex_);
    auto it = helpers_.find(id);
    if (it == helpers_.end()) return;
    node = helpers_.extract(it);
  }
  node.mapped().Join();
}

}  // namespace halcyx
