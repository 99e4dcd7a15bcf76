#include "meeting/key_generations.h"

#include <algorithm>
#include <limits>

#include "foundation/errors.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {

namespace {

constexpr uint32_t kRatchetStepMask = 0xFF;

// hex8 is the 8 lower-case hex digits of `g`.
std::string hex8(uint32_t g) { return toHex32(g).substr(2); }

}  // namespace

bool isFirstGeneration(const uint32_t& g) { return g == kFirstGeneration; }

uint32_t getNextFullGeneration(const uint32_t& g) {
  return getBaseFullGeneration(g) + kFullGenerationStep;
}

uint32_t getNextRatchetGeneration(const uint32_t& g) {
  if (!isRatchetable(g)) throw InternalError(1, "unratchetable: " + toHex32(g), 101);
  return g + 1;
}

bool isRatchetable(const uint32_t& g) { return (g & kRatchetStepMask) != kRatchetStepMask; }

bool isRatchetable(const uint32_t& a, const uint32_t& b) { return (a ^ b) < 256 && a < b; }

uint32_t getBaseFullGeneration(const uint32_t& g) { return g & ~kRatchetStepMask; }

uint32_t getLastRatchetGeneration(const uint32_t& g) { return g | kRatchetStepMask; }

SecretKeySeed ratchetOnce(const SecretKeySeed& seed) {
  const uint32_t next = getNextRatchetGeneration(seed.Generation());
  return SecretKeySeed(tarnik::encryption::symmetric::ratchet_key_once(seed.Seed()), next);
}

EncryptKeyScheduler::EncryptKeyScheduler(IClock* clock) : clock_(clock) {}

bool EncryptKeyScheduler::noSwitchDue() const {
  const int64_t at = switch_published_.load(std::memory_order_acquire);
  return at == kNoSwitch || clock_->MonotonicTime() < at;
}

void EncryptKeyScheduler::publishLocked() {
  in_use_published_.store(in_use_gen_, std::memory_order_release);
  switch_published_.store(
      pending_encrypting_gen_ ? pending_encrypting_gen_->switch_time : kNoSwitch,
      std::memory_order_release);
}

void EncryptKeyScheduler::replaceInUseGenLocked(uint32_t g) {
  replaced_gens_[in_use_gen_] = SaturatingAdd(nowLocked(), kGraceNs);
  in_use_gen_ = g;
}

void EncryptKeyScheduler::checkAndSwitchLocked() {
  // Every frame comes through here: the clock is read once, and not at all
  // when nothing waits to switch or expire.
  if (!pending_encrypting_gen_ && replaced_gens_.empty()) return;
  const int64_t now = nowLocked();
  if (pending_encrypting_gen_ && now >= pending_encrypting_gen_->switch_time) {
    replaced_gens_[in_use_gen_] = SaturatingAdd(now, kGraceNs);
    in_use_gen_ = pending_encrypting_gen_->generation;
    pending_encrypting_gen_.reset();
    publishLocked();
    cv_.notify_all();
  }
  // The whole map is swept rather than stopping at the first live entry:
  // expiries follow generation order only as long as the clock never steps
  // back, and the map holds a handful of entries.
  for (auto it = replaced_gens_.begin(); it != replaced_gens_.end();) {
    it = it->second < now ? replaced_gens_.erase(it) : std::next(it);
  }
}

void EncryptKeyScheduler::Schedule(uint32_t generation, std::chrono::nanoseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (in_use_gen_ > generation ||
      (pending_encrypting_gen_ && pending_encrypting_gen_->generation > generation)) {
    const std::string pending =
        pending_encrypting_gen_ ? hex8(pending_encrypting_gen_->generation) : "<nullptr>";
    throw InternalError(1,
                        "attempting to schedule a older generation. gen=" + hex8(generation) +
                            "; in_use_gen_=" + hex8(in_use_gen_) +
                            "; pending_encrypting_gen_=" + pending,
                        67);
  }
  if (delay.count() > 0) {
    checkAndSwitchLocked();
    pending_encrypting_gen_ = std::make_unique<PendingGeneration>(
        PendingGeneration{generation, SaturatingAdd(nowLocked(), delay.count())});
  } else {
    replaceInUseGenLocked(generation);
    pending_encrypting_gen_.reset();
  }
  publishLocked();
}

uint32_t EncryptKeyScheduler::GetGenerationForEncrypt() {
  // Until a switch is due the answer is the published generation in use;
  // sweeping expired generations can wait for an operation that reads them.
  if (noSwitchDue()) return in_use_published_.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  return in_use_gen_;
}

std::vector<uint32_t> EncryptKeyScheduler::GetGenerationsForPPKEncrypt() {
  std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  std::vector<uint32_t> generations{in_use_gen_};
  if (pending_encrypting_gen_) generations.push_back(pending_encrypting_gen_->generation);
  return generations;
}

bool EncryptKeyScheduler::acceptsLocked(uint32_t g) const {
  if (g == in_use_gen_) return true;
  if (pending_encrypting_gen_ && in_use_gen_ < g && g <= pending_encrypting_gen_->generation) {
    return true;
  }
  return replaced_gens_.count(g) != 0;
}

bool EncryptKeyScheduler::AcceptsForDecrypt(uint32_t g) {
  // The generation in use is opened whether or not a switch is due (it would
  // only become a replaced one, still in its grace), but the switch is left
  // to the locked path so that its grace starts when it always did.
  if (g == in_use_published_.load(std::memory_order_acquire) && noSwitchDue()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  return acceptsLocked(g);
}

void EncryptKeyScheduler::CheckGenerationForDecrypt(uint32_t g) {
  std::lock_guard<std::mutex> lock(mutex_);
  checkAndSwitchLocked();
  if (acceptsLocked(g)) return;
  throw InternalError(2,
                      "meeting key gen=" + toHex32(g) +
                          " is too old to be used for decryption: in_use_gen: " +
                          toHex32(in_use_gen_),
                      68);
}

std::unique_ptr<EncryptKeyScheduler> encryptKeySchedulerFactory(IClock* clock) {
  return std::make_unique<EncryptKeyScheduler>(clock);
}

}  // namespace halcyx
