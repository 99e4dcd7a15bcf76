// The device-key poster against the fake key server, reached through the
// real key-server client and web transport, and the test host's secret and
// memory stores, reached through the real task manager and host adapter. A
// heartbeat driver plays the host's main thread; the test thread is the
// set-up's worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/global_context.h"
#include "core/manager.h"
#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "identity/device_key_poster.h"
#include "identity/device_secret_storage_cache.h"
#include "keys/device_key.h"
#include "keyserver/key_server_world.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/client/pkps.pb.h"
#include "protocol/signed_material/storage_names.h"
#include "support/core/heartbeat_driver.h"
#include "support/core/task_pump.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/init_options.h"
#include "support/tarnik/independent_crypto.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/sealing.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {
namespace {

namespace symmetric = tarnik::encryption::symmetric;
using Bytes = std::vector<uint8_t>;
using Step = test::FakeKeyServer::Step;
using test::kHardwareId;
using test::kUid;

constexpr auto flags = test::FlagOptions;

std::string udk1(const InitUserPersistentAuthOptions& options) {
  return getLegacySecretStoreKeyForDeviceKey(UserID(kUid), kHardwareId, options);
}

tarnik::SecretBuffer serialized(const DeviceKey& key) {
  return tarnik::SecretBuffer(key.Serialize());
}

// openRecord opens a stored record the way the format is written down,
// with the key derived by libcrypto alone: HKDF-SHA256 over the
// key-wrapping key, salt 32 zero bytes, info the derivation label; then the
// bound seal under the record's context and 32 zero bytes.
std::optional<tarnik::SecretBuffer> openRecord(const Bytes& record, const std::string& kwk) {
  const Bytes derived =
      test::HkdfSha256Of(Bytes(kwk.begin(), kwk.end()), Bytes(32, 0),
                         "Halcyx-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK");
  const symmetric::SecretKey key = symmetric::SecretKey::from_bytes(derived);
  try {
    return tarnik::SecretBuffer(symmetric::decrypt_with_bound_key(
        key, "Halcyx-1-ClientOnly-KDF-SecretStore", symmetric::AssociatedValue{}, record));
  } catch (const tarnik::CryptoException&) {
    return std::nullopt;
  }
}

Bytes sealRecord(tarnik::ByteSpan plain, const std::string& kwk) {
  const Bytes derived =
      test::HkdfSha256Of(Bytes(kwk.begin(), kwk.end()), Bytes(32, 0),
                         "Halcyx-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK");
  return symmetric::encrypt_with_bound_key(symmetric::SecretKey::from_bytes(derived),
                                           "Halcyx-1-ClientOnly-KDF-SecretStore",
                                           symmetric::AssociatedValue{}, plain);
}

// Outcome is what a call ended with.
struct Outcome {
  std::string kind = "ok";
  int32_t code = 0;
  int32_t reason = 0;
  int32_t status = 0;
  std::string message;
  std::string what;
};

Outcome attempt(const std::function<void()>& call) {
  Outcome o;
  try {
    call();
  } catch (const HTTPResponseException& e) {
    o = Outcome{"HTTPResponseException",    e.code(),    e.reason(),
                e.http_info()->http_status, e.message(), e.what()};
  } catch (const ClientException& e) {
    o = Outcome{"ClientException", e.code(), e.reason(), 0, e.message(), e.what()};
  } catch (const InternalError& e) {
    o = Outcome{"InternalError", e.code(), e.reason(), 0, e.message(), e.what()};
  } catch (const std::exception& e) {
    o = Outcome{"std::exception", 0, 0, 0, e.what(), e.what()};
  }
  return o;
}

// PosterWorld is one user on one device: the key server, the host's stores,
// the main object's pieces the poster leans on, and the poster.
struct PosterWorld {
  PosterWorld() {
    ks.gctx.setManager(main.manager());
    ks.gctx.setVa(&adapter);
    main.app().SecretStore().WatchWith(&ks.canary);
    driver.Add(&pump);
    driver.Start();
  }
  ~PosterWorld() { driver.Stop(); }

  Outcome Ensure(const InitUserPersistentAuthOptions& options) {
    return attempt([&] { poster.EnsureDeviceKey(test::KeyServerWorld::Worker(), options); });
  }
  // Settle lets the host's main thread run what the poster queued.
  void Settle() {
    ASSERT_TRUE(driver.RunOnMainThread([&] { pump.Drain(); }));
  }

