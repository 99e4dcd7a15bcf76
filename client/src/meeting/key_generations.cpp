#include "meeting/key_generations.h"

namespace halcyx {

namespace {
constexpr uint32_t kRatchetStepMask = 0xFF;
}  // namespace

uint32_t getBaseFullGeneration(const uint32_t& g) { return g & ~kRatchetStepMask; }

EncryptKeyScheduler::EncryptKeyScheduler(IClock* clock) : clock_(clock) {}

uint32_t EncryptKeyScheduler::GetGenerationForEncrypt() {
  std::lock_guard<std::mutex> lock(mutex_);
  return in_use_gen_;
}

std::unique_ptr<EncryptKeyScheduler> encryptKeySchedulerFactory(IClock* clock) {
  return std::make_unique<EncryptKeyScheduler>(clock);
}

}  // namespace halcyx
