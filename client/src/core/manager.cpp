/*
 * Carries work from any thread to the host's main thread. A push stores the context in the task,
 * refuses it if the manager or its meeting is shut down, and queues it under queue_mutex_;
 * ExecuteQueue then takes the whole queue on the main thread and runs it. Each run gets host
 * interfaces chosen by the context's source application, and a failing task is reported to the
 * host without stopping the others. Shutdown sets a flag under state_mutex_ that refuses later
 * pushes, then flushes the queue once. Secret-store access goes through a wrapper that prefixes
 * keys in development.
 */
#include "core/manager.h"

#include <exception>
#include <type_traits>
#include <utility>

namespace halcyx {

// --- the secret-store wrapper ---------------------------------------------------

std::string get_ss_key_with_prefix(const std::string& key, bool is_dev) {
  // The key "token" becomes "dev-token" in development and stays "token" otherwise, so one key
  // names two separate entries.
  return is_dev ? "dev-" + key : key;
}

// Logs the operation and the full key, as in "Get: dev-token", but not the value. Set, Get and
// Delete all build their key here, so they agree on the entry as long as the flag does not change.
std::string ManagerSecretStoreWrapper::prefixed(const char* operation,
                                                const std::string& key) const {
  std::string full = get_ss_key_with_prefix(key, is_dev_);
  if (log_target_ != nullptr) {
    log_target_->OnHalcyxLog(std::string(operation) + ": " + full, LogLevel::kDebug);
  }
  return full;
}

void ManagerSecretStoreWrapper::Set(const std::string& key, const std::vector<uint8_t>& value) {
  store_->Set(prefixed("Set", key), value);
}

bool ManagerSecretStoreWrapper::Get(const std::string& key, std::vector<uint8_t>* value) {
  return store_->Get(prefixed("Get", key), value);
}

void ManagerSecretStoreWrapper::Delete(const std::string& key) {
  store_->Delete(prefixed("Delete", key));
}

// --- construction -----------------------------------------------------------------

Manager::Manager(IVexoApp* app, ISecretStore* secret_store)
    : app_(app), secret_store_(std::make_unique<ManagerSecretStoreWrapper>(secret_store, app)) {}
Manager::Manager(IVexoAppService* app, ISecretStore* secret_store)
    : secret_store_(std::make_unique<ManagerSecretStoreWrapper>(secret_store, app)),
      service_app_(app) {}
Manager::Manager(IVexoPhoneApp* app, ISecretStore* secret_store)
    : secret_store_(std::make_unique<ManagerSecretStoreWrapper>(secret_store, app)),
      phone_app_(app) {}
Manager::Manager(quillo::IQuilloApp* app, ISecretStore* secret_store)
    : secret_store_(std::make_unique<ManagerSecretStoreWrapper>(secret_store, app)),
      mail_app_(app) {}

Manager::~Manager() = default;

void Manager::SetIsDev(bool is_dev) {
  state_.is_dev = is_dev;
  secret_store_->SetIsDev(is_dev);
}

// --- host interfaces by source application ----------------------------------------

namespace {

// as converts an application to the interface when it offers it.
template <typename Interface, typename App>
Interface* as(App* app) {
  // Settled at compile time. An application that lacks the interface and one that is not set both
  // give nullptr, so callers need one test.
  if constexpr (std::is_convertible_v<App*, Interface*>) {
    return app;
  } else {
    return nullptr;
  }
}

template <typename Interface, typename Row>
const auto& column(const Row& row) {
  if constexpr (std::is_same_v<Interface, IAppCommon>) {
    return row.common;
  } else if constexpr (std::is_same_v<Interface, IAppIPC>) {
    return row.ipc;
  } else {
    static_assert(std::is_same_v<Interface, IVxObCryptoProxy>);
    return row.proxy;
  }
}

}  // namespace

// The row number is the source application's value. A cell lists host applications in order of
// preference, so reordering the names can change which host answers, and the number after them
// must match how many there are.
const Manager::SourceRow* Manager::sourceTable() {
  using A = HostApp;
  // Constant data, not an object: nothing of it is freed at exit or left
  // behind when the module is unloaded, so a thread of the library that
  // still runs while a host exits reads it safely.
  static constexpr SourceRow kTable[kSourceRows] = {
      /* 0 any */ {{{A::kMeeting, A::kService, A::kPhone, A::kMail}, 4},
                   {{A::kMeeting, A::kMail}, 2},
                   {{A::kMeeting, A::kPhone, A::kMail}, 3}},
      /* 1 service */ {{{A::kService}, 1}, {{}, 0}, {{}, 0}},
      /* 2 mail */ {{{A::kMail}, 1}, {{A::kMail}, 1}, {{A::kMail}, 1}},
      /* 3 meeting */ {{{A::kMeeting}, 1}, {{A::kMeeting}, 1}, {{A::kMeeting}, 1}},
      /* 4 meeting */ {{{A::kMeeting}, 1}, {{A::kMeeting}, 1}, {{A::kMeeting}, 1}},
      /* 5 phone */ {{{A::kPhone}, 1}, {{}, 0}, {{A::kPhone}, 1}},
      /* 6 voicemail */ {{{A::kVoicemail}, 1}, {{}, 0}, {{}, 0}},
  };
  return kTable;
}

template <typename Interface>
Interface* Manager::hostInterface(HostApp app) const {
  switch (app) {
    case HostApp::kMeeting:
      return as<Interface>(app_);
    case HostApp::kService:
      return as<Interface>(service_app_);
    case HostApp::kPhone:
      return as<Interface>(phone_app_);
    case HostApp::kMail:
      return as<Interface>(mail_app_);
    case HostApp::kVoicemail:
      return as<Interface>(voicemail_app_);
  }
  return nullptr;
}

// Two outcomes are kept apart: an unknown source throws, while a known one whose candidates are
// all missing gives nullptr, which callers must expect. The first candidate that is set and offers
// the interface wins.
template <typename Interface>
Interface* Manager::chooseInterface(const std::shared_ptr<Context>& ctx,
                                    const char* operation) const {
  const SourceRow* table = sourceTable();
  // A missing context names no application and is refused like an unknown one.
  const int src = ctx ? static_cast<int>(ctx->GetSrcApp()) : -1;
  if (src < 0 || static_cast<size_t>(src) >= kSourceRows) {
    throw ClientException(1, std::string(operation) + ": unhandled src app case",
                          error_reason::kNone);
  }
  for (HostApp app : column<Interface>(table[src])) {
    if (Interface* found = hostInterface<Interface>(app)) return found;
  }
  return nullptr;
}

IAppCommon* Manager::AppCommon(const std::shared_ptr<Context>& ctx) const {
  return chooseInterface<IAppCommon>(ctx, "AppCommon");
}

IAppIPC* Manager::AppIPC(const std::shared_ptr<Context>& ctx) const {
  return chooseInterface<IAppIPC>(ctx, "AppIPC");
}

IVxObCryptoProxy* Manager::AppProxy(const std::shared_ptr<Context>& ctx) const {
  return chooseInterface<IVxObCryptoProxy>(ctx, "AppProxy");
}

// Hands out borrowed pointers into the manager, so a TaskInput must not outlive it. An unknown
// source application throws, which is why both callers build it inside their try block. app_common
// and app_ipc can be null.
TaskInput Manager::getTaskInput(const std::shared_ptr<Context>& ctx) {
  TaskInput input;
  input.app = app_;
  input.secret_store = secret_store_.get();
  input.state = &state_;
  input.shutdown_meetings = &shutdown_meetings_;
  input.service_app = service_app_;
  input.phone_app = phone_app_;
  input.mail_app = mail_app_;
  input.voicemail_app = voicemail_app_;
  input.app_common = AppCommon(ctx);
  input.app_ipc = AppIPC(ctx);
  return input;
}

// --- error reports ------------------------------------------------------------------

void Manager::reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) const {
  // AppCommon sits inside the try because it throws for an unknown source; such a report is
  // dropped. The error goes first, so if that callback throws, the log line is not sent.
  try {
    IAppCommon* common = AppCommon(ctx);
    if (common == nullptr) return;
    common->OnHalcyxError(error);
    common->OnHalcyxLog(error.printf(), LogLevel::kError);
  } catch (...) {
    // A report never fails its caller. It goes to the host directly, not
    // through an error task, so a failing error callback is reported once.
  }
}

