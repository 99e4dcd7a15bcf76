// The first end-to-end proof: a host inits the library, heartbeats it, sets
// up a user whose device key reaches the key server, restarts and shuts
// down, on the test host's driver thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/halcyx.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "support/core/fake_key_server.h"
#include "support/core/test_host.h"
#include "support/engine/engine_access.h"

namespace halcyx {
namespace {

using test::FakeKeyServer;
using test::Participant;
using test::TestHost;

TestHost::Options drivenHost() {
  TestHost::Options options;
  options.engine = test::HalcyxEngines();
  return options;
}

class EndToEndThreadsTest : public ::testing::Test {
 protected:
  EndToEndThreadsTest() : keys_(g_systemClock), host_(drivenHost()), alice_(host_.Add("alice")) {
    keys_.Install(&host_.Routes());
  }

  // BeginSetUp starts alice's set-up on the main thread and returns at once.
  void BeginSetUp() {
    keys_.AddUser(alice_.Identity().uid, "vak-engine-canary-51d0");
    test::OnHalcyx(alice_, [&](Halcyx& engine) {
      engine.SetKeyServerSettings(alice_.Identity().uid, keys_.TrustingSettings());
      engine.InitUserPersistentAuth(alice_.Identity().uid, alice_.Identity().hardware_id,
                                    "vak-engine-canary-51d0", keys_.Address(), {});
    });
  }
  std::optional<std::string> SetUpAlice() { return test::SetUpUser(host_, alice_, keys_); }
  size_t RequestsTo(const std::string& endpoint) const { return keys_.RequestsTo(endpoint).size(); }
  std::vector<uint8_t> PublicKeyInEngine() {
    std::vector<uint8_t> key;
    test::OnHalcyx(alice_, [&](Halcyx& engine) {
      const auto pub = engine.getUserGCtx(alice_.Identity().uid)->GetDeviceKey().PublicSigningKey();
      key.assign(pub.bytes().begin(), pub.bytes().end());
    });
    return key;
  }
  // RegisterPostedSecrets hands the canary what the device posted: the
  // key-wrapping key, and the device key itself from the engine.
  void RegisterPostedSecrets() {
    for (const auto& received : keys_.RequestsTo("deviceKey")) {
      halcyxd::v1::PostDeviceKeyRequest post;
      ASSERT_TRUE(post.ParseFromString(received.arg));
      if (post.kwk().value().size() >= test::SecretCanary::kMinSecretSize) {
        host_.Canary().Register("key-wrapping key", post.kwk().value());
      }
    }
    test::OnHalcyx(alice_, [&](Halcyx& engine) {
      const std::vector<uint8_t> stored =
          engine.getUserGCtx(alice_.Identity().uid)->GetDeviceKey().Serialize();
      host_.Canary().Register("device key", stored);
    });
  }

