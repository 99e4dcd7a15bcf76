#include "meeting/frame_key_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protocol/types_test_util.h"
#include "support/tarnik/independent_crypto.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

namespace symmetric = tarnik::encryption::symmetric;

const char kLabel[] = "Halcyx-1-ClientOnly-KDF-KeySessionKey";

std::vector<uint8_t> MeetingKey(uint8_t first, size_t n = 32) {
  std::vector<uint8_t> key(n);
  for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

const MeetingUserID kSender(std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04});

std::vector<uint8_t> Of(const symmetric::SecretKey& key) {
  return std::vector<uint8_t>(key.data(), key.data() + key.size());
}

// The session-key record of ("123", "abc=", 01020304, key domain 7) as
// hand-written CBOR: {1: h'313233', 2: h'6162633d', 3: h'01020304', 4: 7}; with
// key domain 0 the fourth entry is left out.
const std::string kRecord7 = types_test::Unhex("a4 01 43313233 02 44 6162633d 03 4401020304 04 07");
const std::string kRecord0 = types_test::Unhex("a3 01 43313233 02 44 6162633d 03 4401020304");

// The frame key derived without the library: SHA-256 of the record as salt,
// HKDF from libcrypto.
std::vector<uint8_t> Independent(const std::vector<uint8_t>& meeting_key, uint32_t key_domain) {
  return test::HkdfSha256Of(meeting_key, test::Sha256Of(key_domain == 7 ? kRecord7 : kRecord0),
                            kLabel);
}

TEST(CachedDeriveEncryptionKeyTest, MatchesAnIndependentDerivation) {
  const std::vector<uint8_t> key = MeetingKey(0xA0);
  for (uint32_t domain : {7u, 0u}) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(
        Of(CachedDeriveEncryptionKey::deriveEncryptionKey(key, "123", "abc=", kSender, domain)),
        Independent(key, domain));
    EXPECT_EQ(Of(CachedDeriveEncryptionKey::Get().Do(key, "123", "abc=", kSender, domain)),
              Independent(key, domain));
  }
  MeetingDesc desc;
  desc.meeting_number = "123";
  desc.mid = "abc=";
  const tarnik::Hash32 salt = CachedDeriveEncryptionKey::sessionKeyDizu(desc, kSender, 7);
  EXPECT_EQ(std::vector<uint8_t>(salt.begin(), salt.end()), test::Sha256Of(kRecord7));
}

TEST(CachedDeriveEncryptionKeyTest, AMeetingKeyMustBeExactly32Bytes) {
  CachedDeriveEncryptionKey& cache = CachedDeriveEncryptionKey::Get();
  for (size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    const size_t before = cache.Size();
    try {
      cache.Do(MeetingKey(1, n), "123", "abc=", kSender, 1);
      ADD_FAILURE() << "accepted";
    } catch (const tarnik::CryptoException& e) {
      EXPECT_EQ(e.code(), 31);
    }
    EXPECT_THROW(
        CachedDeriveEncryptionKey::deriveEncryptionKey(MeetingKey(1, n), "", "", kSender, 1),
        tarnik::CryptoException);
    // Nothing was added, and the cache is free again.
    EXPECT_EQ(cache.Size(), before);
  }
  const size_t before = cache.Size();
  cache.Do(MeetingKey(1), "123", "abc=", kSender, 1);
  EXPECT_EQ(cache.Size(), before + 1);
}

TEST(CachedDeriveEncryptionKeyTest, EqualInputsHitTheCacheAndEveryInputCounts) {
  CachedDeriveEncryptionKey& cache = CachedDeriveEncryptionKey::Get();
  const std::vector<uint8_t> key = MeetingKey(0x40);
  const symmetric::SecretKey base = cache.Do(key, "m-1", "u-1", kSender, 3);
  const size_t size = cache.Size();
  EXPECT_EQ(cache.Do(key, "m-1", "u-1", kSender, 3), base);
  EXPECT_EQ(cache.Size(), size);

  struct Case {
    const char* name;
    symmetric::SecretKey key;
  } cases[] = {
      {"other meeting key", cache.Do(MeetingKey(0x41), "m-1", "u-1", kSender, 3)},
      {"other first string", cache.Do(key, "m-2", "u-1", kSender, 3)},
      {"other second string", cache.Do(key, "m-1", "u-2", kSender, 3)},
      {"strings swapped", cache.Do(key, "u-1", "m-1", kSender, 3)},
      {"other sender", cache.Do(key, "m-1", "u-1", MeetingUserID({0x01}), 3)},
      {"key domain 0", cache.Do(key, "m-1", "u-1", kSender, 0)},
      {"key domain 1", cache.Do(key, "m-1", "u-1", kSender, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.key, base);
  }
  EXPECT_EQ(cache.Size(), size + 7);
}

TEST(CachedDeriveEncryptionKeyThreadsTest, ConcurrentCallersNeverWaitAndAgree) {
  // Callers that find the cache busy derive on their own; every caller gets
  // the derivation's key either way.
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t d = 0; d < 4; ++d) {
    expected.push_back(Of(CachedDeriveEncryptionKey::deriveEncryptionKey(
        MeetingKey(0x70), "threads", "mid", kSender, d)));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const uint32_t d = static_cast<uint32_t>((t + i) % 4);
        if (Of(CachedDeriveEncryptionKey::Get().Do(MeetingKey(0x70), "threads", "mid", kSender,
                                                   d)) != expected[d]) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace halcyx