  std::optional<Bytes> Stored(const std::string& name) { return main_store().Peek(name); }
  test::FakeSecretStore& main_store() { return main.app().SecretStore(); }
  std::optional<DeviceKey> Held() const { return ks.gctx.GetDeviceKeyAllowNone(); }
  std::optional<test::FakeKeyServer::DeviceRecord> ServerDevice() const {
    return ks.server.Device(kUid, kHardwareId);
  }
  size_t Posts() const { return ks.server.RequestsTo("deviceKey").size(); }
  size_t KwkAsks() const { return ks.server.RequestsTo("kwk").size(); }
  size_t CallsStartingWith(const std::string& prefix) {
    const auto calls = main.app().Calls();
    return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  std::optional<DeviceSecrets> Cached(const InitUserPersistentAuthOptions& options) {
    std::optional<DeviceSecrets> got;
    EXPECT_TRUE(driver.RunOnMainThread(
        [&] { got = cache.Get(main.ctx(), UserID(kUid), kHardwareId, options); }));
    return got;
  }

  // Post gives the user a posted and stored key, then forgets it in the
  // process, so that only the secret store and the key server know it.
  tarnik::SecretBuffer PostAndForget(const InitUserPersistentAuthOptions& options) {
    const Outcome o = Ensure(options);
    EXPECT_EQ(o.kind, "ok") << o.what;
    Settle();
    RegisterHeldSecrets();
    tarnik::SecretBuffer key = serialized(*Held());
    poster.ClearCache(test::KeyServerWorld::Worker());
    Settle();
    return key;
  }

  // RegisterHeldSecrets has the canary look for the held key's private
  // halves and the key-wrapping key the server keeps.
  void RegisterHeldSecrets() {
    if (const auto key = Held()) {
      client::DeviceKey message;
      const tarnik::SecretBuffer bytes = serialized(*key);
      ASSERT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
      ks.canary.Register("signing private key", message.signing_private_key());
      ks.canary.Register("encryption private key", message.encryption_private_key());
      tarnik::wipe_string(message.mutable_signing_private_key());
      tarnik::wipe_string(message.mutable_encryption_private_key());
    }
    if (const auto device = ServerDevice()) {
      if (device->kwk.size() >= test::SecretCanary::kMinSecretSize) {
        ks.canary.Register("key-wrapping key", device->kwk);
      }
    }
  }
  // ExpectNoLeaks looks for every registered secret in the log lines, the
  // host's journal and `texts`.
  void ExpectNoLeaks(const std::vector<std::string>& texts = {}) {
    EXPECT_EQ(ks.LeakFindings(texts), 0u);
    EXPECT_EQ(ks.canary.Check(main.app().Journal()), 0u);
  }

  test::KeyServerWorld ks{false};
  test::TestMainThread main;
  VexoAppAdapter adapter{&main.app(), &main.app(), main.manager()};
  MemoryStoreDeviceSecretStorageCache cache{&adapter};
  test::TaskPump pump{&adapter, main.manager(), main.ctx()};
  test::HeartbeatDriver driver{&main.app().Main()};
  LegacyDeviceKeyPoster poster{&ks.gctx, cache};
};

bool sameKey(const DeviceKey& a, const tarnik::SecretBuffer& b) { return serialized(a) == b; }

class DeviceKeyPosterThreadsTest : public ::testing::Test {};

TEST_F(DeviceKeyPosterThreadsTest, AHeldKeyTouchesNothing) {
  PosterWorld w;
  const DeviceKey held = DeviceKey::KeyGen();
  w.ks.gctx.setDeviceKey(std::make_unique<DeviceKey>(held));
  for (const auto& options : {flags(false, false), flags(true, true)}) {
    EXPECT_EQ(w.Ensure(options).kind, "ok");
  }
  w.Settle();
  EXPECT_TRUE(sameKey(*w.Held(), serialized(held)));
  EXPECT_TRUE(w.main.app().Calls().empty());
  EXPECT_EQ(w.main.Pushes(), 0u);
  EXPECT_TRUE(w.ks.server.Requests().empty());
}

TEST_F(DeviceKeyPosterThreadsTest, OffAWorkerItRefusesAndTouchesNothing) {
  PosterWorld w;
  const std::vector<std::shared_ptr<Context>> contexts = {
      Context::NewMainThreadContext(Context::SourceApplication::kMeeting),
      Context::NewAnyThreadContext(Context::SourceApplication::kDefault), nullptr};
  for (const auto& ctx : contexts) {
    const Outcome o = attempt([&] { w.poster.EnsureDeviceKey(ctx, flags(false, false)); });
    EXPECT_EQ(o.kind, "InternalError");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.reason, 65);
    EXPECT_EQ(o.message.rfind("EnsureDeviceKey(", 0), 0u) << o.message;
    const std::string tail = "): must be called from a worker thread";
    ASSERT_GE(o.message.size(), tail.size());
    EXPECT_EQ(o.message.substr(o.message.size() - tail.size()), tail);
  }
  w.Settle();
  EXPECT_TRUE(w.main.app().Calls().empty());
  EXPECT_TRUE(w.ks.server.Requests().empty());
  EXPECT_FALSE(w.Held().has_value());
}

// A user new to the device gets a key the key server verified, stored in
// the form and under the name of the caller's flags, and cached under them.
TEST_F(DeviceKeyPosterThreadsTest, ANewKeyIsPostedStoredAndCachedUnderTheCallersFlags) {
  for (const auto& options :
       {flags(false, false), flags(true, false), flags(false, true), flags(true, true)}) {
    SCOPED_TRACE(std::string("anonymous ") + (options.is_anonymous ? "true" : "false") +
                 ", ephemeral " + (options.is_ephemeral ? "true" : "false"));
    PosterWorld w;
    const Outcome o = w.Ensure(options);
    ASSERT_EQ(o.kind, "ok") << o.what;
    w.Settle();
    w.RegisterHeldSecrets();
    ASSERT_TRUE(w.Held().has_value());
    const DeviceKey key = *w.Held();

    // The server verified the post's signature; it keeps key, flags and a
    // 32-byte key-wrapping key, and was not asked for one.
    const auto device = w.ServerDevice();
    ASSERT_TRUE(device.has_value());
    const tarnik::signing::PublicKey pub = key.PublicSigningKey();
    EXPECT_EQ(device->device_key,
              std::string(reinterpret_cast<const char*>(pub.bytes().data()), pub.bytes().size()));
    EXPECT_EQ(device->kwk.size(), 32u);
    EXPECT_EQ(device->is_ephemeral, options.is_ephemeral);
    EXPECT_EQ(device->is_anonymous, options.is_anonymous);
    EXPECT_EQ(w.Posts(), 1u);
    EXPECT_EQ(w.KwkAsks(), 0u);

    // One record under the flags' "UDK1" name (and, when ephemeral, the
    // list naming it).
    const std::string name = udk1(options);
    const auto record = w.Stored(name);
    ASSERT_TRUE(record.has_value());
    std::vector<std::string> expected_names = {name};
    if (options.is_ephemeral) {
      // Kept in the clear, as the stored format has it.
      EXPECT_TRUE(sameKey(key, tarnik::SecretBuffer(tarnik::ByteSpan(*record))));
      const auto list = w.Stored("UEDKS");
      ASSERT_TRUE(list.has_value());
      client::SavedEphemeralDeviceKeys saved;
      ASSERT_TRUE(saved.ParseFromArray(list->data(), static_cast<int>(list->size())));
      ASSERT_EQ(saved.secret_store_keys_size(), 1);
      EXPECT_EQ(saved.secret_store_keys(0), name);
      expected_names.push_back("UEDKS");
    } else {
      const auto opened = openRecord(*record, device->kwk);
      ASSERT_TRUE(opened.has_value()) << "the record opens under the server's key-wrapping key";
      EXPECT_TRUE(sameKey(key, *opened));
      EXPECT_FALSE(openRecord(*record, std::string(32, '\x01')).has_value());
    }
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(w.main_store().Keys(), expected_names);

    // Cached under the same flags only, with an empty device id.
    for (const auto& other :
         {flags(false, false), flags(true, false), flags(false, true), flags(true, true)}) {
      const auto cached = w.Cached(other);
      const bool mine =
          other.is_anonymous == options.is_anonymous && other.is_ephemeral == options.is_ephemeral;
      ASSERT_EQ(cached.has_value(), mine);
      if (mine) {
        EXPECT_TRUE(sameKey(cached->device_key(), serialized(key)));
        EXPECT_EQ(cached->device_id(), "");
      }
    }
    w.ExpectNoLeaks();
  }
}

// A later set-up in the same load hits the cache; one in a fresh load (the
// cache gone) opens the stored record with the key the server serves.
TEST_F(DeviceKeyPosterThreadsTest, TheKeyComesBackFromTheCacheOrTheSealedRecord) {
  PosterWorld w;
  const tarnik::SecretBuffer posted = w.PostAndForget(flags(false, false));
  const Bytes record = *w.Stored(udk1(flags(false, false)));
  const size_t secret_reads = w.CallsStartingWith("Get(");

  ASSERT_EQ(w.Ensure(flags(false, false)).kind, "ok");
  w.Settle();
  EXPECT_TRUE(sameKey(*w.Held(), posted));
  EXPECT_EQ(w.KwkAsks(), 1u);
  EXPECT_EQ(w.Posts(), 1u);
  EXPECT_EQ(w.CallsStartingWith("Get("), secret_reads + 1);
  EXPECT_EQ(w.Stored(udk1(flags(false, false))), record) << "the record is not rewritten";
  ASSERT_TRUE(w.Cached(flags(false, false)).has_value());

  // The context forgets the key, the cache still has it.
  w.ks.gctx.setDeviceKey(nullptr);
  ASSERT_EQ(w.Ensure(flags(false, false)).kind, "ok");
  EXPECT_TRUE(sameKey(*w.Held(), posted));
  EXPECT_EQ(w.KwkAsks(), 1u);
  EXPECT_EQ(w.CallsStartingWith("Get("), secret_reads + 1) << "no secret-store read";
  w.ExpectNoLeaks();
}

// The regular key is not what an anonymous or ephemeral set-up of the same
// user and device gets: each has its own record and cache entry.
TEST_F(DeviceKeyPosterThreadsTest, FlagVariantsNeverShareAKey) {
  PosterWorld w;
  ASSERT_EQ(w.Ensure(flags(false, false)).kind, "ok");
  w.Settle();
  const tarnik::SecretBuffer regular = serialized(*w.Held());

  for (const auto& options : {flags(true, false), flags(false, true)}) {
    w.ks.gctx.setDeviceKey(nullptr);
    ASSERT_EQ(w.Ensure(options).kind, "ok");
    w.Settle();
    EXPECT_FALSE(sameKey(*w.Held(), regular));
  }
  EXPECT_EQ(w.Posts(), 3u);
  EXPECT_NE(udk1(flags(false, false)), udk1(flags(true, false)));
  EXPECT_TRUE(w.Stored(udk1(flags(false, false))).has_value());
  EXPECT_TRUE(w.Stored(udk1(flags(true, false))).has_value());
  EXPECT_TRUE(w.Stored(udk1(flags(false, true))).has_value());

  w.ks.gctx.setDeviceKey(nullptr);
  ASSERT_EQ(w.Ensure(flags(false, false)).kind, "ok");
  EXPECT_TRUE(sameKey(*w.Held(), regular)) << "the regular record is still the regular key";
}

struct ReplaceCase {
  const char* name;
  InitUserPersistentAuthOptions options;
  // prepare leaves a record the poster cannot use.
  std::function<void(PosterWorld&)> prepare;
  size_t kwk_asks;
};

// What the stored record cannot give is replaced by a new, posted key.
TEST_F(DeviceKeyPosterThreadsTest, ARecordThatGivesNoKeyIsReplaced) {
  const auto postFirst = [](PosterWorld& w) { w.PostAndForget(flags(false, false)); };
  const std::vector<ReplaceCase> cases = {
      {"no record", flags(false, false), [](PosterWorld&) {}, 0},
      {"no key-wrapping key at the server (404)", flags(false, false),
       [](PosterWorld& w) { w.main.app().PutSecret(udk1(flags(false, false)), Bytes(200, 0x5a)); },
       1},
      {"sealed under another key-wrapping key", flags(false, false),
       [&](PosterWorld& w) {
         postFirst(w);
         auto device = *w.ServerDevice();
         device.kwk = std::string(32, '\x07');
         w.ks.server.PutDevice(kUid, kHardwareId, device);
       },
       1},
      {"altered record", flags(false, false),
       [&](PosterWorld& w) {
         postFirst(w);
         Bytes record = *w.Stored(udk1(flags(false, false)));
         record[record.size() / 2] ^= 0x01;
         w.main.app().PutSecret(udk1(flags(false, false)), record);
       },
       1},
      {"a key of the old format", flags(false, false),
       [&](PosterWorld& w) {
         postFirst(w);
         client::DeviceKey old;
         const tarnik::SecretBuffer bytes = serialized(DeviceKey::KeyGen());
         ASSERT_TRUE(old.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
         old.clear_encryption_private_key();
         tarnik::SecretBuffer plain(old.SerializeAsString());
         w.main.app().PutSecret(udk1(flags(false, false)),
                                sealRecord(plain.span(), w.ServerDevice()->kwk));
       },
       1},
      {"an ephemeral record that does not parse", flags(false, true),
       [](PosterWorld& w) {
         w.main.app().PutSecret(udk1(flags(false, true)), Bytes{0xff, 0x01});
       },
       0},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    PosterWorld w;
    c.prepare(w);
    const size_t posts = w.Posts();
    const std::optional<Bytes> old_record = w.Stored(udk1(c.options));

    const Outcome o = w.Ensure(c.options);
    ASSERT_EQ(o.kind, "ok") << o.what;
    w.Settle();
    w.RegisterHeldSecrets();
    EXPECT_EQ(w.Posts(), posts + 1);
    EXPECT_EQ(w.KwkAsks(), c.kwk_asks);
    const auto record = w.Stored(udk1(c.options));
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record, old_record);
    if (c.options.is_ephemeral) {
      EXPECT_TRUE(sameKey(*w.Held(), tarnik::SecretBuffer(tarnik::ByteSpan(*record))));
    } else {
      const auto opened = openRecord(*record, w.ServerDevice()->kwk);
      ASSERT_TRUE(opened.has_value());
      EXPECT_TRUE(sameKey(*w.Held(), *opened));
    }
    w.ExpectNoLeaks();
  }
}

struct KeepCase {
  const char* name;
  std::function<void(PosterWorld&)> prepare;
  Outcome expected;  // kind, code, reason, status
};

// A read that fails, and a key-wrapping key that cannot be had for any
// reason but the server's 404, reach the caller and leave the stored key
// alone: nothing is posted, written or deleted.
TEST_F(DeviceKeyPosterThreadsTest, FailuresToReadTheKeyKeepTheStoredRecord) {
  const std::string name = udk1(flags(false, false));
  const std::vector<KeepCase> cases = {
      {"the secret store answers false",
       [&](PosterWorld& w) { w.main.app().SecretStore().FailGet(test::GetFault::kNotFound, name); },
       {"InternalError", 1, 88, 0, "failed to access secret store", ""}},
      {"the secret store throws",
       [&](PosterWorld& w) { w.main.app().SecretStore().FailGet(test::GetFault::kThrow, name); },
       {"std::exception", 0, 0, 0, "", ""}},
      {"the main thread does not read in time",
       [](PosterWorld& w) {
         w.pump.run_tasks = false;
         w.main.manager()->SetHostReadTimeoutForTesting(std::chrono::milliseconds(50));
       },
       {"InternalError", 1, 87, 0, "SecretStoreGet timed out", ""}},
      {"the task manager has shut down",
       [](PosterWorld& w) {
         ASSERT_TRUE(w.driver.RunOnMainThread([&] { w.main.manager()->Shutdown(w.main.ctx()); }));
       },
       {"InternalError", 1, 145, 0, "", ""}},
      {"the memory store throws",
       [](PosterWorld& w) { w.main.app().MemoryStore().FailGet(test::GetFault::kThrow); },
       {"std::exception", 0, 0, 0, "", ""}},
      {"the key server answers 500",
       [](PosterWorld& w) { w.ks.server.Script("kwk", {Step::Error(500, 1, "boom")}); },
       {"HTTPResponseException", 5001, 33, 500, "", ""}},
      {"the key server answers 401",
       [](PosterWorld& w) { w.ks.server.Script("kwk", {Step::Error(401, 401, "who")}); },
       {"HTTPResponseException", 5001, 33, 401, "", ""}},
      {"the transport fails",
       [](PosterWorld& w) { w.ks.server.Script("kwk", {Step::TransportError("reset")}); },
       {"InternalError", 5001, 0, 0, "", ""}},
      {"the answer does not parse",
       [](PosterWorld& w) { w.ks.server.Script("kwk", {Step::Raw(200, "\xff\xff\xff")}); },
       {"InternalError", 6001, 2, 0, "", ""}},
      {"the answer holds no key",
       [](PosterWorld& w) { w.ks.server.Script("kwk", {Step::Raw(200, "")}); },
       {"ClientException", 2, 112, 0, "", ""}},
  };
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    PosterWorld w;
    w.ks.client->SetMaxAttempts(1);
    w.PostAndForget(flags(false, false));
    const Bytes record = *w.Stored(name);
    const size_t deletes = w.CallsStartingWith("Delete(");
    const size_t writes = w.CallsStartingWith("Set(");
    c.prepare(w);

    const Outcome o = w.Ensure(flags(false, false));
    EXPECT_EQ(o.kind, c.expected.kind) << o.what;
    EXPECT_EQ(o.code, c.expected.code) << o.what;
    EXPECT_EQ(o.reason, c.expected.reason) << o.what;
    EXPECT_EQ(o.status, c.expected.status) << o.what;
    if (!c.expected.message.empty()) {
      EXPECT_EQ(o.message, c.expected.message);
    }

    w.main.app().SecretStore().ClearFaults();
    w.main.app().MemoryStore().ClearFaults();
    w.pump.run_tasks = true;
    w.Settle();
    EXPECT_FALSE(w.Held().has_value());
    EXPECT_EQ(w.Posts(), 1u);
    EXPECT_EQ(w.Stored(name), record);
    EXPECT_EQ(w.CallsStartingWith("Delete("), deletes);
    EXPECT_EQ(w.CallsStartingWith("Set("), writes);
    w.ExpectNoLeaks({o.what});
  }
}

