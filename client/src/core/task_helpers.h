// What the task families share: the refusal of a task whose input lacks the
// host interface it calls, and the hand-over of a read to the main thread
// that a worker waits for.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "core/manager.h"
#include "core/task.h"
#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/errors.h"

namespace halcyx {

// ThrowMissingInterface throws InternalError code 1, reason 0,
// "<task>: the task input has no <interface>".
[[noreturn]] void ThrowMissingInterface(const std::string& task, const char* interface_name);

// RequireInput returns `*iface`, or throws as ThrowMissingInterface when the
// input does not hold the interface: a task run for an application that
// lacks it then fails like any other task instead of calling through null.
template <typename Interface>
Interface& RequireInput(Interface* iface, const std::string& task, const char* interface_name) {
  if (iface == nullptr) ThrowMissingInterface(task, interface_name);
  return *iface;
}

// RunAndAwait has `task` run on the main thread and returns what `future`
// (the task's promise) then holds: its value, or its exception thrown again.
// On a main-thread context the task runs at once and is destroyed, so
// nothing waits. Otherwise the task is pushed (a refusal passes to the
// caller) and the caller waits on the steady clock for the manager's host
// read time-out; when it passes, InternalError code 1 `timeout_text` with
// `timeout_reason` is thrown and the task stays queued, to run later for
// nobody. A task destroyed unrun (dropped at the shutdown flush) breaks the
// promise, and the waiter gets std::future_error.
template <typename T>
T RunAndAwait(Manager& manager, const std::shared_ptr<Context>& ctx, std::unique_ptr<Task> task,
              std::future<T>& future, const char* timeout_text, int32_t timeout_reason) {
  if (ctx && ctx->IsMainThread()) {
    manager.RunTaskOnMainThread(ctx, std::move(task));
    task.reset();
  } else {
    manager.PushTask(ctx, std::move(task));
    const auto deadline =
        SteadyDeadline(std::chrono::steady_clock::now(), manager.HostReadTimeout().count());
    if (future.wait_until(deadline) != std::future_status::ready) {
      throw InternalError(1, timeout_text, timeout_reason);
    }
  }
  return future.get();
}

}  // namespace halcyx
