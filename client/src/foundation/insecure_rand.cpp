#include "foundation/insecure_rand.h"

#include <mutex>
#include <random>

namespace halcyx {

namespace {

constexpr uint32_t kModulus = 2147483647u;  // 2^31 - 1
constexpr uint32_t kMultiplier = 48271u;
// Schrage's decomposition of the modulus: kModulus = kMultiplier * kQ + kR.
constexpr uint32_t kQ = 44488u;
constexpr uint32_t kR = 3399u;

uint32_t NormaliseSeed(uint32_t seed) {
  const uint32_t s = seed % kModulus;
  return s == 0 ? 1 : s;
}

struct Generator {
  std::mutex mutex;
  uint32_t state;  // guarded by mutex

  Generator() {
    std::random_device device("/dev/urandom");
    state = NormaliseSeed(static_cast<uint32_t>(device()));
  }

  uint32_t Step() {
    std::lock_guard<std::mutex> lock(mutex);
    // Both products stay below 2^31, so the step needs no 64-bit arithmetic.
    const uint32_t hi = kMultiplier * (state % kQ);
    const uint32_t lo = kR * (state / kQ);
    state = hi >= lo ? hi - lo : hi + (kModulus - lo);
    return state;
  }
};

Generator& TheGenerator() {
  // Function-local so that a caller during static initialisation of another
  // file still finds it seeded.
  static Generator generator;
  return generator;
}

}  // namespace

uint32_t InsecureRand() { return TheGenerator().Step(); }

uint32_t InsecureRand(uint32_t n) {
  const uint32_t value = TheGenerator().Step();
  if (n == 0) n = 1;
  return value % n + 1;
}

void InsecureRandSeed(uint32_t seed) {
  Generator& g = TheGenerator();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.state = NormaliseSeed(seed);
}

}  // namespace halcyx