// A fetch of the key-wrapping key that is cancelled, or that misses its
// deadline, keeps the stored key too.
TEST_F(DeviceKeyPosterThreadsTest, ACancelledOrLateFetchKeepsTheStoredRecord) {
  PosterWorld w;
  w.ks.client->SetMaxAttempts(1);
  w.PostAndForget(flags(false, false));
  const std::string name = udk1(flags(false, false));
  const Bytes record = *w.Stored(name);

  w.ks.server.Script("kwk", {Step::Drop(), Step::Drop()});
  const auto ctx = test::KeyServerWorld::Worker();
  const size_t requests = w.ks.server.Requests().size();
  auto cancelled = std::async(std::launch::async, [&] {
    return attempt([&] { w.poster.EnsureDeviceKey(ctx, flags(false, false)); });
  });
  ASSERT_TRUE(w.ks.server.WaitForRequests(requests + 1));
  ctx->Cancel();
  const Outcome o = cancelled.get();
  EXPECT_EQ(o.kind, "InternalError") << o.what;
  EXPECT_EQ(o.reason, 16) << o.what;

  auto late = std::async(std::launch::async, [&] { return w.Ensure(flags(false, false)); });
  ASSERT_TRUE(w.ks.transport_clock.WaitForWaiters(1));
  w.ks.transport_clock.Advance(SecondsToNanos(30));
  const Outcome l = late.get();
  EXPECT_NE(l.kind, "ok");

  w.Settle();
  EXPECT_FALSE(w.Held().has_value());
  EXPECT_EQ(w.Posts(), 1u);
  EXPECT_EQ(w.Stored(name), record);
  w.ExpectNoLeaks({o.what, l.what});
}

