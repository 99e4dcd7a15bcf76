#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "identity/device_key_poster.h"
#include "identity/device_secret_storage_cache.h"
#include "keys/device_key.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/init_options.h"

namespace halcyx {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto flags = test::FlagOptions;

std::shared_ptr<Context> workerCtx() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
}

// The cache over the test host's own memory store, reached through a real
// adapter on the test's main thread.
class DeviceSecretCacheTest : public ::testing::Test {
 protected:
  test::FakeMemoryStore& store() { return app_.MemoryStore(); }
  std::vector<std::string> keys() { return store().Keys(); }

  test::TestMainThread main_;
  test::RecordingApp& app_ = main_.app();
  VexoAppAdapter adapter_{&app_, &app_, main_.manager()};
  MemoryStoreDeviceSecretStorageCache cache_{&adapter_};
};

struct NameCase {
  const char* uid;
  const char* hardware_id;
  InitUserPersistentAuthOptions options;
  const char* name;
};

// Plain identifiers keep their plain name; "_" and "%" inside an
// identifier are escaped so that no two users or devices share a record.
TEST_F(DeviceSecretCacheTest, RemoveDeletesExactlyTheRecordOfItsName) {
  InitUserPersistentAuthOptions other_fields;
  other_fields.is_guest_retry = true;
  other_fields.hide_email = true;
  other_fields.login_email = "x@example.com";
  other_fields.device_name = "laptop";
  const std::vector<NameCase> cases = {
      {"u1", "hw1", flags(false, false), "dkc_u1_hw1_false_false"},
      {"u1", "hw1", flags(true, false), "dkc_u1_hw1_true_false"},
      {"u1", "hw1", flags(false, true), "dkc_u1_hw1_false_true"},
      {"u1", "hw1", flags(true, true), "dkc_u1_hw1_true_true"},
      {"u1", "hw1", other_fields, "dkc_u1_hw1_false_false"},
      {"a_b", "c", flags(false, false), "dkc_a%5Fb_c_false_false"},
      {"a", "b_c", flags(false, false), "dkc_a_b%5Fc_false_false"},
      {"a%5Fb", "c", flags(false, false), "dkc_a%255Fb_c_false_false"},
      {"", "", flags(false, false), "dkc___false_false"},
  };
  std::vector<std::string> all;
  for (const NameCase& c : cases) all.push_back(c.name);
  for (const NameCase& c : cases) {
    SCOPED_TRACE(std::string(c.uid) + " / " + c.hardware_id + " -> " + c.name);
    EXPECT_EQ(deviceSecretCacheName(UserID(c.uid), c.hardware_id, c.options), c.name);
    for (const std::string& name : all) store().Put(name, Bytes{0x01});
    cache_.Remove(main_.ctx(), UserID(c.uid), c.hardware_id, c.options);
    std::vector<std::string> expected;
    for (const std::string& name : all) {
      if (name != c.name) expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(keys(), expected);
  }
}

TEST_F(DeviceSecretCacheTest, RemoveOfAnAbsentRecordChangesNothing) {
  store().Put("dkc_u2_hw1_false_false", Bytes{0x02});
  EXPECT_NO_THROW(cache_.Remove(main_.ctx(), UserID("u1"), "hw1", flags(false, false)));
  EXPECT_EQ(keys(), std::vector<std::string>{"dkc_u2_hw1_false_false"});
}

// Off the main thread the delete waits in the adapter's queue until the
// host's main thread runs it.
TEST_F(DeviceSecretCacheTest, RemoveFromAWorkerThreadRunsOnTheMainThread) {
  store().Put("dkc_u1_hw1_false_false", Bytes{0x01});
  cache_.Remove(workerCtx(), UserID("u1"), "hw1", flags(false, false));
  EXPECT_EQ(keys(), std::vector<std::string>{"dkc_u1_hw1_false_false"});
  adapter_.Pump(main_.ctx());
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(app_.Calls(), std::vector<std::string>{"DeleteMemoryKV(dkc_u1_hw1_false_false)"});
}

bool sameKey(const DeviceKey& a, const DeviceKey& b) { return a.Serialize() == b.Serialize(); }

// Both caches keep one record per name: a table run over each.
TEST_F(DeviceSecretCacheTest, BothCachesKeepOneRecordPerName) {
  LocalDeviceSecretStorageCache local;
  struct Cache {
    const char* name;
    IDeviceSecretStorageCache* cache;
  };
  for (const Cache& c : {Cache{"memory store", &cache_}, Cache{"local", &local}}) {
    SCOPED_TRACE(c.name);
    IDeviceSecretStorageCache& cache = *c.cache;
    const auto ctx = main_.ctx();
    const DeviceKey first = DeviceKey::KeyGen();
    const DeviceKey second = DeviceKey::KeyGen();
    const UserID u1("u1");

    EXPECT_FALSE(cache.Get(ctx, u1, "hw1", flags(false, false)).has_value());
    cache.Add(ctx, u1, "hw1", flags(false, false), first, HXDeviceID("d1"));
    cache.Add(ctx, u1, "hw1", flags(false, false), second, HXDeviceID("d2"));
    cache.Add(ctx, u1, "hw1", flags(true, false), first, HXDeviceID(""));
    auto got = cache.Get(ctx, u1, "hw1", flags(false, false));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(sameKey(got->device_key(), second));
    EXPECT_EQ(got->device_id(), "d2");
    // The flag variants are records of their own; an empty device id
    // comes back empty.
    auto anonymous = cache.Get(ctx, u1, "hw1", flags(true, false));
    ASSERT_TRUE(anonymous.has_value());
    EXPECT_TRUE(sameKey(anonymous->device_key(), first));
    EXPECT_EQ(anonymous->device_id(), "");
    EXPECT_FALSE(cache.Get(ctx, u1, "hw1", flags(false, true)).has_value());
    // Identifiers with "_" do not meet.
    cache.Add(ctx, UserID("a_b"), "c", flags(false, false), first, HXDeviceID("ab"));
    EXPECT_FALSE(cache.Get(ctx, UserID("a"), "b_c", flags(false, false)).has_value());

    cache.Remove(ctx, u1, "hw1", flags(false, false));
    EXPECT_FALSE(cache.Get(ctx, u1, "hw1", flags(false, false)).has_value());
    EXPECT_TRUE(cache.Get(ctx, u1, "hw1", flags(true, false)).has_value());
  }
}

// The host's store sees sealed bytes only, bound to the record's name.
TEST_F(DeviceSecretCacheTest, TheHostStoreHoldsSealedRecordsOnly) {
  const DeviceKey key = DeviceKey::KeyGen();
  cache_.Add(main_.ctx(), UserID("u1"), "hw1", flags(false, false), key, HXDeviceID("dev"));
  const auto stored = store().Peek("dkc_u1_hw1_false_false");
  ASSERT_TRUE(stored.has_value());
  const tarnik::SecretBuffer plain = DeviceSecrets(key, "dev").Serialize();
  const Bytes serialized_key = key.Serialize();
  EXPECT_EQ(std::search(stored->begin(), stored->end(), serialized_key.begin(),
                        serialized_key.end()),
            stored->end());
  EXPECT_GT(stored->size(), plain.size());
  // The same bytes under another name do not open.
  store().Put("dkc_u2_hw1_false_false", *stored);
  EXPECT_FALSE(cache_.Get(main_.ctx(), UserID("u2"), "hw1", flags(false, false)).has_value());
}

// Records that do not open read as absent and stay; one that opens but
// does not parse names its type.
TEST_F(DeviceSecretCacheTest, UnreadableRecordsAreAbsentOrAParseError) {
  const std::string name = "dkc_u1_hw1_false_false";
  const auto get = [&] { return cache_.Get(main_.ctx(), UserID("u1"), "hw1", flags(false, false)); };

  // Another load's record: sealed under a key this load never had.
  Bytes foreign(200, 0x5a);
  store().Put(name, foreign);
  EXPECT_FALSE(get().has_value());
  // An altered one.
  const DeviceKey key = DeviceKey::KeyGen();
  cache_.Add(main_.ctx(), UserID("u1"), "hw1", flags(false, false), key, HXDeviceID("d"));
  Bytes altered = *store().Peek(name);
  altered[3] ^= 0x01;
  store().Put(name, altered);
  EXPECT_FALSE(get().has_value());
  EXPECT_EQ(store().Peek(name), altered);

  const Bytes garbage = {0xff, 0xff, 0xff};
  store().Put(name, sealDeviceSecretRecord(name, garbage));
  try {
    get();
    ADD_FAILURE() << "a record that does not parse was read";
  } catch (const ProtobufParseException& e) {
    EXPECT_EQ(e.code(), 6001);
    EXPECT_EQ(e.message(), "parsing message error: client.DeviceSecretStorage");
  }
}

class DeviceKeyPosterTest : public DeviceSecretCacheTest {
 protected:
  DeviceKeyPosterTest() {
    gctx_.setUID(UserID("u1"));
    gctx_.setHardwareID("hw1");
    gctx_.setVa(&adapter_);
  }

  GlobalContext gctx_;
  LegacyDeviceKeyPoster poster_{&gctx_, cache_};
};

// ClearCache forgets the user on this hardware under every flag
// combination, leaves other users and devices alone, and clears the key
// only after the records are gone: a key-change handler already sees them
// removed.
TEST_F(DeviceKeyPosterTest, ClearCacheRemovesEveryFlagVariantThenTheKey) {
  const std::vector<std::string> mine = {"dkc_u1_hw1_false_false", "dkc_u1_hw1_false_true",
                                         "dkc_u1_hw1_true_false", "dkc_u1_hw1_true_true"};
  const std::vector<std::string> others = {"dkc_u1_hw2_false_false", "dkc_u2_hw1_false_false",
                                           "dkc_u1%5Fhw1_x_false_false"};
  for (const std::string& name : mine) store().Put(name, Bytes{0x01});
  for (const std::string& name : others) store().Put(name, Bytes{0x02});
  gctx_.setDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
  int handler_calls = 0;
  std::vector<std::string> keys_seen;
  gctx_.RegisterDeviceKeyChangeHandler([&] {
    ++handler_calls;
    keys_seen = keys();
    EXPECT_FALSE(gctx_.HasDeviceKey());
  });

  poster_.ClearCache(main_.ctx());

  EXPECT_FALSE(gctx_.HasDeviceKey());
  EXPECT_EQ(handler_calls, 1);
  std::vector<std::string> expected = others;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys_seen, expected);
  EXPECT_EQ(keys(), expected);
  EXPECT_TRUE(app_.Secrets().empty()) << "the secret store is not touched";
}

