/*
 * Tests the derivation of a sender's frame key from a meeting key, the bounded cache that hands
 * derived keys out, and the counter that makes the IVs used with them. Expected keys come from a
 * separate HKDF over hand-written CBOR records. Do returns a bare key, while Acquire returns a
 * shared entry that carries the IV counter too, so the tests compare entries by pointer. Tests
 * that go through Get() share one cache and compare its size with an earlier reading; tests that
 * need exact sizes or a small bound build their own.
 */
#include "meeting/frame_key_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "protocol/types_test_util.h"
#include "support/tarnik/independent_crypto.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

namespace symmetric = tarnik::encryption::symmetric;

// Goes into the HKDF beside key and salt, so it must equal the derivation's own label byte for
// byte: one changed character changes the whole key.
const char kLabel[] = "Halcyx-1-ClientOnly-KDF-KeySessionKey";

// Fills the key with first, first + 1 and so on, modulo 256: MeetingKey(0xA0) runs from A0 to BF.
// Keys with different first bytes therefore differ at each position. Sizes other than 32 serve the
// length checks.
std::vector<uint8_t> MeetingKey(uint8_t first, size_t n = 32) {
  std::vector<uint8_t> key(n);
  for (size_t i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

// The same four bytes stand inside both CBOR records below; change them together.
const MeetingUserID kSender(std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04});

// Copies the bytes out, so the result stays valid after a temporary key is gone and compares with
// plain vectors.
std::vector<uint8_t> Of(const symmetric::SecretKey& key) {
  return std::vector<uint8_t>(key.data(), key.data() + key.size());
}

// The session-key record of ("123", "abc=", 01020304, key domain 7) as
// hand-written CBOR: {1: h'313233', 2: h'6162633d', 3: h'01020304', 4: 7}; with
// key domain 0 the fourth entry is left out.
const std::string kRecord7 = types_test::Unhex("a4 01 43313233 02 44 6162633d 03 4401020304 04 07");
// The map header counts the pairs, so dropping the pair 04 07 also turns a4 into a3. 43 and 44
// open byte strings of three and four bytes.
const std::string kRecord0 = types_test::Unhex("a3 01 43313233 02 44 6162633d 03 4401020304");

// The frame key derived without the library: SHA-256 of the record as salt,
// HKDF from libcrypto.
std::vector<uint8_t> Independent(const std::vector<uint8_t>& meeting_key, uint32_t key_domain) {
  // Any key domain but 7 gets the record for 0, so callers may pass just those two values.
  return test::HkdfSha256Of(meeting_key, test::Sha256Of(key_domain == 7 ? kRecord7 : kRecord0),
                            kLabel);
}

// Takes both record forms through the static derivation and through the cache, then checks the
// salt by itself. If the salt holds and the keys do not, the difference lies in the HKDF step.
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
  // 0 is the empty key, 31 and 33 sit on either side of the one good length, and 64 would pass a
  // check that looked only for multiples of 32.
  for (size_t n : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    const size_t before = cache.Size();
    try {
      cache.Do(MeetingKey(1, n), "123", "abc=", kSender, 1);
      // Reached when Do does not throw. The try block is here because EXPECT_THROW alone would not
      // check the error's code.
      ADD_FAILURE() << "accepted";
    } catch (const tarnik::CryptoException& e) {
      EXPECT_EQ(e.code(), 31);
    }
    // The static derivation can be called without the cache, so it has to refuse the length too.
    EXPECT_THROW(
        CachedDeriveEncryptionKey::deriveEncryptionKey(MeetingKey(1, n), "", "", kSender, 1),
        tarnik::CryptoException);
    // Nothing was added, and the cache is free again.
    EXPECT_EQ(cache.Size(), before);
  }
  // Growing by one needs an input that no earlier call put in the shared cache; a hit would leave
  // the size as it was.
  const size_t before = cache.Size();
  cache.Do(MeetingKey(1), "123", "abc=", kSender, 1);
  EXPECT_EQ(cache.Size(), before + 1);
}

// Changes one input at a time against a base entry. A lookup that left an input out would hand
// back the base key for that case.
TEST(CachedDeriveEncryptionKeyTest, EqualInputsHitTheCacheAndEveryInputCounts) {
  CachedDeriveEncryptionKey& cache = CachedDeriveEncryptionKey::Get();
  const std::vector<uint8_t> key = MeetingKey(0x40);
  const symmetric::SecretKey base = cache.Do(key, "m-1", "u-1", kSender, 3);
  // Read after base is stored, so the later counts cover the variants alone.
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
  // The comparison with base would not notice two variants sharing an entry; seven new entries for
  // seven cases rules that out.
  EXPECT_EQ(cache.Size(), size + 7);
}