// A failed post writes the new record and then deletes it, in that order; an
// ephemeral key's record and its list entry stay. Either way the context
// gets no key and the cache no record.
TEST_F(DeviceKeyPosterThreadsTest, AFailedPostLeavesOnlyAnEphemeralRecord) {
  for (const auto& options : {flags(false, false), flags(true, false), flags(false, true)}) {
    SCOPED_TRACE(options.is_ephemeral   ? "ephemeral"
                 : options.is_anonymous ? "anonymous"
                                        : "regular");
    PosterWorld w;
    w.ks.client->SetMaxAttempts(1);
    w.ks.server.Script("deviceKey", {Step::Error(500, 1, "post refused")});
    const Outcome o = w.Ensure(options);
    EXPECT_EQ(o.kind, "HTTPResponseException");
    EXPECT_EQ(o.status, 500);
    w.Settle();
    EXPECT_EQ(w.Posts(), 1u);
    EXPECT_FALSE(w.Held().has_value());
    for (const auto& any :
         {flags(false, false), flags(true, false), flags(false, true), flags(true, true)}) {
      EXPECT_FALSE(w.Cached(any).has_value());
    }

    const std::string name = udk1(options);
    std::vector<std::string> store_calls;
    for (const std::string& call : w.main.app().Calls()) {
      if (call.find(name) != std::string::npos) store_calls.push_back(call);
    }
    if (options.is_ephemeral) {
      EXPECT_EQ(store_calls, (std::vector<std::string>{"Get(" + name + ")", "Set(" + name + ")"}));
      EXPECT_TRUE(w.Stored(name).has_value());
      client::SavedEphemeralDeviceKeys saved;
      const auto list = w.Stored("UEDKS");
      ASSERT_TRUE(list.has_value());
      ASSERT_TRUE(saved.ParseFromArray(list->data(), static_cast<int>(list->size())));
      ASSERT_EQ(saved.secret_store_keys_size(), 1);
      EXPECT_EQ(saved.secret_store_keys(0), name);
      const tarnik::SecretBuffer plain(tarnik::ByteSpan(*w.Stored(name)));
      client::DeviceKey message;
      ASSERT_TRUE(message.ParseFromArray(plain.data(), static_cast<int>(plain.size())));
      w.ks.canary.Register("ephemeral private key", message.signing_private_key());
      tarnik::wipe_string(message.mutable_signing_private_key());
      tarnik::wipe_string(message.mutable_encryption_private_key());
    } else {
      EXPECT_EQ(store_calls, (std::vector<std::string>{"Get(" + name + ")", "Set(" + name + ")",
                                                       "Delete(" + name + ")"}));
      EXPECT_TRUE(w.main_store().Keys().empty());
    }
    w.ExpectNoLeaks({o.what});
  }
}