// From a worker thread nothing waits: the deletes are queued for the main
// thread, the key is gone at once.
TEST_F(DeviceKeyPosterTest, ClearCacheOffTheMainThreadQueuesTheDeletes) {
  store().Put("dkc_u1_hw1_false_false", Bytes{0x01});
  gctx_.setDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
  poster_.ClearCache(workerCtx());
  EXPECT_FALSE(gctx_.HasDeviceKey());
  EXPECT_EQ(keys(), std::vector<std::string>{"dkc_u1_hw1_false_false"});
  adapter_.Pump(main_.ctx());
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(app_.Calls().size(), 4u);
}

// A store that refuses the delete keeps the key, so nothing claims the user
// is forgotten while a record remains.
TEST_F(DeviceKeyPosterTest, AFailedRemoveKeepsTheKey) {
  store().Put("dkc_u1_hw1_false_false", Bytes{0x01});
  gctx_.setDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
  store().FailDelete("dkc_u1_hw1_false_false", 1);
  EXPECT_ANY_THROW(poster_.ClearCache(main_.ctx()));
  EXPECT_TRUE(gctx_.HasDeviceKey());
  EXPECT_EQ(keys(), std::vector<std::string>{"dkc_u1_hw1_false_false"});
}

TEST_F(DeviceKeyPosterTest, ClearCacheWithoutAKeyOrRecordsSucceeds) {
  EXPECT_NO_THROW(poster_.ClearCache(main_.ctx()));
  EXPECT_FALSE(gctx_.HasDeviceKey());
  EXPECT_TRUE(keys().empty());
}

TEST_F(DeviceKeyPosterTest, RotateDeviceKeyIsRefused) {
  gctx_.setDeviceKey(std::make_unique<DeviceKey>(DeviceKey::KeyGen()));
  try {
    poster_.RotateDeviceKey(workerCtx());
    ADD_FAILURE() << "RotateDeviceKey returned";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.reason(), 130);
    EXPECT_EQ(e.message(), "RotateDeviceKey: RotateDeviceKey not implemented");
  }
  EXPECT_TRUE(gctx_.HasDeviceKey());
  EXPECT_TRUE(app_.Calls().empty());
}

}  // namespace
}  // namespace halcyx