TEST(CachedDeriveEncryptionKeyThreadsTest, ConcurrentCallersNeverWaitAndAgree) {
  // Every caller gets the derivation's key, whether it hit the cache or
  // raced another caller's miss.
  constexpr int kThreads = 8;
  // With eight threads this makes 1600 calls on four inputs: early calls can race to fill the
  // cache, later ones can hit it.
  constexpr int kCalls = 200;
  // Filled before the threads start and only read afterwards, so it needs no lock.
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
        // The offset spreads the threads: at i = 0 threads 0 to 7 ask for 0, 1, 2, 3, 0, 1, 2, 3,
        // so two threads meet on each domain.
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

TEST(CachedDeriveEncryptionKeyThreadsTest, CallersThatMissTogetherShareOneEntry) {
  // Several misses of one key at once must end with one frame key and so one
  // IV counter, or two media cryptos could seal under a key with two counters.
  constexpr int kThreads = 8;
  // A new cache per round makes all the threads miss again, and repeating gives the race more
  // chances to show.
  for (int round = 0; round < 20; ++round) {
    CachedDeriveEncryptionKey cache(16);
    std::vector<std::shared_ptr<FrameKey>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread reports in and then spins until all eight have, so that the Acquire calls
        // start as close together as possible.
        ++ready;
        while (ready.load() < kThreads) {
        }
        // Every thread writes its own slot of a vector sized beforehand, so the writes need no
        // lock.
        got[t] = cache.Acquire(MeetingKey(0x33), "m", "u", tarnik::ByteSpan(kSender), 9);
      });
    }
    for (auto& t : threads) t.join();
    // Equal pointers mean the same entry, and so the same IV counter; equal key bytes would not
    // show that.
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(cache.Size(), 1u);
  }
}

// A small cache shows the bound: a key that some holder still uses is never
// evicted, and an evicted key is destroyed (its bytes wiped by the key type).
TEST(CachedDeriveEncryptionKeyTest, TheBoundEvictsOnlyKeysNobodyHolds) {
  CachedDeriveEncryptionKey cache(2);
  // Only the meeting key varies. Where a caller does not keep the result, the hold ends with that
  // statement.
  const auto acquire = [&](uint8_t first) {
    return cache.Acquire(MeetingKey(first), "m", "u", tarnik::ByteSpan(kSender), 1);
  };
  std::shared_ptr<FrameKey> a = acquire(1);
  std::shared_ptr<FrameKey> b = acquire(2);
  EXPECT_EQ(acquire(1), a);  // a hit is the very entry, IV counter and all
  EXPECT_EQ(cache.Size(), 2u);

  // Full and every key held: the new key is handed out but not cached.
  std::shared_ptr<FrameKey> c = acquire(3);
  EXPECT_EQ(Of(c->key), Of(CachedDeriveEncryptionKey::deriveEncryptionKey(MeetingKey(3), "m", "u",
                                                                         kSender, 1)));
  EXPECT_EQ(cache.Size(), 2u);
  // The uncached key is built anew on each request. c is still held here, so the second object
  // cannot reuse its address and compare equal by chance.
  EXPECT_NE(acquire(3), c);
  EXPECT_EQ(acquire(1), a);
  EXPECT_EQ(acquire(2), b);

  // Once b is let go, the next new key evicts b and nothing else.
  const std::weak_ptr<FrameKey> b_watch = b;
  // The weak pointer watches the entry without holding it, so after this reset the cache is its
  // last owner.
  b.reset();
  // The call on the right finishes first: it evicts b and caches a new entry for 3. The assignment
  // then drops the old uncached one.
  c = acquire(3);
  EXPECT_TRUE(b_watch.expired());
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(acquire(1), a);
  EXPECT_EQ(acquire(3), c);
}

