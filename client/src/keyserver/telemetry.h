// The user's reporter of notable meeting events to the key server.
#pragma once

#include <memory>
#include <mutex>

#include "core/global_context.h"
#include "foundation/logging.h"
#include "foundation/worker_pool.h"

namespace halcyx {

// Telemetry posts each event from its own one-thread pool, so a caller never
// waits for the network. Made idle; GlobalContext::setTelemetry starts it
// and GlobalContext::Shutdown stops it.
class Telemetry : public Contextified, public LabelingLogger, public ITelemetry {
 public:
  // The pool logs through the user's log sink (none: lines are dropped) and
  // reports failed tasks to the host through the user's Manager.
  explicit Telemetry(GlobalContext* gctx);
  ~Telemetry() override;

  // Start starts the pool's thread, named "Telemetry"; queued events then
  // go out in order. Throws what the pool's start throws.
  void Start(const std::shared_ptr<Context>& ctx) override;
  // Stop, when started, stops the pool and returns once its thread has
  // posted what was queued and ended; otherwise it does nothing. The pool
  // is never started again.
  void Stop(const std::shared_ptr<Context>& ctx) override;

 private:
  std::mutex mutex_;
  WorkerThreadPool pool_;
  bool started_ = false;  // guarded by mutex_
};

}  // namespace halcyx
