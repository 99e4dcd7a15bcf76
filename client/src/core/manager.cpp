#include "core/manager.h"

#include <exception>
#include <utility>

namespace halcyx {

Manager::Manager(IVexoApp* app) : app_(app) {}
Manager::Manager(IVexoAppService* app) : service_app_(app) {}
Manager::Manager(IVexoPhoneApp* app) : phone_app_(app) {}
Manager::Manager(quillo::IQuilloApp* app) : mail_app_(app) {}

Manager::~Manager() = default;

// --- host interfaces by source application ----------------------------------

namespace {

[[noreturn]] void throwUnhandledSrcApp(const char* operation) {
  throw ClientException(1, std::string(operation) + ": unhandled src app case", 0);
}

// srcAppOf reads the context's source application; a missing context names
// no application and is refused like an unknown one.
int32_t srcAppOf(const std::shared_ptr<Context>& ctx, const char* operation) {
  if (!ctx) throwUnhandledSrcApp(operation);
  return static_cast<int32_t>(ctx->GetSrcApp());
}

}  // namespace

IAppCommon* Manager::AppCommon(const std::shared_ptr<Context>& ctx) const {
  switch (srcAppOf(ctx, "AppCommon")) {
    case 0:
      if (app_ != nullptr) return app_;
      if (service_app_ != nullptr) return service_app_;
      if (phone_app_ != nullptr) return phone_app_;
      return mail_app_;
    case 1:
      return service_app_;
    case 2:
      return mail_app_;
    case 3:
    case 4:
      return app_;
    case 5:
      return phone_app_;
    case 6:
      return voicemail_app_;
    default:
      throwUnhandledSrcApp("AppCommon");
  }
}

IAppIPC* Manager::AppIPC(const std::shared_ptr<Context>& ctx) const {
  switch (srcAppOf(ctx, "AppIPC")) {
    case 0:
      if (app_ != nullptr) return app_;
      return mail_app_;
    case 2:
      return mail_app_;
    case 3:
    case 4:
      return app_;
    case 1:
    case 5:
    case 6:
      return nullptr;
    default:
      throwUnhandledSrcApp("AppIPC");
  }
}

IVxObCryptoProxy* Manager::AppProxy(const std::shared_ptr<Context>& ctx) const {
  switch (srcAppOf(ctx, "AppProxy")) {
    case 0:
      if (app_ != nullptr) return app_;
      if (phone_app_ != nullptr) return phone_app_;
      return mail_app_;
    case 2:
      return mail_app_;
    case 3:
    case 4:
      return app_;
    case 5:
      return phone_app_;
    case 1:
    case 6:
      return nullptr;
    default:
      throwUnhandledSrcApp("AppProxy");
  }
}

TaskInput Manager::getTaskInput(const std::shared_ptr<Context>& ctx) {
  TaskInput input;
  input.app = app_;
  input.shutdown_meetings = &shutdown_meetings_;
  input.service_app = service_app_;
  input.phone_app = phone_app_;
  input.mail_app = mail_app_;
  input.voicemail_app = voicemail_app_;
  input.app_common = AppCommon(ctx);
  input.app_ipc = AppIPC(ctx);
  return input;
}

// --- error reports ----------------------------------------------------------

void Manager::reportErr(const std::shared_ptr<Context>& ctx, const ErrorDesc& error) const {
  try {
    IAppCommon* common = AppCommon(ctx);
    if (common == nullptr) return;
    common->OnHalcyxError(error);
    common->OnHalcyxLog(error.printf(), LogLevel::kError);
  } catch (...) {
    // A report never fails its caller.
  }
}

namespace {

// errorOf turns what a task threw into the record handed to the host. Only
// called from inside a catch block; rethrows what is neither an
// InternalError nor a std::exception.
ErrorDesc errorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const InternalError& e) {
    return ErrorDesc{e.code(), e.message(), e.info()};
  } catch (const std::exception& e) {
    return ErrorDesc{1, e.what(), nullptr};
  }
}

}  // namespace

// --- pushing ------------------------------------------------------------------

void Manager::checkShutdown(Task* task) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (shutdown_) throw VexoAppManagerShutdownException(task->Printf());
  }
  auto* meeting_task = dynamic_cast<MeetingTask*>(task);
  if (meeting_task != nullptr &&
      shutdown_meetings_.IsMeetingShutdown(meeting_task->GetMeetingDesc())) {
    throw VexoAppMeetingShutdownException(task->Printf());
  }
}

void Manager::push(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task, bool front) {
  if (!task) return;
  // Stored before the checks, so a refused task carries it too.
  task->SetContext(ctx);
  checkShutdown(task.get());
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

void Manager::PushOrRunTask(const std::shared_ptr<Context>& ctx, std::unique_ptr<Task>&& task) {
  if (ctx && ctx->IsMainThread()) {
    RunTaskOnMainThread(ctx, std::move(task));
  } else {
    PushTask(ctx, std::move(task));
  }
}

void Manager::ShutdownMeeting(const MeetingDesc& desc) { shutdown_meetings_.ShutdownMeeting(desc); }

// --- running ------------------------------------------------------------------

void Manager::RunTaskOnMainThread(const std::shared_ptr<Context>& ctx,
                                  std::unique_ptr<Task>&& task) {
  RequireMainThread(ctx, "RunTaskOnMainThread", __LINE__);
  if (!task) return;
  task->SetContext(ctx);
  try {
    task->Run(getTaskInput(ctx));
  } catch (const std::exception&) {
    reportErr(ctx, errorOf(std::current_exception()));
  }
}

bool Manager::ExecuteQueue(const std::shared_ptr<Context>& ctx) {
  return doExecuteQueue(ctx, false);
}

bool Manager::doExecuteQueue(const std::shared_ptr<Context>& ctx, bool flushing) {
  RequireMainThread(ctx, "doExecuteQueue", __LINE__);
  IAppCommon* log_target = AppCommon(ctx);
  bool handled = false;
  for (;;) {
    std::unique_ptr<Task> task;
    {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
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
    const std::shared_ptr<Context> task_ctx = task->GetContext();
    try {
      std::vector<std::unique_ptr<Task>> follow_ups = task->Run(getTaskInput(task_ctx));
      task->AfterRun();
      for (auto& follow_up : follow_ups) PushTask(task_ctx, std::move(follow_up));
    } catch (const std::exception&) {
      reportErr(task_ctx, errorOf(std::current_exception()));
    }
    handled = true;
  }
  return handled;
}

void Manager::Shutdown(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (shutdown_) {
      throw ClientException(1, "Shutdown: Programming error, manager already shutdown", 145);
    }
    shutdown_ = true;
  }
  doExecuteQueue(ctx, true);
}

// --- free functions -----------------------------------------------------------

void postLogTask(Manager* manager, const std::shared_ptr<Context>& ctx, const std::string& text,
                 const LogLevel& level) {
  std::unique_ptr<Task> task = std::make_unique<OnHalcyxLogTask>(text, level);
  if (ctx && ctx->IsMainThread()) {
    manager->RunTaskOnMainThread(ctx, std::move(task));
  } else {
    manager->PushTask(ctx, std::move(task));
  }
}

void reportErrorOnMainThread(Manager* manager, const std::shared_ptr<Context>& ctx,
                             const ErrorDesc& error) {
  std::unique_ptr<Task> task = std::make_unique<OnHalcyxErrorTask>(error);
  if (ctx && ctx->IsMainThread()) {
    manager->RunTaskOnMainThread(ctx, std::move(task));
  } else {
    manager->PushTask(ctx, std::move(task));
  }
}

}  // namespace halcyx
