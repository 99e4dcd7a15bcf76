// The secret store of a device and the memory store of a host process:
// recording by name, the missing-name answers and the injected faults.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/core/fake_stores.h"

namespace halcyx {
namespace test {
namespace {

using Bytes = std::vector<uint8_t>;

// Both stores write to one journal under the same name, so their calls appear in a single
// sequence. The members are declared in the order they depend on each other: thread, journal,
// stores.
class FakeStoreTest : public ::testing::Test {
 protected:
  FakeStoreTest() : journal_(&main_), secrets_(&journal_, "a"), memory_(&journal_, "a") {}

  MainThread main_;
  CallJournal journal_;
  FakeSecretStore secrets_;
  FakeMemoryStore memory_;
};

TEST_F(FakeStoreTest, MissingSecretIsAnEmptyValueMissingMemoryIsNotFound) {
  Bytes value{0x55};
  // The two stores differ on a missing name. The secret store reports success and empties the
  // buffer, which the 0x55 put in beforehand makes visible; the memory store reports failure.
  EXPECT_TRUE(secrets_.Get("dev-none", &value));
  EXPECT_TRUE(value.empty());
  value = {0x55};
  EXPECT_FALSE(memory_.GetMemoryKV("none", &value));
  EXPECT_EQ(value, Bytes{0x55}) << "a miss leaves the buffer alone";
}

TEST_F(FakeStoreTest, CallsAreRecordedByKeyNeverByValue) {
  secrets_.Set("dev-seed", {0xde, 0xad, 0xbe, 0xef});
  Bytes value;
  ASSERT_TRUE(secrets_.Get("dev-seed", &value));
  EXPECT_EQ(value, (Bytes{0xde, 0xad, 0xbe, 0xef}));
  secrets_.Delete("dev-seed");
  memory_.SetMemoryKV("cache", {0xca, 0xfe});
  ASSERT_TRUE(memory_.GetMemoryKV("cache", &value));
  memory_.DeleteMemoryKV("cache");

  EXPECT_EQ(journal_.Calls("a"),
            (std::vector<std::string>{"Set(dev-seed)", "Get(dev-seed)", "Delete(dev-seed)",
                                      "SetMemoryKV(cache)", "GetMemoryKV(cache)",
                                      "DeleteMemoryKV(cache)"}));
  // Looks for the stored bytes as lower-case hex, "dead" from the secret and "cafe" from the cache
  // value, in the text of each entry.
  for (const auto& e : journal_.Entries()) {
    EXPECT_EQ(e.text.find("dead"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("cafe"), std::string::npos) << e.text;
  }
  EXPECT_FALSE(secrets_.Peek("dev-seed").has_value());
  EXPECT_FALSE(memory_.Peek("cache").has_value());
}

TEST_F(FakeStoreTest, InjectedReadFaults) {
  struct Case {
    const char* name;
    GetFault fault;
    bool secret_store;
    bool throws;
    bool found;
    Bytes value;  // what the caller's buffer holds afterwards
  };
  // A corrupt read reports success with each byte inverted: 01 0f becomes fe f0. The injected "not
  // found" of the secret store returns false, unlike a name that is really missing.
  const Case cases[] = {
      {"secret not found", GetFault::kNotFound, true, false, false, {0x55}},
      {"secret throws", GetFault::kThrow, true, true, false, {0x55}},
      {"secret corrupt", GetFault::kCorrupt, true, false, true, {0xfe, 0xf0}},
      {"memory not found", GetFault::kNotFound, false, false, false, {0x55}},
      {"memory throws", GetFault::kThrow, false, true, false, {0x55}},
      {"memory corrupt", GetFault::kCorrupt, false, false, true, {0xfe, 0xf0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast gives both branches the common base type, which the conditional needs to yield a
    // reference to either store.
    FakeStore& store = c.secret_store ? static_cast<FakeStore&>(secrets_) : memory_;
    store.ClearFaults();
    store.Put("k", {0x01, 0x0f});
    store.Put("other", {0x01, 0x0f});
    store.FailGet(c.fault, "k", 1);
    // The stores share the fault functions through their base, but their read methods have
    // different names, so the call is chosen here.
    auto get = [&](const std::string& key, Bytes* value) {
      return c.secret_store ? secrets_.Get(key, value) : memory_.GetMemoryKV(key, value);
    };

    Bytes value{0x55};
    if (c.throws) {
      EXPECT_THROW(get("k", &value), std::runtime_error);
    } else {
      EXPECT_EQ(get("k", &value), c.found);
    }
    EXPECT_EQ(value, c.value);
    // The fault was for one call on "k" only.
    ASSERT_TRUE(get("other", &value));
    EXPECT_EQ(value, (Bytes{0x01, 0x0f}));
    // The second read of the same key is whole again, so the corruption touched the answer and not
    // the stored value.
    ASSERT_TRUE(get("k", &value));
    EXPECT_EQ(value, (Bytes{0x01, 0x0f}));
  }
}

// Covers the scope of a fault: with no key it hits each key, with a key just that one, and with a
// count it ends after that many calls. A write that throws stores nothing.
TEST_F(FakeStoreTest, InjectedWriteFaultsChangeNothing) {
  secrets_.Put("k", {0x01});
  secrets_.FailSet();
  secrets_.FailDelete("k", 2);
  EXPECT_THROW(secrets_.Set("k", {0x02}), std::runtime_error);
  EXPECT_THROW(secrets_.Set("j", {0x02}), std::runtime_error) << "no key: every key";
  EXPECT_THROW(secrets_.Delete("k"), std::runtime_error);
  EXPECT_THROW(secrets_.Delete("k"), std::runtime_error);
  secrets_.Delete("k");
  EXPECT_FALSE(secrets_.Peek("k").has_value()) << "the delete fault ran out after two calls";
  EXPECT_FALSE(secrets_.Peek("j").has_value());

  memory_.FailSet("k");
  memory_.FailGet(GetFault::kThrow);
  EXPECT_THROW(memory_.SetMemoryKV("k", {0x01}), std::runtime_error);
  // The write fault names "k", so this write goes through; the read fault below names no key and
  // hits "j" too.
  memory_.SetMemoryKV("j", {0x01});
  Bytes value;
  EXPECT_THROW(memory_.GetMemoryKV("j", &value), std::runtime_error);
  memory_.ClearFaults();
  EXPECT_TRUE(memory_.GetMemoryKV("j", &value));
  EXPECT_FALSE(memory_.Peek("k").has_value());
  // A failed call is still recorded.
  EXPECT_EQ(journal_.Count("a", "Set"), 2u);
  // One read threw and one succeeded after the faults were cleared, and both count.
  EXPECT_EQ(journal_.Count("a", "GetMemoryKV"), 2u);
}

TEST_F(FakeStoreTest, TheErrorTextNamesTheStoreAndTheKey) {
  secrets_.FailGet(GetFault::kThrow);
  Bytes value;
  try {
    secrets_.Get("dev-x", &value);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    // Compares the whole text: store, method and key, with no value in it.
    EXPECT_STREQ(e.what(), "FakeSecretStore: injected failure of Get(dev-x)");
  }
}

}  // namespace
}  // namespace test
}  // namespace halcyx
