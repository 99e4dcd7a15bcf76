/*
 * Fixes what callers can observe of the crypto layer's errors: codes, exact texts, the size check
 * that raises them, and the start-up checks of the crypto libraries. The larger tests walk a table
 * of inputs, with SCOPED_TRACE marking the row that failed. Expected refusals are caught by hand
 * because the code or text inside the exception is compared as well, and an ADD_FAILURE after the
 * call reports the case where nothing was thrown. The last test runs the start-up and a first hash
 * from several threads released together.
 */
#include "tarnik/cpp/crypto_exception.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnik/cpp/init.h"
#include "tarnik/cpp/sha256.h"

namespace halcyx {
namespace tarnik {
namespace {

// --- messages ------------------------------------------------------------------

TEST(CryptoException, MessagesOfNamedAndUnnamedCodes) {
  // The rows cover three shapes of message. Codes 6, 8 and 31 have their own sentence, followed
  // without a space by number and name in brackets; 23 has a name but only the generic sentence;
  // 1, 22, 56 and 57 end in the bare number.
  struct Case {
    int32_t code;
    const char* message;
  } const kCases[] = {
      {6,
       "Decryption failed. The message might be corrupted, or we might be using the wrong "
       "key.(6 TarnikError::DECRYPTION_FAILED)"},
      {8,
       "Signature verification failed. The message might be corrupted, or we might be using the "
       "wrong key.(8 TarnikError::VERIFICATION_FAILED)"},
      {23, "Unexpected crypto error code (23 TarnikError::BAD_KEY_VERSION)"},
      {31,
       "Something, somewhere does not have the correct length.(31 "
       "TarnikError::INCORRECT_LENGTH)"},
      {1, "Unexpected crypto error code 1"},
      {22, "Unexpected crypto error code 22"},
      {56, "Unexpected crypto error code 56"},
      {57, "Unexpected crypto error code 57"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    const CryptoException from_int(c.code);
    const CryptoException from_enum(static_cast<TarnikError>(c.code));
    EXPECT_STREQ(from_int.what(), c.message);
    EXPECT_STREQ(from_enum.what(), c.message);
    EXPECT_EQ(CryptoException::MessageFor(c.code), c.message);
    EXPECT_EQ(from_int.code(), c.code);
    EXPECT_EQ(from_enum.error(), static_cast<TarnikError>(c.code));
  }
}

TEST(CryptoException, IsARuntimeErrorCarryingItsCode) {
  try {
    throw CryptoException(TarnikError::DECRYPTION_FAILED);
  } catch (const std::runtime_error& e) {
    // Catching by reference to the base keeps the whole object, so the cast can still reach the
    // code.
    const auto* crypto = dynamic_cast<const CryptoException*>(&e);
    ASSERT_NE(crypto, nullptr);
    EXPECT_EQ(crypto->code(), 6);
  }
  // A text passed by the caller replaces the standard one entirely: no number or name is appended,
  // but the code is kept.
  const CryptoException replaced(TarnikError::INCORRECT_LENGTH,
                                 "k size is 1, should be equal to 2");
  EXPECT_STREQ(replaced.what(), "k size is 1, should be equal to 2");
  EXPECT_EQ(replaced.error(), TarnikError::INCORRECT_LENGTH);
}

// --- check_size ----------------------------------------------------------------

TEST(CheckSize, RulesAndMessages) {
  using util::ThrowIf;
  struct Case {
    // The SIZE_MAX row spells out 2^64 - 1, so the table expects a 64-bit size_t.
    size_t actual;
    size_t expected;
    // The rule names the condition that throws, not the one required: with Greater, 33 against 32
    // is refused, while 32 and 0 pass.
    ThrowIf rule;
    const char* message;  // nullptr: the check passes
  } const kCases[] = {
      {33, 32, ThrowIf::Greater, "key size is 33, should be less than or equal to 32"},
      {32, 32, ThrowIf::Greater, nullptr},
      {0, 32, ThrowIf::Greater, nullptr},
      {31, 32, ThrowIf::Smaller, "key size is 31, should be greater than or equal to 32"},
      {32, 32, ThrowIf::Smaller, nullptr},
      {64, 32, ThrowIf::Smaller, nullptr},
      {31, 32, ThrowIf::NotEqual, "key size is 31, should be equal to 32"},
      {33, 32, ThrowIf::NotEqual, "key size is 33, should be equal to 32"},
      {32, 32, ThrowIf::NotEqual, nullptr},
      {0, 0, ThrowIf::NotEqual, nullptr},
      {SIZE_MAX, 0, ThrowIf::NotEqual, "key size is 18446744073709551615, should be equal to 0"},
      // Any other rule checks nothing.
      {0, 32, static_cast<ThrowIf>(3), nullptr},
      {99, 32, static_cast<ThrowIf>(-1), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.actual) + " vs " + std::to_string(c.expected) + " rule " +
                 std::to_string(static_cast<int>(c.rule)));
    if (c.message == nullptr) {
      EXPECT_NO_THROW(util::check_size(c.actual, c.expected, "key", c.rule));
      continue;
    }
    try {
      util::check_size(c.actual, c.expected, "key", c.rule);
      ADD_FAILURE() << "check passed";
    } catch (const CryptoException& e) {
      // The code is the same whichever rule failed; only the text tells the rules apart.
      EXPECT_EQ(e.code(), 31);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(CheckSize, NameEntersTheMessageWhole) {
  try {
    // The word size is added after whatever name is given, so a name that already ends in it
    // yields it twice.
    util::check_size(31, 32, "tarnik_derive_key: input key size", util::ThrowIf::Smaller);
    ADD_FAILURE() << "check passed";
  } catch (const CryptoException& e) {
    EXPECT_STREQ(e.what(),
                 "tarnik_derive_key: input key size size is 31, should be greater than or equal "
                 "to 32");
  }
}

// --- start-up check ------------------------------------------------------------

TEST(LibcryptoVersionCheck, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    // For example 0x1010117f splits into 1, 01, 01, 17 and f: version 1.1.1 with patch 0x17 = 23,
    // the letter w.
    uint64_t number;  // 0xMNNFFPPS
    const char* text;
    // A major number other than 1 or 3 gives 2, and 1.0.x gives 3. The BoringSSL row carries a
    // number that would pass as 1.1.1, so only its text can lead to 4.
    int code;  // 0: accepted
  } const kCases[] = {
      {"1.1.1w", 0x1010117fULL, "OpenSSL 1.1.1w  11 Sep 2023", 0},
      {"1.1.0l", 0x101000cfULL, "OpenSSL 1.1.0l  10 Sep 2019", 0},
      {"3.0.19", 0x30000130ULL, "OpenSSL 3.0.19 27 Jan 2026", 0},
      {"3.2.1", 0x30200010ULL, "OpenSSL 3.2.1 30 Jan 2024", 0},
      {"1.0.2u", 0x1000215fULL, "OpenSSL 1.0.2u  20 Dec 2019", 3},
      {"1.0.0", 0x10000000ULL, "OpenSSL 1.0.0", 3},
      {"major 2", 0x20000000ULL, "OpenSSL 2.0.0", 2},
      {"0.9.8", 0x0090819fULL, "OpenSSL 0.9.8zh 3 Dec 2015", 2},
      {"major 4", 0x40000000ULL, "OpenSSL 4.0.0", 2},
      {"BoringSSL", 0x1010107fULL, "BoringSSL", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.code == 0) {
      EXPECT_NO_THROW(init::check_libcrypto_version(c.number, c.text));
      continue;
    }
    try {
      init::check_libcrypto_version(c.number, c.text);
      ADD_FAILURE() << "version accepted";
    } catch (const CryptoException& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST(LibcryptoVersionCheck, LinkedLibraryPasses) {
  EXPECT_NO_THROW(
      init::check_libcrypto_version(OpenSSL_version_num(), OpenSSL_version(OPENSSL_VERSION)));
  // Each start function is called twice, since a repeated call must succeed just like the first.
  EXPECT_NO_THROW(init::init_libcrypto_once());
  EXPECT_NO_THROW(init::init_libcrypto_once());
  EXPECT_NO_THROW(init::init_sodium_once());
  EXPECT_NO_THROW(init::init_sodium_once());
}

// Concurrent first callers: every thread starts the library and hashes at
// once; all must see it started and get the same digest.
TEST(LibcryptoStartThreads, ConcurrentFirstUse) {
  constexpr int kThreads = 8;
  std::mutex mutex;
  std::condition_variable cv;
  // Both ready and go are read and written only with the mutex held.
  int ready = 0;
  bool go = false;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated meanwhile.
  std::vector<Hash32> digests(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        // The inner block ends the lock before the library is started; holding it longer would
        // make the threads run one after another.
        std::unique_lock<std::mutex> lock(mutex);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      init::init_libcrypto_once();
      digests[i] = sha256::sha256(std::string("abc"));
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return ready == kThreads; });
    // Set under the mutex, so a worker cannot check go, miss the change and then sleep through the
    // notification.
    go = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  for (const auto& d : digests) EXPECT_EQ(d, digests[0]);
}

}  // namespace
}  // namespace tarnik
}  // namespace halcyx