// --- pushing --------------------------------------------------------------------------

void Manager::checkShutdownAndStamp(Task* task) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (shutdown_) throw VexoAppManagerShutdownException(task->Printf());
  }
  // The check and the stamp in one look, since a rekey queues a post per
  // participant.
  auto* meeting_task = dynamic_cast<MeetingTask*>(task);
  if (meeting_task != nullptr && meeting_task->HasMeeting() &&
      !shutdown_meetings_.OpenGeneration(meeting_task->GetMeetingDesc(),
                                         &meeting_task->generation_)) {
    throw VexoAppMeetingShutdownException(task->Printf());
  }
}

// For tasks run at once: it stamps without refusing, so a closed meeting or a manager already shut
// down does not stop them here.
void Manager::stampMeeting(Task* task) const {
  auto* meeting_task = dynamic_cast<MeetingTask*>(task);
  if (meeting_task != nullptr && meeting_task->HasMeeting()) {
    meeting_task->generation_ = shutdown_meetings_.Generation(meeting_task->GetMeetingDesc());
  }
}

void Manager::push(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task, bool front) {
  if (!task) return;
  // Stored before the checks, so a refused task carries it too.
  task->SetContext(ctx);
  // A refusal throws before anything is moved, so the caller's pointer still owns the task. The
  // check also ends before queue_mutex_ is taken, so the two mutexes are not held together.
  checkShutdownAndStamp(task.get());
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (front) {
    queue_.push_front(std::move(task));
  } else {
    queue_.push_back(std::move(task));
  }
}

