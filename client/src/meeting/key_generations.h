// The numbering of meeting-key generations in ratcheting meetings, and the
// schedule that decides which generation a media crypto encrypts with.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/clock.h"

namespace halcyx {

// A generation's high 24 bits count full rekeys, its low 8 bits the ratchet
// step; 256 is the first generation, 0 none.
constexpr uint32_t kFirstGeneration = 256;
constexpr uint32_t kFullGenerationStep = 256;

// getBaseFullGeneration is g with its ratchet step cleared.
uint32_t getBaseFullGeneration(const uint32_t& g);

// EncryptKeyScheduler decides which generation frames are encrypted with.
//
// Only its start is built so far: nothing can be scheduled yet, so the
// generation in use stays 0.
class EncryptKeyScheduler {
 public:
  // `clock` is not owned and outlives the scheduler.
  explicit EncryptKeyScheduler(IClock* clock);
  EncryptKeyScheduler(const EncryptKeyScheduler&) = delete;
  EncryptKeyScheduler& operator=(const EncryptKeyScheduler&) = delete;

  // GetGenerationForEncrypt is the generation in use.
  uint32_t GetGenerationForEncrypt();
  // SetClock replaces the clock.
  void SetClock(IClock* clock) { clock_ = clock; }

 private:
  IClock* clock_;
  std::map<uint32_t, int64_t> replaced_gens_;  // guarded by mutex_; generation to expiry
  std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t in_use_gen_ = 0;  // guarded by mutex_
};

// encryptKeySchedulerFactory makes an empty scheduler on `clock`.
std::unique_ptr<EncryptKeyScheduler> encryptKeySchedulerFactory(IClock* clock);

}  // namespace halcyx
