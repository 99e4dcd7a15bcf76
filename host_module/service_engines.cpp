/*
 * Routes the making and ending of engines to the module's exported functions, or in builds with
 * tests to an installed factory whenever its `create` is set. That choice is made afresh at each
 * call, so an engine has to be ended under the same factory that made it.
 */
#include "host_module/service_engines.h"

#include <utility>

#include "host_module/exports.h"
#include "host_module/test_hooks.h"

namespace VxObCryptoNS {

#ifdef HALCYX_TEST_HOOKS
namespace {
test_hooks::ServiceEngineFactory& factory() {
  static test_hooks::ServiceEngineFactory installed;
  return installed;
}
}  // namespace

namespace test_hooks {
void SetServiceEngineFactory(ServiceEngineFactory replacement) {
  factory() = std::move(replacement);
}
}  // namespace test_hooks
#endif  // HALCYX_TEST_HOOKS

namespace service_engines {

halcyx::IService* makeService() {
#ifdef HALCYX_TEST_HOOKS
  if (factory().create) return factory().create();
#endif
  return halcyx::CreateHxService();
}

void endService(halcyx::IService* engine) {
  if (engine == nullptr) return;
#ifdef HALCYX_TEST_HOOKS
  if (factory().create) {
    // Without a `destroy` the engine is left alone: DestroyHxService must not receive an engine
    // that CreateHxService did not make.
    if (factory().destroy) factory().destroy(engine);
    return;
  }
#endif
  halcyx::DestroyHxService(engine);
}

void endMail(halcyx::quillo::IQuillo* engine) {
  if (engine == nullptr) return;
#ifdef HALCYX_TEST_HOOKS
  if (factory().create) {
    if (factory().destroy_mail) factory().destroy_mail(engine);
    return;
  }
#endif
  halcyx::DestroyQuillo(engine);
}

}  // namespace service_engines
}  // namespace VxObCryptoNS
