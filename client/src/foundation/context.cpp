/*
 * Carries the state that travels with an operation: its thread kind, source application, log
 * trace, boolean values and a way to cancel it. Two mutexes split the work: the one in Context
 * guards the trace, application and values, while the shared Canceler has its own for the flag,
 * waiters and callbacks. Context forwards its cancellation calls to the Canceler, which sets the
 * flag, wakes the waiters and then runs the callbacks unlocked. The guards at the end refuse a
 * null context or one of the wrong thread kind.
 */
#include "foundation/context.h"

#include <exception>
#include <utility>

#include "foundation/base64.h"
#include "foundation/errors.h"
#include "foundation/insecure_rand.h"

namespace halcyx {

// --- Canceler ---------------------------------------------------------------

bool Context::Canceler::isCanceled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void Context::Canceler::Cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    // Notified under our mutex: a waiter that registered and then checked
    // isCanceled cannot miss this, since the flag is set first.
    for (std::condition_variable* cv : waiters_) {
      if (cv != nullptr) cv->notify_all();
    }
    // Reserving first means that a failed allocation throws while every callback is still
    // registered. Once they are moved out and cleared, a second Cancel wakes the waiters again but
    // does not rerun them.
    callbacks.reserve(callbacks_.size());
    for (auto& entry : callbacks_) callbacks.push_back(std::move(entry.second));
    callbacks_.clear();
  }
  // Callbacks run without the mutex so that they may call back into the
  // canceller. They are already unregistered: one that escapes with a
  // non-standard exception must not take the later ones down with it, or
  // their work would never be aborted. The first such exception is passed on
  // once all have run.
  std::exception_ptr first_foreign;
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (const std::exception&) {
      // Ignored by design, std::bad_function_call of an empty callback too.
    } catch (...) {
      if (!first_foreign) first_foreign = std::current_exception();
    }
  }
  if (first_foreign) std::rethrow_exception(first_foreign);
}

// The returned slot is an index, so entries are never erased or reused: after slots 0, 1 and 2 are
// handed out and 1 is removed, the next waiter gets 3.
size_t Context::Canceler::AddCancelCVWaiter(std::condition_variable* cv) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiters_.push_back(cv);
  return waiters_.size() - 1;
}

// Taking the mutex waits out a Cancel that is notifying, so after this returns the canceller no
// longer touches the condition variable and its owner may destroy it.
void Context::Canceler::RemoveCancelCVWaiter(size_t slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot < waiters_.size()) waiters_[slot] = nullptr;
}

void Context::Canceler::AddCancelCallback(const std::string& key,
                                          const std::function<void()>& callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A taken key is refused rather than overwritten, which would silently drop the first owner's
    // callback. A callback added after Cancel is stored but does not run unless Cancel is called
    // again.
    if (callbacks_.find(key) == callbacks_.end()) {
      callbacks_.emplace(key, callback);
      return;
    }
  }
  throw InternalError(1, "callback key already exists", 52);
}

// An unknown key is ignored, including one whose callback Cancel has already taken out; that
// callback may still be running when this returns.
void Context::Canceler::RemoveCancelCallback(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.erase(key);
}

// --- Context ----------------------------------------------------------------

Context::Context() : log_trace_(newLogTrace()), canceler_(std::make_shared<Canceler>()) {}

// Four bytes are 32 bits, which unpadded base64 writes as six characters.
std::string Context::newLogTrace() {
  std::string raw(4, '\0');
  for (char& c : raw) c = static_cast<char>(InsecureRand(255));
  return base64::encode_url(raw);
}

std::shared_ptr<Context> Context::make(ThreadKind kind, const SourceApplication& app) {
  // The fields are set without the lock because no other thread can hold this object yet.
  auto ctx = std::make_shared<Context>();
  ctx->thread_kind_ = kind;
  ctx->src_app_ = app;
  return ctx;
}

std::shared_ptr<Context> Context::NewMainThreadContext(const SourceApplication& app) {
  return make(ThreadKind::kMain, app);
}

std::shared_ptr<Context> Context::NewWorkerThreadContext(const SourceApplication& app) {
  return make(ThreadKind::kWorker, app);
}

std::shared_ptr<Context> Context::NewAnyThreadContext(const SourceApplication& app) {
  return make(ThreadKind::kAny, app);
}

Context::SourceApplication Context::GetSrcApp() {
  std::lock_guard<std::mutex> lock(mutex_);
  return src_app_;
}

void Context::SetSrcApp(const SourceApplication& app) {
  std::lock_guard<std::mutex> lock(mutex_);
  src_app_ = app;
}

std::string Context::LogTrace() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_trace_;
}

void Context::ResetLogTrace() {
  // Generated before locking, so that the mutex is held only for the assignment.
  std::string trace = newLogTrace();
  std::lock_guard<std::mutex> lock(mutex_);
  log_trace_ = std::move(trace);
}

void Context::WithLogTracePrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Prefixes stack with the newest in front and no separator: "a" and then "b" on "xyz" gives
  // "baxyz".
  log_trace_ = prefix + log_trace_;
}

void Context::SetBoolValue(const std::string& key, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool_values_[key] = value;
}

std::optional<bool> Context::GetBoolValue(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = bool_values_.find(key);
  // An empty result tells a key that was never set from one stored as false.
  if (it == bool_values_.end()) return std::nullopt;
  return it->second;
}

void Context::Cancel() { canceler_->Cancel(); }

bool Context::IsCanceled() const { return canceler_->isCanceled(); }

// Cancellation is seen only at the moment of the call, so long work has to call this repeatedly.
void Context::ThrowOnCanceled() const {
  if (IsCanceled()) throw ContextCanceledException();
}

size_t Context::AddCancelCVWaiter(std::condition_variable* cv) {
  return canceler_->AddCancelCVWaiter(cv);
}

void Context::RemoveCancelCVWaiter(size_t slot) { canceler_->RemoveCancelCVWaiter(slot); }

void Context::AddCancelCallback(const std::string& key, const std::function<void()>& callback) {
  canceler_->AddCancelCallback(key, callback);
}

void Context::RemoveCancelCallback(const std::string& key) { canceler_->RemoveCancelCallback(key); }

std::shared_ptr<Context> Context::Clone() {
  // The copy keeps the new Canceler from its constructor: cancelling one context leaves the other
  // running, and a clone of a cancelled context starts out not cancelled. Holding the source's
  // lock keeps the copied trace, application and values consistent with each other.
  auto copy = std::make_shared<Context>();
  std::lock_guard<std::mutex> lock(mutex_);
  copy->thread_kind_ = thread_kind_;
  copy->log_trace_ = log_trace_;
  copy->src_app_ = src_app_;
  copy->bool_values_ = bool_values_;
  return copy;
}

// --- thread guards ----------------------------------------------------------

namespace {

[[noreturn]] void throwGuard(const char* operation, int line, const char* what, int reason) {
  throw InternalError(1, std::string(operation) + "(" + std::to_string(line) + "): " + what,
                      reason);
}

}  // namespace

void RequireMainThread(const std::shared_ptr<Context>& ctx, const char* operation, int line) {
  // The null test comes first, so a missing context ends in the same InternalError as a wrong
  // thread kind.
  if (!ctx || !ctx->IsMainThread()) {
    throwGuard(operation, line, "must be called from the main thread", 64);
  }
}

void RequireWorkerThread(const std::shared_ptr<Context>& ctx, const char* operation, int line) {
  if (!ctx || !ctx->IsWorkerThread()) {
    throwGuard(operation, line, "must be called from a worker thread", 65);
  }
}

}  // namespace halcyx
