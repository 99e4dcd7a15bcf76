/*
 * Fills caller buffers with random bytes from RAND_bytes, or in test-hook builds from a
 * replaceable generator held in one process-wide atomic.
 */
#include "tarnik/cpp/random.h"

#include <openssl/rand.h>

#include <atomic>
#include <stdexcept>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/internal/openssl_util.h"
#include "tarnik/cpp/span.h"
#if defined(HALCYX_TEST_HOOKS)
#include "tarnik/cpp/test_hooks.h"
#endif

namespace halcyx {
namespace tarnik {
namespace random {

#if defined(HALCYX_TEST_HOOKS)
namespace {
std::atomic<test_hooks::Generator> g_generator{nullptr};

int generate(uint8_t* buffer, int n) {
  const test_hooks::Generator generator = g_generator.load(std::memory_order_acquire);
  // A null hook means RAND_bytes, so setting null restores normal operation.
  return generator != nullptr ? generator(buffer, n) : RAND_bytes(buffer, n);
}
}  // namespace
#else
namespace {
int generate(uint8_t* buffer, int n) { return RAND_bytes(buffer, n); }
}  // namespace
#endif

void random_bytes(uint8_t* buffer, size_t length) {
  // Zero length returns before the null check because an empty vector may have a null data
  // pointer.
  if (length == 0) return;
  const int n = checked_int(length);
  if (buffer == nullptr) throw std::logic_error("random_bytes: null buffer with nonzero length");
  if (generate(buffer, n) != 1) ossl::throw_error(TarnikError::RANDOM_FAILED);
}

void random_bytes(std::vector<uint8_t>& buffer) { random_bytes(buffer.data(), buffer.size()); }

}  // namespace random

#if defined(HALCYX_TEST_HOOKS)
namespace test_hooks {
Generator set_generator(Generator generator) noexcept {
  // The previous generator is returned so that a test can put it back.
  return random::g_generator.exchange(generator, std::memory_order_acq_rel);
}
}  // namespace test_hooks
#endif

}  // namespace tarnik
}  // namespace halcyx
