/*
 * Checks a fill-or-serve cache through the pair each call returns: the value, and a flag that is
 * false only for the caller whose own fill made it. The first tests run on one thread and cover
 * keeping, failing and ageing, with time read from a local variable. The threaded tests hold a
 * fill open on a promise, so that other callers arrive while it runs, and then release it. A fill
 * must be released before the futures that depend on it are read.
 */
#include "identity/idp_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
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
  // Each run gives a new value, 10 and then 20, so a needless second fill of "a" would show in the
  // value as well as in the count.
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
  // The return type is spelled out because a lambda that only throws is deduced to return void,
  // which does not convert to a fill returning int.
  EXPECT_THROW(cache.GetOrCreate("a", []() -> int { throw std::runtime_error("gone"); }),
               std::runtime_error);
  EXPECT_EQ(cache.Size(), 0u);
  // The error of calling an empty std::function shows that the failed fill left no value behind; a
  // kept one would have been served.
  EXPECT_THROW(cache.GetOrCreate("a", nullptr), std::bad_function_call);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.GetOrCreate("a", [] { return 7; }), std::make_pair(7, false));
}

// A keep rule that gives odd values 10 ns and keeps even ones.
TEST(IdpCacheTest, AValueTheKeepRuleLimitsIsFilledAgainOnceItIsOld) {
  int64_t now = 1000;
  // The clock reads `now` by reference, so adding to it moves the cache's time. The second
  // function returns how long a value lasts, or nullopt for no limit.
  Cache cache([&now] { return now; },
              [](const int& value) -> std::optional<int64_t> {
                if (value % 2 == 1) return 10;
                return std::nullopt;
              });
  int next = 1;
  const auto fill = [&] { return next++; };
  EXPECT_EQ(cache.GetOrCreate("odd", fill), std::make_pair(1, false));
  now += 9;
  EXPECT_EQ(cache.GetOrCreate("odd", fill), std::make_pair(1, true)) << "not old yet";
  // Filled at 1000 with a limit of 10: at 1009 the value is still served, at 1010 it is already
  // old. The second fill gives 2, which is even and so has no limit.
  now += 1;
  EXPECT_EQ(cache.GetOrCreate("odd", fill), std::make_pair(2, false)) << "old: filled again";
  EXPECT_EQ(cache.GetOrCreate("odd", fill), std::make_pair(2, true));
  now += 1'000'000;
  EXPECT_EQ(cache.GetOrCreate("odd", fill), std::make_pair(2, true)) << "an even value stays";
  EXPECT_EQ(cache.Size(), 1u);
}

// Empty, but it gives the threaded tests a suite name of their own to filter by.
class IdpCacheThreadsTest : public ::testing::Test {};

// A fill that hangs holds up only the callers of its own key: one that
// waits for it and, behind that waiter, a look-up of a key filled long ago.
TEST_F(IdpCacheThreadsTest, AHangingFillHoldsUpOnlyItsOwnKey) {
  Cache cache;
  EXPECT_EQ(cache.GetOrCreate("filled", [] { return 1; }), std::make_pair(1, false));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto filler = std::async(std::launch::async, [&] {
    return cache.GetOrCreate("slow", [&] {
      started.set_value();
      released.wait();
      return 2;
    });
  });
  // Without this wait the second caller could come first and fill "slow" with its own 3.
  started.get_future().wait();
  auto waiter =
      std::async(std::launch::async, [&] { return cache.GetOrCreate("slow", [] { return 3; }); });
  // Only so that the waiter is likely in its wait when the look-ups below
  // come; they must return whether it is or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto filled =
      std::async(std::launch::async, [&] { return cache.GetOrCreate("filled", nullptr); });
  auto fresh =
      std::async(std::launch::async, [&] { return cache.GetOrCreate("new", [] { return 4; }); });
  // The waits are bounded so that a blocked look-up fails an expectation instead of hanging the
  // test.
  const bool filled_at_once =
      filled.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool fresh_at_once = fresh.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool waiter_waited =
      waiter.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  release.set_value();
  EXPECT_TRUE(filled_at_once) << "a look-up of a filled key waited for another key's fill";
  EXPECT_TRUE(fresh_at_once) << "a new key's fill waited for another key's fill";
  EXPECT_TRUE(waiter_waited);
  EXPECT_EQ(filled.get(), std::make_pair(1, true));
  EXPECT_EQ(fresh.get(), std::make_pair(4, false));
  EXPECT_EQ(filler.get(), std::make_pair(2, false));
  EXPECT_EQ(waiter.get(), std::make_pair(2, true));
}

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
  // A thread that asks only after this still gets the kept 42 with a true flag, so the counts
  // below do not depend on timing.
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
  // The exception goes to the caller whose fill threw. The second caller, whether already waiting
  // or not yet there, runs its own fill.
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_EQ(second.get(), std::make_pair(5, false));
  EXPECT_TRUE(second_ran.load());
  EXPECT_EQ(cache.GetOrCreate("k", nullptr), std::make_pair(5, true));
}

}  // namespace
}  // namespace halcyx