  // The fake outlives the engines, whose telemetry may still post to it.
  FakeKeyServer keys_;
  TestHost host_;
  Participant& alice_;
};

TEST_F(EndToEndThreadsTest, AUserIsSetUpAndKeepsItsDeviceKeyAcrossRestarts) {
  ASSERT_TRUE(alice_.Start());
  // The outcome is not told inside the call: it waits for a heartbeat.
  size_t told_at_once = 1;
  keys_.AddUser(alice_.Identity().uid, "vak-engine-canary-51d0");
  test::OnHalcyx(alice_, [&](Halcyx& engine) {
    engine.SetKeyServerSettings(alice_.Identity().uid, keys_.TrustingSettings());
    engine.InitUserPersistentAuth(alice_.Identity().uid, alice_.Identity().hardware_id,
                                  "vak-engine-canary-51d0", keys_.Address(), {});
    told_at_once = host_.Journal().Count("alice", "OnInitUserPersistentAuthEx");
  });
  EXPECT_EQ(told_at_once, 0u);
  ASSERT_TRUE(host_.PumpUntil(
      [&] { return host_.Journal().Count("alice", "OnInitUserPersistentAuthEx") == 1; }));
  ASSERT_EQ(RequestsTo("deviceKey"), 1u);
  EXPECT_TRUE(keys_.Violations().empty());
  const std::vector<uint8_t> key = PublicKeyInEngine();
  RegisterPostedSecrets();

  // A new process with the same device: the key-wrapping key is fetched,
  // the stored key reused, nothing posted.
  ASSERT_TRUE(alice_.Restart(/*new_process=*/true));
  ASSERT_EQ(SetUpAlice(), std::optional<std::string>(""));
  EXPECT_EQ(RequestsTo("kwk"), 1u);
  EXPECT_EQ(RequestsTo("deviceKey"), 1u);
  EXPECT_EQ(PublicKeyInEngine(), key);

  // The same process: the cache answers, the key server is not asked.
  ASSERT_TRUE(alice_.Restart());
  ASSERT_EQ(SetUpAlice(), std::optional<std::string>(""));
  EXPECT_EQ(RequestsTo("kwk"), 1u);
  EXPECT_EQ(RequestsTo("deviceKey"), 1u);
  EXPECT_EQ(PublicKeyInEngine(), key);

  // Logout forgets the cached records of the user.
  alice_.Post("Logout", [&](IHalcyx& engine) {
    engine.Logout(alice_.Identity().uid, alice_.Identity().hardware_id);
  });
  ASSERT_TRUE(host_.PumpUntil([&] {
    for (const std::string& name : alice_.MemoryStore().Keys()) {
      if (name.rfind("dkc_", 0) == 0) return false;
    }
    return true;
  }));
  alice_.Stop();
}

// A shutdown while the key server is slow to answer ends the set-up's wait:
// no crash, no outcome, and the next engine sets the user up.
TEST_F(EndToEndThreadsTest, AShutdownDuringASlowAnswerIsClean) {
  ASSERT_TRUE(alice_.Start());
  keys_.Script("deviceKey", {FakeKeyServer::Step::Slow(std::chrono::milliseconds(300))});
  BeginSetUp();
  ASSERT_TRUE(keys_.WaitForRequests(1));
  alice_.Stop();
  EXPECT_EQ(host_.Journal().Count("alice", "OnInitUserPersistentAuthEx"), 0u);
  ASSERT_TRUE(alice_.Start());
  EXPECT_EQ(SetUpAlice(), std::optional<std::string>(""));
}

// The engine shuts down after the key server took the post but before a
// heartbeat ran what the set-up queued: the task manager's last flush still
// stores the device's record, so the next start finds the posted key.
TEST_F(EndToEndThreadsTest, AShutdownRightAfterThePostStillStoresTheRecord) {
  ASSERT_TRUE(alice_.Start());
  VexoAppAdapter* adapter = nullptr;
  test::OnHalcyx(alice_, [&](Halcyx& engine) { adapter = HalcyxTestAccess::Adapter(engine); });
  keys_.Script("deviceKey", {FakeKeyServer::Step::Slow(std::chrono::milliseconds(50))});
  BeginSetUp();
  ASSERT_TRUE(keys_.WaitForRequests(1));
  alice_.Stall();
  // The answer arrives; the set-up's cache write and outcome wait for a
  // heartbeat that does not come.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (adapter->NumQueued() < 2 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  ASSERT_GE(adapter->NumQueued(), 2u);
  alice_.Stop();
  alice_.Resume();
  bool stored = false;
  for (const std::string& name : alice_.SecretStore().Keys()) {
    if (name.find("UDK1:") != std::string::npos) stored = true;
  }
  EXPECT_TRUE(stored);
  ASSERT_TRUE(alice_.Start());
  ASSERT_EQ(SetUpAlice(), std::optional<std::string>(""));
  EXPECT_EQ(RequestsTo("deviceKey"), 1u);
}

}  // namespace
}  // namespace halcyx
