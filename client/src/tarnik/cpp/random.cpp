#include "tarnik/cpp/random.h"

#include <openssl/rand.h>

#include <atomic>
#include <stdexcept>

#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/internal/openssl_util.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace tarnik {
namespace random {

namespace {
std::atomic<testing::Generator> g_generator{nullptr};
}  // namespace

void random_bytes(uint8_t* buffer, size_t length) {
  if (length == 0) return;
  const int n = checked_int(length);
  if (buffer == nullptr) throw std::logic_error("random_bytes: null buffer with nonzero length");
  const testing::Generator generator = g_generator.load(std::memory_order_acquire);
  const int ok = generator != nullptr ? generator(buffer, n) : RAND_bytes(buffer, n);
  if (ok != 1) ossl::throw_error(TarnikError::RANDOM_FAILED);
}

void random_bytes(std::vector<uint8_t>& buffer) { random_bytes(buffer.data(), buffer.size()); }

namespace testing {
Generator set_generator(Generator generator) noexcept {
  return g_generator.exchange(generator, std::memory_order_acq_rel);
}
}  // namespace testing

}  // namespace random
}  // namespace tarnik
}  // namespace halcyx
