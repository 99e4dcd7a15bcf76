/*
 * Bridges worker threads to the host: the returned lambda keeps the bare manager pointer and
 * queues each error without running it.
 */
#include "core/host_error_reporter.h"

#include <memory>

#include "core/manager.h"
#include "core/task.h"

namespace halcyx {

ReportErrorCallback hostErrorReporter(Manager* manager) {
  if (manager == nullptr) return ReportErrorCallback();
  return [manager](const std::shared_ptr<Context>& ctx, const ErrorDesc& error) {
    manager->PushTask(ctx, std::make_unique<OnHalcyxErrorTask>(error));
  };
}

}  // namespace halcyx
