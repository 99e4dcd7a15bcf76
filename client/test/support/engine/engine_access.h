// Test access to the engine's insides, and the engine factory of the test
// host. Until a user's set-up exists, tests give a user a context here, the
// way the set-up's first step does.
#pragma once

#include <functional>
#include <string>

#include "core/engine/halcyx.h"
#include "support/core/test_host.h"

namespace halcyx {

// HalcyxTestAccess reaches the engine's members for tests.
class HalcyxTestAccess {
 public:
  // AddUser makes the user's context (or refreshes it) with what the
  // set-up's main-thread step fills first: the engine's adapter and task
  // manager, its log sink when the context has none, the user and the
  // hardware id, and a started telemetry reporter when it has none. The
  // engine must be running.
  static GlobalContext* AddUser(Halcyx& engine, const UserID& uid, const std::string& hardware_id);
  // MutateUserGCtx is the engine's one writer of its map of contexts.
  static GlobalContext* MutateUserGCtx(Halcyx& engine, const UserID& uid,
                                       const std::function<void(GlobalContext*)>& fn);
  static VexoAppAdapter* Adapter(Halcyx& engine) { return engine.va_.get(); }
  static Manager* TaskManager(Halcyx& engine) { return engine.manager_.get(); }
  static ILogger* LogSink(Halcyx& engine) { return engine.logger_.get(); }
  static WorkerThread* WorkerPool(Halcyx& engine) { return engine.worker_pool_.get(); }
  static IDeviceSecretStorageCache* DeviceSecretCache(Halcyx& engine) {
    return engine.device_secret_cache_.get();
  }
  static const std::string& ConfigStr(Halcyx& engine) { return engine.config_str_; }
  static size_t MeetingCount(Halcyx& engine);
};

namespace test {

// HalcyxEngines makes the test host's engines: a new Halcyx each, ended by
// Uninit and delete, with the test host's time-outs applied to its adapter
// and task manager after every Init.
EngineFactory HalcyxEngines();

// OnHalcyx runs `call` on the participant's running engine on the main
// thread and waits for it; false when no engine runs.
bool OnHalcyx(Participant& participant, const std::function<void(Halcyx&)>& call);

// AddUserOnMain gives the participant's host user (its identity's uid and
// hardware id) a context in its running engine, on the main thread; null
// when no engine runs.
GlobalContext* AddUserOnMain(Participant& participant);

}  // namespace test
}  // namespace halcyx
