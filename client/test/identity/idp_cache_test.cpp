#include "identity/idp_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halcyx {
namespace {

using Cache = idp_internal::IdpCache<std::string, int>;

TEST(IdpCacheTest, AKeyIsFilledOnceAndThenServed) {
  Cache cache;
  int fills = 0;
  const auto fill = [&] { return ++fills * 10; };
  EXPECT_EQ(cache.GetOrCreate("a", fill), std::make_pair(10, false));
  EXPECT_EQ(cache.GetOrCreate("a", fill), std::make_pair(10, true));
  EXPECT_EQ(cache.GetOrCreate("b", fill), std::make_pair(20, false));
  EXPECT_EQ(cache.GetOrCreate("a", nullptr), std::make_pair(10, true))
      << "a kept value needs no fill";
  EXPECT_EQ(fills, 2);
  EXPECT_EQ(cache.Size(), 2u);
}

TEST(IdpCacheTest, AFillThatThrowsLeavesNothing) {
  Cache cache;
  EXPECT_THROW(cache.GetOrCreate("a", []() -> int { throw std::runtime_error("gone"); }),
               std::runtime_error);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_THROW(cache.GetOrCreate("a", nullptr), std::bad_function_call);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.GetOrCreate("a", [] { return 7; }), std::make_pair(7, false));
}

class IdpCacheThreadsTest : public ::testing::Test {};

TEST_F(IdpCacheThreadsTest, ThreadsAskingAtOnceShareOneFill) {
  Cache cache;
  std::atomic<int> fills{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto fill = [&] {
    ++fills;
    released.wait();
    return 42;
  };
  std::vector<std::future<std::pair<int, bool>>> askers;
  for (int i = 0; i < 8; ++i) {
    askers.push_back(std::async(std::launch::async, [&] { return cache.GetOrCreate("k", fill); }));
  }
  // Whichever thread fills, the others wait for it; let it finish.
  while (fills.load() == 0) std::this_thread::yield();
  release.set_value();
  int fresh = 0;
  for (auto& a : askers) {
    const auto got = a.get();
    EXPECT_EQ(got.first, 42);
    if (!got.second) ++fresh;
  }
  EXPECT_EQ(fills.load(), 1);
  EXPECT_EQ(fresh, 1);
}

TEST_F(IdpCacheThreadsTest, AThreadThatWaitedForAFailedFillFillsItself) {
  Cache cache;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto first = std::async(std::launch::async, [&] {
    return cache.GetOrCreate("k", [&]() -> int {
      started.set_value();
      released.wait();
      throw std::runtime_error("cancelled");
    });
  });
  started.get_future().wait();
  std::atomic<bool> second_ran{false};
  auto second = std::async(std::launch::async, [&] {
    return cache.GetOrCreate("k", [&] {
      second_ran = true;
      return 5;
    });
  });
  release.set_value();
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_EQ(second.get(), std::make_pair(5, false));
  EXPECT_TRUE(second_ran.load());
  EXPECT_EQ(cache.GetOrCreate("k", nullptr), std::make_pair(5, true));
}

}  // namespace
}  // namespace halcyx
