/*
 * Builds 12-byte AES-GCM IVs from a counter, a start time and random bytes. The last two are fixed
 * at construction, so within one object only the counter keeps IVs apart; GetIV wraps Next and
 * turns exhaustion into an exception.
 */
#include "meeting/frame_iv.h"

#include <chrono>
#include <limits>

#include "foundation/errors.h"
#include "tarnik/cpp/random.h"

namespace halcyx {

namespace {

constexpr uint32_t kLastCounter = std::numeric_limits<uint32_t>::max();

uint32_t steadySeconds() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits of the seconds.
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

FrameIVCounter::RandomBytes freshRandom() {
  FrameIVCounter::RandomBytes bytes;
  tarnik::random::random_bytes(bytes.data(), bytes.size());
  return bytes;
}

void putBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

FrameIVCounter::FrameIVCounter() : counter_(0), seconds_(steadySeconds()), random_(freshRandom()) {}

// With `last_counter` 4,294,967,294 exactly one IV remains, which lets exhaustion be reached at
// once.
FrameIVCounter::FrameIVCounter(uint32_t last_counter, uint32_t seconds, const RandomBytes& random)
    : counter_(last_counter), seconds_(seconds), random_(random) {}

bool FrameIVCounter::Next(InitializationVector* iv) noexcept {
  // One add per frame; past the last counter the 64-bit count only grows,
  // and it would take centuries of frames to wrap.
  const uint64_t next = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The count is 64-bit so that 4,294,967,296 is seen as too large; a 32-bit one would wrap to 0
  // and repeat IVs.
  if (next > kLastCounter) return false;
  putBigEndian(iv->data(), static_cast<uint32_t>(next));
  putBigEndian(iv->data() + 4, seconds_);
  iv->data()[8] = random_[0];
  iv->data()[9] = random_[1];
  iv->data()[10] = random_[2];
  iv->data()[11] = random_[3];
  return true;
}

FrameIVCounter::InitializationVector FrameIVCounter::GetIV() {
  // Left unset here, as a successful Next writes all 12 bytes.
  InitializationVector iv;
  if (!Next(&iv)) throw InternalError(1, "overflowed AES IV", 23);
  return iv;
}

}  // namespace halcyx
