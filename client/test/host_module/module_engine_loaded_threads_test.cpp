// A module engine over the meeting part of a module object its host made
// (as the demo makes them from the loaded module file): it asks that part
// for the adapter, releases the adapter at its end and leaves the part to
// its host, and reaches nothing behind it.
#include <gtest/gtest.h>

#include <memory>

#include "host_module/conf_crypto.h"
#include "support/core/test_host.h"
#include "support/host_module/module_engine.h"

namespace halcyx {
namespace test {
namespace {

namespace VX = VxObCryptoNS;

// CountingPart is a module object's meeting part that counts what its
// engine asks of it and hands it on to a real one.
class CountingPart : public VX::IVxObCrypto {
 public:
  VX::IVxObConfCrypto* GetConfCrypto() override {
    ++gets;
    return part_.GetConfCrypto();
  }
  void ReleaseConfCrypto() override {
    ++releases;
    part_.ReleaseConfCrypto();
  }

  int gets = 0;
  int releases = 0;

 private:
  VX::VxObCrypto part_;
};

TestHost::Options Over(VX::IVxObCrypto* part) {
  TestHost::Options options;
  options.engine.create = [part] { return static_cast<IHalcyx*>(new ModuleEngine(part)); };
  return options;
}

TEST(ModuleEngineLoadedThreadsTest, AsksThePartForTheAdapterAndReleasesItAtTheEnd) {
  CountingPart part;
  {
    TestHost host(Over(&part));
    Participant& alice = host.Add("alice");
    ASSERT_TRUE(alice.Start());
    bool reached = true;
    bool adapter = false;
    alice.OnMain([&](IHalcyx& engine) {
      ModuleEngine* const module = ModuleEngineOf(engine);
      ASSERT_NE(module, nullptr);
      reached = module->Library() != nullptr;
      adapter = module->Adapter() != nullptr && module->IsInited();
    });
    EXPECT_TRUE(adapter);
    EXPECT_FALSE(reached) << "nothing behind a host's module object is the engine's to reach";
    EXPECT_EQ(part.gets, 1);
    EXPECT_EQ(part.releases, 0);
    alice.Stop();
    EXPECT_EQ(part.releases, 1);
  }
  // The part is still its host's, and makes a new adapter when asked.
  EXPECT_NE(part.GetConfCrypto(), nullptr);
  part.ReleaseConfCrypto();
}

TEST(ModuleEngineLoadedThreadsTest, NoPartNoStart) {
  TestHost host(Over(nullptr));
  Participant& alice = host.Add("alice");
  EXPECT_FALSE(alice.Start());
  alice.OnMain([&](IHalcyx& engine) {
    EXPECT_FALSE(engine.IsInited());
    EXPECT_EQ(ModuleEngineOf(engine)->Adapter(), nullptr);
  });
}

}  // namespace
}  // namespace test
}  // namespace halcyx
