// The numbering of meeting-key generations in ratcheting meetings, and the
// schedule that decides which generation a media crypto encrypts with.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "foundation/hex.h"
#include "keys/secret_key_seed.h"

namespace halcyx {

// A generation's high 24 bits count full rekeys, its low 8 bits the ratchet
// step; 256 is the first generation, 0 none.
constexpr uint32_t kFirstGeneration = 256;
constexpr uint32_t kFullGenerationStep = 256;

// isFirstGeneration tells whether `g` is 256.
bool isFirstGeneration(const uint32_t& g);
// getNextFullGeneration is the first step of the full generation after g's,
// wrapping in 32 bits.
uint32_t getNextFullGeneration(const uint32_t& g);
// getNextRatchetGeneration is g + 1; at step 255 it throws InternalError
// code 1 (reason 101) "unratchetable: " and toHex32(g).
uint32_t getNextRatchetGeneration(const uint32_t& g);
// isRatchetable tells whether g has a next ratchet step.
bool isRatchetable(const uint32_t& g);
// isRatchetable tells whether b is a later ratchet step of a's full
// generation.
bool isRatchetable(const uint32_t& a, const uint32_t& b);
// getBaseFullGeneration is g with its ratchet step cleared.
uint32_t getBaseFullGeneration(const uint32_t& g);
// getLastRatchetGeneration is the last ratchet step of g's full generation.
uint32_t getLastRatchetGeneration(const uint32_t& g);
// ratchetOnce is the seed one ratchet step on: SHA-256 of its bytes, at the
// next generation. At step 255 it throws as getNextRatchetGeneration.
SecretKeySeed ratchetOnce(const SecretKeySeed& seed);

// EncryptKeyScheduler decides which generation frames are sealed with and
// which generations are still opened.
//
// A scheduled generation becomes the one in use once its delay has passed,
// on the next operation after that (there is no timer); the generation it
// replaces is still opened for 10 s. Every time is the clock's monotonic
// time, so a step of the wall clock neither advances nor holds back a
// switch or a grace period.
//
// The scheduler's mutex is a leaf lock. The frame path (GetGenerationForEncrypt
// and AcceptsForDecrypt of the generation in use) reads two atomics instead
// while no switch is due, and the clock only while one is pending; every
// other operation, and the frame path once a switch is due, takes the mutex
// for its whole run. SetClock takes nothing.
class EncryptKeyScheduler {
 public:
  // How long a replaced generation is still opened.
  static constexpr int64_t kGraceNs = 10'000'000'000;

  // `clock` is not owned and outlives the scheduler.
  explicit EncryptKeyScheduler(IClock* clock);
  EncryptKeyScheduler(const EncryptKeyScheduler&) = delete;
  EncryptKeyScheduler& operator=(const EncryptKeyScheduler&) = delete;

  // Schedule makes `generation` the one in use after `delay` (at once for a
  // delay of 0 or less), replacing whatever was pending. A generation below
  // the one in use or the pending one throws InternalError code 1 (reason
  // 67) naming all three, and changes nothing.
  void Schedule(uint32_t generation, std::chrono::nanoseconds delay);
  // GetGenerationForEncrypt is the generation in use, 0 before any.
  uint32_t GetGenerationForEncrypt();
  // GetGenerationsForPPKEncrypt is the generation in use, then the pending
  // one if any.
  std::vector<uint32_t> GetGenerationsForPPKEncrypt();
  // CheckGenerationForDecrypt returns when `g` may be opened: the one in
  // use, one above it up to the pending one, or one replaced less than 10 s
  // ago. Otherwise it throws InternalError code 2 (reason 68).
  void CheckGenerationForDecrypt(uint32_t g);
  // AcceptsForDecrypt is CheckGenerationForDecrypt as a bool, for the frame
  // path, which must not pay for an exception per refused frame.
  bool AcceptsForDecrypt(uint32_t g);
  // SetClock replaces the clock, without the mutex: only while no other
  // thread uses the scheduler.
  void SetClock(IClock* clock) { clock_ = clock; }

 private:
  struct PendingGeneration {
    uint32_t generation;
    int64_t switch_time;  // monotonic ns
  };

  // No pending switch, or one that never comes.
  static constexpr int64_t kNoSwitch = std::numeric_limits<int64_t>::max();

  int64_t nowLocked() const { return clock_->MonotonicTime(); }
  // noSwitchDue tells, without the mutex, that no pending generation has
  // reached its switch time.
  bool noSwitchDue() const;
  // publishLocked copies the generation in use and the pending switch time
  // to their atomic mirrors.
  void publishLocked();
  void replaceInUseGenLocked(uint32_t g);
  void checkAndSwitchLocked();
  bool acceptsLocked(uint32_t g) const;

  IClock* clock_;
  std::map<uint32_t, int64_t> replaced_gens_;  // guarded by mutex_; generation to expiry
  std::mutex mutex_;
  // Notified on every switch to a pending generation; nothing waits on it
  // yet.
  std::condition_variable cv_;
  uint32_t in_use_gen_ = 0;                                // guarded by mutex_
  std::unique_ptr<PendingGeneration> pending_encrypting_gen_;  // guarded by mutex_
  // Mirrors of in_use_gen_ and of the pending switch time (kNoSwitch when
  // none), written under mutex_, switch time last, and read by the frame
  // path without it.
  std::atomic<uint32_t> in_use_published_{0};
  std::atomic<int64_t> switch_published_{kNoSwitch};
};

// encryptKeySchedulerFactory makes an empty scheduler on `clock`.
std::unique_ptr<EncryptKeyScheduler> encryptKeySchedulerFactory(IClock* clock);

}  // namespace halcyx
