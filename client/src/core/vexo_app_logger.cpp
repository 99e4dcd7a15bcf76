#include "core/vexo_app_logger.h"

#include "core/manager.h"
#include "core/task.h"

namespace halcyx {

void VexoAppLogger::Log(const std::shared_ptr<Context>& context, const std::string& text,
                        const LogLevel& level) {
  if (level != LogLevel::kNormal) return;
  try {
    if (manager_ == nullptr) return;
    manager_->PushOrRunTask(context, std::make_unique<OnHalcyxLogTask>(text, level));
  } catch (...) {
    // Logging never fails its caller; a refused line is lost.
  }
}

}  // namespace halcyx
