// The host's heartbeat for one library instance in tests that drive a task
// manager without a whole participant: each round runs the adapter's queued
// host calls, then the manager's queue.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/context.h"
#include "support/core/heartbeat_driver.h"

namespace halcyx {
namespace test {

class TaskPump : public HeartbeatDriver::Client {
 public:
  TaskPump(VexoAppAdapter* adapter, Manager* manager, std::shared_ptr<Context> ctx)
      : adapter_(adapter), manager_(manager), ctx_(std::move(ctx)) {}

  void RunRound() override {
    adapter_->Pump(ctx_);
    if (run_tasks.load()) manager_->ExecuteQueue(ctx_);
  }
  // Drain runs everything queued, follow-ups included.
  void Drain() {
    adapter_->Pump(ctx_);
    while (manager_->ExecuteQueue(ctx_)) {
    }
    adapter_->Pump(ctx_);
  }

  // run_tasks false holds the task manager's queue, as a host busy
  // elsewhere would.
  std::atomic<bool> run_tasks{true};

 private:
  VexoAppAdapter* adapter_;
  Manager* manager_;
  std::shared_ptr<Context> ctx_;
};

}  // namespace test
}  // namespace halcyx
