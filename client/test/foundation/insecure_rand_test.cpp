#include "foundation/insecure_rand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace halcyx {
namespace {

// std::minstd_rand is the same generator (multiplier 48271, modulus
// 2^31-1), stepped without Schrage's decomposition.
TEST(InsecureRandTest, FollowsTheMinimalStandardSequence) {
  InsecureRandSeed(1);
  uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = InsecureRand();
  // The value the C++ standard fixes for the 10000th draw from seed 1.
  EXPECT_EQ(v, 399268537u);

  for (uint32_t seed : {2u, 44488u, 2147483646u, 123456789u}) {
    SCOPED_TRACE(seed);
    InsecureRandSeed(seed);
    std::minstd_rand reference(seed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(InsecureRand(), reference());
  }
}

TEST(InsecureRandTest, SeedIsReducedAndNeverZero) {
  // 0, the modulus and 2^32-1 (which is 1 mod 2^31-1) all seed as 1.
  for (uint32_t seed : {0u, 2147483647u, 4294967295u}) {
    SCOPED_TRACE(seed);
    InsecureRandSeed(seed);
    EXPECT_EQ(InsecureRand(), 48271u);
  }
}

TEST(InsecureRandTest, BoundedDrawsStayInOneToN) {
  InsecureRandSeed(99);
  std::minstd_rand reference(99);
  for (int i = 0; i < 2000; ++i) {
    const uint32_t v = InsecureRand(255);
    ASSERT_EQ(v, reference() % 255 + 1);
    ASSERT_GE(v, 1u);
    ASSERT_LE(v, 255u);
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(InsecureRand(1), 1u);
  // A bound of 0 is treated as 1 rather than dividing by zero.
  EXPECT_EQ(InsecureRand(0), 1u);
}

TEST(InsecureRandThreads, ConcurrentDrawsLoseNoStep) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 2000;
  InsecureRandSeed(7);
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(InsecureRand());
    });
  }
  for (auto& th : threads) th.join();

  std::vector<uint32_t> all;
  for (const auto& d : drawn) all.insert(all.end(), d.begin(), d.end());
  std::minstd_rand reference(7);
  std::vector<uint32_t> expected(kThreads * kDraws);
  for (auto& e : expected) e = reference();
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

}  // namespace
}  // namespace halcyx