TEST_F(DeviceKeyPosterThreadsTest, WithoutAKeyServerClientNoKeyIsMade) {
  PosterWorld w;
  GlobalContext bare;
  bare.setUID(UserID(kUid));
  bare.setHardwareID(kHardwareId);
  bare.setManager(w.main.manager());
  LegacyDeviceKeyPoster poster(&bare, w.cache);
  const Outcome o =
      attempt([&] { poster.EnsureDeviceKey(test::KeyServerWorld::Worker(), flags(false, false)); });
  EXPECT_EQ(o.kind, "ClientException");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.reason, 63);
  EXPECT_EQ(o.message,
            "makeAndPostDeviceKeyMaybeStore: InitUserPersistentAuth must be called first");
  w.Settle();
  EXPECT_EQ(w.CallsStartingWith("Set("), 0u);
  EXPECT_TRUE(w.main_store().Keys().empty());
  EXPECT_FALSE(bare.HasDeviceKey());
}

// ClearDeviceKeyLocal forgets the key of the options the context keeps:
// their record and cache entry; the others stay.
TEST_F(DeviceKeyPosterThreadsTest, ClearDeviceKeyLocalForgetsTheKeyOfTheStoredOptions) {
  PosterWorld w;
  ASSERT_EQ(w.Ensure(flags(false, false)).kind, "ok");
  w.ks.gctx.setDeviceKey(nullptr);
  ASSERT_EQ(w.Ensure(flags(true, false)).kind, "ok");
  w.Settle();
  w.ks.gctx.setInitAuthOptions(flags(true, false));

  w.poster.ClearDeviceKeyLocal(test::KeyServerWorld::Worker());
  EXPECT_FALSE(w.Held().has_value());
  w.Settle();
  EXPECT_FALSE(w.Stored(udk1(flags(true, false))).has_value());
  EXPECT_FALSE(w.Cached(flags(true, false)).has_value());
  EXPECT_TRUE(w.Stored(udk1(flags(false, false))).has_value());
  EXPECT_TRUE(w.Cached(flags(false, false)).has_value());
}

}  // namespace
}  // namespace halcyx
