#include <dlfcn.h>
#include <gtest/gtest.h>

#include "host/host_interfaces.h"

namespace halcyx {
namespace {

// The loadable module, opened as the host opens it: the engine factories
// are there by their C++ names, the library's insides are not.
TEST(ModuleLibraryTest, ExportsTheEngineFactoriesAndHidesTheRest) {
  void* module = dlopen(HALCYX_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Create = IHalcyx* (*)();
  using Destroy = void (*)(IHalcyx*);
  const auto create = reinterpret_cast<Create>(dlsym(module, "_ZN6halcyx12CreateHalcyxEv"));
  const auto destroy =
      reinterpret_cast<Destroy>(dlsym(module, "_ZN6halcyx13DestroyHalcyxEPNS_7IHalcyxE"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(destroy, nullptr);
  EXPECT_NE(dlsym(module, "_ZN6halcyx6aesgcm23CreateE2EEMeetingCryptoEv"), nullptr);
  EXPECT_EQ(dlsym(module, "_ZN6halcyx7Manager12ExecuteQueueERKSt10shared_ptrINS_7ContextEE"),
            nullptr);

  IHalcyx* engine = create();
  ASSERT_NE(engine, nullptr);
  EXPECT_FALSE(engine->IsInited());
  EXPECT_FALSE(engine->Init(nullptr, nullptr, nullptr));
  destroy(engine);
  destroy(nullptr);
  dlclose(module);
}

}  // namespace
}  // namespace halcyx