TEST(CachedDeriveEncryptionKeyTest, ReleaseDropsTheKeysOnlyTheReleaserHeld) {
  CachedDeriveEncryptionKey cache(8);
  const auto acquire = [&](uint8_t first) {
    return cache.Acquire(MeetingKey(first), "m", "u", tarnik::ByteSpan(kSender), 1);
  };
  std::shared_ptr<FrameKey> shared = acquire(1);
  // Entry 1 is also held by shared, and entry 2 is in the list twice. Release must see that both
  // holds on 2 are the releaser's own.
  std::vector<std::shared_ptr<FrameKey>> held = {acquire(1), acquire(2), acquire(2), acquire(3)};
  const std::weak_ptr<FrameKey> only_mine = held[1];
  cache.Release(&held);
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(only_mine.expired());
  // Three entries shrink to one: 2 and 3 go with the list, 1 stays because shared still holds it.
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(acquire(1), shared);
}

// An IV is 12 bytes: a big-endian counter, the steady-clock seconds at construction and random
// bytes, four of each.
TEST(FrameIVCounterTest, IVsCountUpOverFixedSecondsAndRandomBytes) {
  const auto seconds_now = [] {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
  };
  // Reading the clock on both sides of the construction lets a second tick over in between without
  // failing the test.
  const uint32_t before = seconds_now();
  FrameIVCounter counter;
  const uint32_t after = seconds_now();
  const FrameIVCounter::InitializationVector first = counter.GetIV();
  const FrameIVCounter::InitializationVector second = counter.GetIV();
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(second.begin(), second.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_TRUE(std::equal(first.begin() + 4, first.end(), second.begin() + 4));
  // The casts matter: a byte of 0x80 or more shifted left by 24 as a plain int would not fit.
  const uint32_t seconds = static_cast<uint32_t>(first[4]) << 24 |
                           static_cast<uint32_t>(first[5]) << 16 |
                           static_cast<uint32_t>(first[6]) << 8 | first[7];
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);

  // Another counter starts at 1 again with random bytes of its own (equal
  // ones once in 2^32 runs).
  FrameIVCounter other;
  const FrameIVCounter::InitializationVector other_first = other.GetIV();
  EXPECT_EQ(other_first[3], 1);
  EXPECT_FALSE(std::equal(first.begin() + 8, first.end(), other_first.begin() + 8));
}

TEST(FrameIVCounterTest, AUsedUpCounterFailsForGood) {
  // The first argument is the counter last used, so 0xFFFFFFFE leaves exactly one IV, 0xFFFFFFFF.
  FrameIVCounter counter(0xFFFFFFFEu, 0x01020304u, {0xA1, 0xA2, 0xA3, 0xA4});
  FrameIVCounter::InitializationVector iv{};
  ASSERT_TRUE(counter.Next(&iv));
  EXPECT_EQ(std::vector<uint8_t>(iv.begin(), iv.end()),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 0xA1, 0xA2, 0xA3, 0xA4}));
  // Repeated because a counter that wrapped would refuse once and then start again at low values,
  // reusing IVs.
  for (int i = 0; i < 3; ++i) {
    FrameIVCounter::InitializationVector untouched{};
    EXPECT_FALSE(counter.Next(&untouched));
    // Next reports exhaustion by returning false and leaves the output alone; GetIV throws for the
    // same state.
    EXPECT_EQ(untouched, FrameIVCounter::InitializationVector{});
    try {
      counter.GetIV();
      ADD_FAILURE() << "no error";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 23);
      EXPECT_EQ(e.message(), "overflowed AES IV");
    }
  }
  // Other counters are not affected.
  FrameIVCounter fresh(0, 0, {});
  EXPECT_TRUE(fresh.Next(&iv));
}

TEST(FrameIVCounterThreadsTest, ConcurrentDrawsNeverRepeatACounter) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 5000;
  FrameIVCounter counter;
  std::vector<std::vector<uint32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kDraws; ++i) {
        const FrameIVCounter::InitializationVector iv = counter.GetIV();
        // Each thread appends to its own inner vector; the outer one keeps its size, so no lock is
        // needed.
        seen[t].push_back(static_cast<uint32_t>(iv[0]) << 24 | static_cast<uint32_t>(iv[1]) << 16 |
                          static_cast<uint32_t>(iv[2]) << 8 | iv[3]);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<uint32_t> all;
  for (const auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  // adjacent_find sees only neighbours, so duplicates must be sorted together first.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), static_cast<uint32_t>(kThreads * kDraws));
  // 20000 values from 1 to 20000 without a repeat must be every number in that range, so no draw
  // was skipped either.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

}  // namespace
}  // namespace halcyx