void Manager::PushTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) {
  push(ctx, std::move(task), false);
}

void Manager::PushFrontTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) {
  push(ctx, std::move(task), true);
}

// On the main thread the task runs ahead of whatever is queued and its failure is reported to the
// host; elsewhere it waits its turn and a refusal is thrown to the caller. A null context takes
// the queue.
void Manager::PushOrRunTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) {
  if (ctx && ctx->IsMainThread()) {
    RunTaskOnMainThread(ctx, std::move(task));
  } else {
    PushTask(ctx, std::move(task));
  }
}

void Manager::ShutdownMeeting(const MeetingDesc& desc) { shutdown_meetings_.ShutdownMeeting(desc); }

void Manager::ReopenMeeting(const MeetingDesc& desc) { shutdown_meetings_.ReopenMeeting(desc); }

// --- running --------------------------------------------------------------------------

namespace {

// reportName names a failed task in its report.
std::string reportName(const Task* task) {
  try {
    return task != nullptr ? task->Printf() : std::string("task");
  } catch (...) {
    return "task";
  }
}

}  // namespace

void Manager::RunTaskOnMainThread(const std::shared_ptr<Context>& ctx,
                                  std::unique_ptr<Task>&& task) {
  RequireMainThread(ctx, "RunTaskOnMainThread", __LINE__);
  if (!task) return;
  task->SetContext(ctx);
  stampMeeting(task.get());
  try {
    task->Run(getTaskInput(ctx));
  } catch (...) {
    reportErr(ctx, TaskFailureToErrorDesc(reportName(task.get()), std::current_exception()));
  }
}

bool Manager::ExecuteQueue(const std::shared_ptr<Context>& ctx) {
  return doExecuteQueue(ctx, false);
}

void Manager::runQueued(std::unique_ptr<Task> task) {
  const std::shared_ptr<Context> task_ctx = task->GetContext();
  try {
    // Follow-ups are queued after AfterRun and carry the same context. If Run throws, neither
    // happens. A follow-up that is refused, as during a shutdown, lands in the catch below under
    // this task's name, and those after it are not queued.
    std::vector<std::unique_ptr<Task>> follow_ups = task->Run(getTaskInput(task_ctx));
    task->AfterRun();
    for (auto& follow_up : follow_ups) PushTask(task_ctx, std::move(follow_up));
    if (task->DelayDeallocate()) delayed_tasks_.emplace_back(std::move(task), clock_->UTCnow());
  } catch (...) {
    reportErr(task_ctx, TaskFailureToErrorDesc(reportName(task.get()), std::current_exception()));
  }
}

