// Test-only seams of the module: where the adapters get their engines. They
// exist only in builds with tests; the loadable module has none.
#pragma once

#ifdef HALCYX_TEST_HOOKS

#include <functional>

#include "host/host_interfaces.h"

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

}  // namespace test_hooks
}  // namespace VxObCryptoNS

#endif  // HALCYX_TEST_HOOKS
