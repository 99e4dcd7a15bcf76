// The two stores of a meeting's key seeds: the seed bag of ratcheting
// meetings and the legacy store of the others.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/global_context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "keys/secret_key_seed.h"

namespace halcyx {

// SecretKeySeedBag keeps the seeds of a ratcheting meeting grouped by full
// generation; a missing later ratchet step is derived from a stored one.
//
// Not built yet beyond its storage: seeds are neither stored nor derived,
// and the meeting reads none from it.
class SecretKeySeedBag : public LabelingLogger {
 public:
  explicit SecretKeySeedBag(ILogger* logger);
  ~SecretKeySeedBag() override;
  SecretKeySeedBag(const SecretKeySeedBag&) = delete;
  SecretKeySeedBag& operator=(const SecretKeySeedBag&) = delete;

 private:
  std::mutex mutex_;
  // By full generation, then generation; an inner map is never empty.
  std::map<uint32_t, std::map<uint32_t, std::shared_ptr<SecretKeySeed>>> bag_;  // guarded by mutex_
  std::condition_variable cv_;
};

// SecretKeySeeds keeps one seed per generation (1, 2, 3, ...) of a meeting
// without the ratchet, and draws the generations of its full rekeys.
//
// Not built yet beyond its storage: seeds are neither stored nor drawn, and
// the meeting reads none from it.
class SecretKeySeeds : public Contextified, public LabelingLogger {
 public:
  SecretKeySeeds(GlobalContext* gctx, const MeetingDesc& meeting);
  ~SecretKeySeeds() override;
  SecretKeySeeds(const SecretKeySeeds&) = delete;
  SecretKeySeeds& operator=(const SecretKeySeeds&) = delete;

 private:
  const MeetingDesc meeting_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::unordered_map<uint32_t, std::unique_ptr<SecretKeySeed>> seeds_;  // guarded by mutex_
  std::unique_ptr<uint32_t> latest_generation_;                         // guarded by mutex_
  std::unique_ptr<uint32_t> oldest_generation_;                         // guarded by mutex_
};

}  // namespace halcyx
