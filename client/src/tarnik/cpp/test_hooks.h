// Hooks through which the tests of every area look into the crypto layer or
// steer it. They are compiled only into builds with tests (CMake defines
// HALCYX_TEST_HOOKS for the crypto layer and for the test-support target
// when HALCYX_BUILD_TESTS is on). A build for shipping has none of them, so a
// program that loads the library cannot replace the generator behind keys
// and nonces or read the caches.
#pragma once

#if !defined(HALCYX_TEST_HOOKS)
#error "tarnik/cpp/test_hooks.h belongs to builds with tests only"
#endif

#include <cstddef>
#include <cstdint>

namespace halcyx {
namespace tarnik {
namespace test_hooks {

// Generator has RAND_bytes's contract: fill `length` bytes, return 1 on
// success.
using Generator = int (*)(unsigned char* buffer, int length);
// set_generator makes random::random_bytes draw from `generator` (nullptr
// restores libcrypto's) and returns the one it replaces.
Generator set_generator(Generator generator) noexcept;

// CipherCacheStats describes the calling thread's cache of keyed AES-GCM
// contexts: how often a context had to be keyed (a key not in the cache), how
// often a cached one was reused, and how many are cached now.
struct CipherCacheStats {
  uint64_t keyings = 0;
  uint64_t reuses = 0;
  size_t cached = 0;
};
// cipher_cache_stats reads them without touching the cache, so a retirement
// that the thread has not yet seen still shows as cached contexts.
CipherCacheStats cipher_cache_stats() noexcept;

// compared_bytes returns how many bytes secure_equal has compared on the
// calling thread, so that a test can see that a comparison read everything.
uint64_t compared_bytes() noexcept;
void count_compared_bytes(size_t size) noexcept;

// ReleaseObserver sees each block of a SecretBuffer just before it is freed,
// after it was wiped.
using ReleaseObserver = void (*)(const uint8_t* block, size_t capacity);
// set_release_observer installs `observer` (nullptr removes it) and returns
// the one it replaces.
ReleaseObserver set_release_observer(ReleaseObserver observer) noexcept;
void observe_release(const uint8_t* block, size_t capacity) noexcept;

}  // namespace test_hooks
}  // namespace tarnik
}  // namespace halcyx