bool Manager::doExecuteQueue(const std::shared_ptr<Context>& ctx, bool flushing) {
  RequireMainThread(ctx, "doExecuteQueue", __LINE__);
  IAppCommon* log_target = AppCommon(ctx);

  // The run takes only what is queued now. Whatever is pushed meanwhile
  // waits for the next heartbeat, so a task that keeps pushing work cannot
  // hold the main thread.
  std::deque<std::unique_ptr<Task>> batch;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    batch.swap(queue_);
  }
  // Should anything leave the loop, the tasks not yet taken go back in front
  // of those pushed meanwhile, in their order.
  struct Requeue {
    Manager* manager;
    std::deque<std::unique_ptr<Task>>* batch;
    ~Requeue() {
      if (batch->empty()) return;
      std::lock_guard<std::mutex> lock(manager->queue_mutex_);
      // Walks backwards because each push lands in front: with B, C left and X pushed meanwhile, C
      // then B go in and the queue reads B, C, X.
      for (auto it = batch->rbegin(); it != batch->rend(); ++it) {
        manager->queue_.push_front(std::move(*it));
      }
    }
  } requeue{this, &batch};

  bool handled = false;
  while (!batch.empty()) {
    std::unique_ptr<Task> task = std::move(batch.front());
    // Taken out before it runs, so the task in hand is not among those put back and cannot run
    // twice.
    batch.pop_front();
    if (flushing && !task->IsFlushable()) {
      if (log_target != nullptr) {
        try {
          log_target->OnHalcyxLog("flushing queue, skipping non-flushable task: " + task->Printf(),
                                  LogLevel::kInfo);
        } catch (...) {
          // The skip goes on whether or not the host took the line.
        }
      }
      continue;
    }
    runQueued(std::move(task));
    handled = true;
  }
  // Reached with an empty batch too, so a quiet heartbeat still frees parked tasks.
  clearDelayedTasks();
  return handled;
}

// Counts whole milliseconds and wants strictly more: with a delay of 500 ms, 500,999,999 ns gives
// 500 and is kept, while 501,000,000 ns gives 501 and has expired.
bool Manager::DelayedTask::Expired(std::chrono::milliseconds delay, int64_t now_ns) const {
  const int64_t elapsed_ms = SaturatingSub(now_ns, handled_at_ns) / 1000000;
  return elapsed_ms > delay.count();
}

void Manager::clearDelayedTasks() {
  const int64_t now = clock_->UTCnow();
  // Tasks are parked in the order they ran and share one delay, so the front is the oldest and the
  // first unexpired one ends the pass.
  while (!delayed_tasks_.empty() && delayed_tasks_.front().Expired(task_delay_, now)) {
    delayed_tasks_.pop_front();
  }
}

// The flag is set before the flush, so nothing the flushed tasks push is accepted. The lock is
// released in between because a push takes state_mutex_ too and would deadlock. A second call
// throws before it touches the queue.
void Manager::Shutdown(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (shutdown_) {
      throw ClientException(1, "Shutdown: Programming error, manager already shutdown",
                            error_reason::kManagerShutdown);
    }
    shutdown_ = true;
  }
  doExecuteQueue(ctx, true);
}

// --- free functions -------------------------------------------------------------------

void postLogTask(Manager* manager, const std::shared_ptr<Context>& ctx, const std::string& text,
                 const LogLevel& level) {
  manager->PushOrRunTask(ctx, std::make_unique<OnHalcyxLogTask>(text, level));
}

void reportErrorOnMainThread(Manager* manager, const std::shared_ptr<Context>& ctx,
                             const ErrorDesc& error) {
  // `manager` must not be null. On the main thread the task runs at once, ahead of the queue;
  // elsewhere the call throws if the manager is shut down.
  manager->PushOrRunTask(ctx, std::make_unique<OnHalcyxErrorTask>(error));
}

}  // namespace halcyx
