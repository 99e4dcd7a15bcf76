// Test-only seams of the module: where the adapters get their engines. They
// exist only in builds with tests; the loadable module has none.
#pragma once

#ifdef HALCYX_TEST_HOOKS

#include <functional>

#include "host/host_interfaces.h"
#include "host/service_interfaces.h"

namespace VxObCryptoNS {
namespace test_hooks {

// MeetingEngineFactory makes and ends the library's main object in place of
// CreateHalcyx and DestroyHalcyx. An empty `create` restores the real pair.
struct MeetingEngineFactory {
  std::function<halcyx::IHalcyx*()> create;
  std::function<void(halcyx::IHalcyx*)> destroy;
};

// SetMeetingEngineFactory installs `factory` for adapters made from now on;
// not thread-safe: a test sets it before it makes an adapter and restores
// it after.
void SetMeetingEngineFactory(MeetingEngineFactory factory);

// ServiceEngineFactory makes and ends the service engine in place of
// CreateHxService and DestroyHxService, and ends the mail engines that the
// service engine's CreateQuillo made in place of DestroyQuillo. An empty
// `create` restores the real functions, `destroy_mail` included.
struct ServiceEngineFactory {
  std::function<halcyx::IService*()> create;
  std::function<void(halcyx::IService*)> destroy;
  std::function<void(halcyx::quillo::IQuillo*)> destroy_mail;
};

// SetServiceEngineFactory installs `factory` for engines made and ended from
// now on; not thread-safe, like SetMeetingEngineFactory. An engine must be
// ended by the factory that made it: a test restores the factory only after
// its adapters are gone.
void SetServiceEngineFactory(ServiceEngineFactory factory);

}  // namespace test_hooks
}  // namespace VxObCryptoNS

#endif  // HALCYX_TEST_HOOKS
