#include "tarnik/cpp/random.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/test_hooks.h"

namespace halcyx {
namespace tarnik {
namespace random {
namespace {

// Swaps in a stand-in generator that records its calls, and puts libcrypto's
// back at the end of each test.
class RandomBytesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    calls_ = 0;
    requested_ = 0;
    fail_ = false;
  }
  void TearDown() override { test_hooks::set_generator(nullptr); }

  static void UseStandIn() { test_hooks::set_generator(&StandIn); }

  static int StandIn(unsigned char* buffer, int length) {
    ++calls_;
    requested_ += length;
    if (fail_) return 0;
    // A fill of 0xA5 tells written bytes from the zeros of a fresh buffer.
    std::memset(buffer, 0xA5, static_cast<size_t>(length));
    return 1;
  }

  // StandIn is static and has no fixture object to reach, so its counters are static too. They
  // outlive each test, which is why SetUp resets them.
  static int calls_;
  static long long requested_;
  static bool fail_;
};

int RandomBytesTest::calls_ = 0;
long long RandomBytesTest::requested_ = 0;
bool RandomBytesTest::fail_ = false;

TEST_F(RandomBytesTest, FillsFromLibcrypto) {
  std::vector<uint8_t> a(64), b(64);
  random_bytes(a);
  random_bytes(b.data(), b.size());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64, 0));
}

TEST_F(RandomBytesTest, ZeroLengthNeverReachesTheGenerator) {
  UseStandIn();
  fail_ = true;  // a call would throw
  EXPECT_NO_THROW(random_bytes(nullptr, 0));
  std::vector<uint8_t> empty;
  EXPECT_NO_THROW(random_bytes(empty));
  EXPECT_EQ(calls_, 0);
}

TEST_F(RandomBytesTest, VectorFormFillsItsPresentSize) {
  UseStandIn();
  std::vector<uint8_t> buffer(17, 0);
  // At least 83 spare bytes lie past the size, so a request for 17 shows that size() sets the
  // length and capacity() does not.
  buffer.reserve(100);
  random_bytes(buffer);
  EXPECT_EQ(calls_, 1);
  EXPECT_EQ(requested_, 17);
  EXPECT_EQ(buffer, std::vector<uint8_t>(17, 0xA5));
}

TEST_F(RandomBytesTest, GeneratorFailureIsCode22) {
  UseStandIn();
  fail_ = true;
  std::vector<uint8_t> buffer(16);
  try {
    random_bytes(buffer);
    ADD_FAILURE() << "failure not reported";
  } catch (const CryptoException& e) {
    EXPECT_EQ(e.error(), TarnikError::RANDOM_FAILED);
  }
}

TEST_F(RandomBytesTest, CallerErrorsAreNotCryptoErrors) {
  UseStandIn();
  uint8_t byte = 0;
  // Neither reaches the generator: the length is refused before a byte is written.
  EXPECT_THROW(random_bytes(&byte, static_cast<size_t>(INT32_MAX) + 1), std::length_error);
  EXPECT_THROW(random_bytes(nullptr, 1), std::logic_error);
  EXPECT_EQ(calls_, 0);
  EXPECT_EQ(byte, 0);
}

}  // namespace
}  // namespace random
}  // namespace tarnik
}  // namespace halcyx
