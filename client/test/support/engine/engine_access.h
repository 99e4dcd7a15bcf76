// Test access to the engine's insides (read only), the engine factory of the
// test host, and a user's set-up against the fake key server.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "engine/halcyx.h"
#include "support/core/fake_key_server.h"
#include "support/core/test_host.h"

namespace halcyx {

// HalcyxTestAccess reaches the engine's members for tests.
class HalcyxTestAccess {
 public:
  static VexoAppAdapter* Adapter(Halcyx& engine) { return engine.va_.get(); }
  static Manager* TaskManager(Halcyx& engine) { return engine.manager_.get(); }
  static ILogger* LogSink(Halcyx& engine) { return engine.logger_.get(); }
  static WorkerThread* WorkerPool(Halcyx& engine) { return engine.worker_pool_.get(); }
  static IDeviceSecretStorageCache* DeviceSecretCache(Halcyx& engine) {
    return engine.device_secret_cache_.get();
  }
  static const std::string& ConfigStr(Halcyx& engine) { return engine.config_str_; }
  static size_t MeetingCount(Halcyx& engine);
  static std::string ProxyAddress(const std::string& address) {
    return Halcyx::getProxyAddress(nullptr, address);
  }
};

namespace test {

// HalcyxEngines makes the test host's engines: a new Halcyx each, ended by
// Uninit and delete, with the test host's time-outs applied to its adapter
// and task manager after every Init.
EngineFactory HalcyxEngines();

// OnHalcyx runs `call` on the library engine of the participant's running
// engine (Participant::Library) on the main thread and waits for it; false
// when no engine runs.
bool OnHalcyx(Participant& participant, const std::function<void(Halcyx&)>& call);

// EngineOf is the library engine of the participant's running engine. Only for a test whose
// thread is the main thread (no driver thread runs); fails the test and
// throws when no engine runs.
Halcyx& EngineOf(Participant& participant);

// SetUpOutcome is the outcome of a user's set-up as the participant's host
// heard it: whether it succeeded and its error text.
struct SetUpOutcome {
  bool ok = false;
  std::string error;
};

// SetUpReports counts the set-up outcomes the participant's host has heard.
size_t SetUpReports(TestHost& host, Participant& participant);

// AwaitSetUp runs rounds until the participant's host has heard more than
// `before` set-up outcomes (SetUpReports before the set-up began); the last
// one heard, or nullopt when none came in time.
std::optional<SetUpOutcome> AwaitSetUp(TestHost& host, Participant& participant, size_t before);

// SetUpUser runs a user's set-up in the participant's running engine
// against `server`, which learns the user and `access_token` first (and
// whose trusting settings the user gets): InitUserPersistentAuth on the
// participant's engine on the main thread (the test-only settings on its
// library engine), then rounds until the host hears the outcome. Returns the
// outcome's error text ("" for success), or nullopt when none came in time.
// `uid` and `hardware_id` default to the participant's identity; an empty
// `uid` is passed on empty (an anonymous set-up makes one up). The user's
// key-server back-off is shortened to a millisecond.
std::optional<std::string> SetUpUser(TestHost& host, Participant& participant,
                                     FakeKeyServer& server,
                                     const InitUserPersistentAuthOptions& options = {},
                                     const std::optional<std::string>& uid = std::nullopt,
                                     const std::string& hardware_id = "",
                                     const std::string& access_token = "vak-engine-canary-51d0");

}  // namespace test
}  // namespace halcyx
