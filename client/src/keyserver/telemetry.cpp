#include "keyserver/telemetry.h"

#include "core/host_error_reporter.h"

namespace halcyx {

Telemetry::Telemetry(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "Telemetry"),
      pool_(gctx->GetLogOrNull(), hostErrorReporter(gctx->GetManager()),
            Context::SourceApplication::kDefault, 1) {}

Telemetry::~Telemetry() = default;

void Telemetry::Start(const std::shared_ptr<Context>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  pool_.Start("Telemetry");
  started_ = true;
}

void Telemetry::Stop(const std::shared_ptr<Context>&) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    started_ = false;
  }
  // Without the lock: the thread's last tasks may still read the context.
  pool_.Stop();
}

}  // namespace halcyx
