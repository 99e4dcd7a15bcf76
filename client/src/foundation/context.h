// The per-call context: thread kind, source application, log trace, named
// flags and a canceller that long operations observe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halcyx {

// Context is passed as a std::shared_ptr to nearly every operation. It says
// on which kind of thread the operation runs, which host application it
// serves, carries the short trace identifier that every log line of the
// operation shows, a map of named boolean flags, and a canceller.
//
// Any thread may call any operation. The context's mutex and the canceller's
// mutex are separate and never held together by these operations.
class Context {
 public:
  // Which kind of thread an operation belongs to. Fixed when the context is
  // made and read without a lock.
  enum class ThreadKind : int32_t {
    kAny = 0,     // either; passes neither thread guard
    kMain = 1,    // the host's main thread
    kWorker = 2,  // a library worker thread
  };

  // Which host application an operation serves. The context only stores the
  // value; the task manager picks the host interface by it, and a value
  // outside 0..6 makes that choice fail.
  enum class SourceApplication : int32_t {
    kDefault = 0,     // the meeting application if set, else the first other one
    kService = 1,     // the account-service application
    kMail = 2,        // the mail application
    kMeeting = 3,     // the meeting application (public meeting entry points)
    kMeetingAlt = 4,  // the meeting application
    kPhone = 5,       // the phone application
    kVoicemail = 6,   // the voicemail application
  };

  // Canceler is the one-way "stop" signal of a context. Waits register their
  // condition variable so that Cancel wakes them; other parts register
  // callbacks that abort pending work.
  //
  // Condition variables are held by plain pointer: whoever registers one must
  // remove it before destroying it. Waiter slots are never reused.
  class Canceler {
   public:
    Canceler() = default;
    Canceler(const Canceler&) = delete;
    Canceler& operator=(const Canceler&) = delete;

    // isCanceled returns whether Cancel has been called.
    bool isCanceled();

    // Cancel sets the cancelled flag, notifies every registered condition
    // variable (under the canceller's mutex) and then, with the mutex
    // released, runs and unregisters every registered callback once.
    // A callback that throws a std::exception (an empty callback counts as
    // one) is ignored. If callbacks throw something not derived from
    // std::exception, every callback still runs and the first such exception
    // is rethrown afterwards.
    void Cancel();

    // AddCancelCVWaiter registers `cv` and returns its slot number (0, 1, 2,
    // ... in registration order). A registration made after Cancel is not
    // notified until Cancel is called again; callers check isCanceled after
    // registering.
    size_t AddCancelCVWaiter(std::condition_variable* cv);
    // RemoveCancelCVWaiter clears a slot returned by AddCancelCVWaiter. An
    // unknown slot number changes nothing.
    void RemoveCancelCVWaiter(size_t slot);

    // AddCancelCallback stores a copy of `callback` under `key`. Throws
    // InternalError code 1 "callback key already exists" (reason 52) when the
    // key is present; the existing callback stays.
    void AddCancelCallback(const std::string& key, const std::function<void()>& callback);
    // RemoveCancelCallback erases the callback of `key`; an absent key is no
    // error.
    void RemoveCancelCallback(const std::string& key);

   private:
    std::mutex mutex_;
    bool cancelled_ = false;                         // guarded by mutex_
    std::vector<std::condition_variable*> waiters_;  // guarded by mutex_; null = removed
    std::unordered_map<std::string, std::function<void()>> callbacks_;  // guarded by mutex_
  };

  // NewMainThreadContext returns a new context of the main-thread kind.
  static std::shared_ptr<Context> NewMainThreadContext(const SourceApplication& app);
  // NewWorkerThreadContext returns a new context of the worker-thread kind.
  static std::shared_ptr<Context> NewWorkerThreadContext(const SourceApplication& app);
  // NewAnyThreadContext returns a new context of the any-thread kind.
  static std::shared_ptr<Context> NewAnyThreadContext(const SourceApplication& app);

  // Context makes an any-thread context of source application 0 with no
  // flags, a canceller of its own and a fresh log trace. Used by the
  // factories and Clone.
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool IsMainThread() const { return thread_kind_ == ThreadKind::kMain; }
  bool IsWorkerThread() const { return thread_kind_ == ThreadKind::kWorker; }
  ThreadKind GetThreadKind() const { return thread_kind_; }

  SourceApplication GetSrcApp();
  void SetSrcApp(const SourceApplication& app);

  // LogTrace returns a copy of the log trace.
  std::string LogTrace();
  // ResetLogTrace replaces the log trace with a new random one: six
  // characters of URL-safe base64.
  void ResetLogTrace();
  // WithLogTracePrefix puts `prefix` directly in front of the log trace.
  void WithLogTracePrefix(const std::string& prefix);

  // SetBoolValue inserts or overwrites the flag `key`.
  void SetBoolValue(const std::string& key, bool value);
  // GetBoolValue returns the flag `key`, or nothing when it was never set.
  std::optional<bool> GetBoolValue(const std::string& key);

  // GetCanceler returns the context's canceller; a holder keeps it alive
  // after the context is gone.
  std::shared_ptr<Canceler> GetCanceler() const { return canceler_; }
  void Cancel();
  bool IsCanceled() const;
  // ThrowOnCanceled throws ContextCanceledException (code 3, "context
  // canceled", reason 16) when the context is cancelled.
  void ThrowOnCanceled() const;

  size_t AddCancelCVWaiter(std::condition_variable* cv);
  void RemoveCancelCVWaiter(size_t slot);
  void AddCancelCallback(const std::string& key, const std::function<void()>& callback);
  void RemoveCancelCallback(const std::string& key);

  // Clone returns a copy (thread kind, log trace, source application and
  // flags) with a canceller of its own: cancelling either one does not
  // cancel the other.
  std::shared_ptr<Context> Clone();

 private:
  static std::string newLogTrace();
  static std::shared_ptr<Context> make(ThreadKind kind, const SourceApplication& app);

  std::mutex mutex_;
  ThreadKind thread_kind_ = ThreadKind::kAny;  // written only while the context is made
  SourceApplication src_app_ = SourceApplication::kDefault;  // guarded by mutex_
  std::string log_trace_;                                    // guarded by mutex_
  const std::shared_ptr<Canceler> canceler_;
  std::unordered_map<std::string, bool> bool_values_;  // guarded by mutex_
};

// Thread guards. An operation that may run only on one kind of thread calls
// one of these on entry. They throw InternalError code 1 with the message
// "<operation>(<line>): must be called from the main thread" (reason 64) or
// "... from a worker thread" (reason 65). An any-thread context passes
// neither guard.
//
// The guards decide by the context's thread kind. They are the single place
// where a later check of the calling thread's identity would go.
void RequireMainThread(const std::shared_ptr<Context>& ctx, const char* operation, int line);
void RequireWorkerThread(const std::shared_ptr<Context>& ctx, const char* operation, int line);

}  // namespace halcyx
