// The initialisation vectors of the frames sealed under one frame key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "tarnik/cpp/aesgcm.h"

namespace halcyx {

// FrameIVCounter hands out the 12-byte IVs of one frame key: a 32-bit
// counter, the steady clock's whole seconds when the counter was made and
// 4 random bytes, each big-endian in that order. The first IV carries
// counter 1; after 4,294,967,295 IVs the counter is used up for good.
//
// It lives beside its frame key in the process-wide frame-key cache, so every
// media crypto that seals under one frame key draws from one counter and no
// two frames under that key share an IV. The counter is a lock-free atomic.
class FrameIVCounter {
 public:
  using InitializationVector = tarnik::encryption::symmetric::aesgcm::InitializationVector;
  using RandomBytes = std::array<uint8_t, 4>;

  // Counter 0, the steady clock's seconds now and 4 fresh random bytes;
  // throws the random source's CryptoException when it fails.
  FrameIVCounter();
  // With the given parts, for tests: the next IV carries `last_counter` + 1.
  FrameIVCounter(uint32_t last_counter, uint32_t seconds, const RandomBytes& random);
  FrameIVCounter(const FrameIVCounter&) = delete;
  FrameIVCounter& operator=(const FrameIVCounter&) = delete;

  // Next writes the next IV to `*iv`; false, with `*iv` untouched, once the
  // counter is used up. Never throws.
  bool Next(InitializationVector* iv) noexcept;
  // GetIV is the next IV; a used-up counter throws InternalError code 1
  // (reason 23) "overflowed AES IV".
  InitializationVector GetIV();

 private:
  std::atomic<uint64_t> counter_;  // the last counter handed out
  const uint32_t seconds_;
  const RandomBytes random_;
};

}  // namespace halcyx
