// The two stores of a meeting's key seeds: the seed bag of ratcheting
// meetings and the legacy store of the others.
//
// Both are safe from any thread; each has one mutex, which is a leaf: no
// operation calls out of the store while holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "keys/secret_key_seed.h"

namespace halcyx {

// SecretKeySeedBag keeps the seeds of a ratcheting meeting grouped by full
// generation; a missing later ratchet step is derived from the highest step
// held of its full generation by hashing forward. Seeds stay until the bag
// goes, except that a different seed for a step already held drops that step
// and every later one of its full generation. Seeds are handed out as shared
// pointers, which stay valid after the bag has dropped them. Every Upsert and
// every lookup wakes the waiters of WaitForGeneration. Logs nothing.
class SecretKeySeedBag : public LabelingLogger {
 public:
  explicit SecretKeySeedBag(ILogger* logger);
  ~SecretKeySeedBag() override;
  SecretKeySeedBag(const SecretKeySeedBag&) = delete;
  SecretKeySeedBag& operator=(const SecretKeySeedBag&) = delete;

  // Upsert stores a copy of `seed` under its own generation. When the bag
  // holds that generation with other bytes, the held step and every later
  // step of the full generation are dropped first; the same bytes change
  // nothing. Never throws but for want of memory.
  void Upsert(const std::shared_ptr<Context>& ctx, const SecretKeySeed& seed);
  // GetAndRemember returns the seed of `generation`, deriving it (and every
  // step between) from the highest step held of its full generation and
  // keeping what it derived. Throws SecretKeySeedNotFoundException (code 2,
  // reason 8) when the full generation is not held, when only later steps
  // are held, or for generation 0.
  std::shared_ptr<SecretKeySeed> GetAndRemember(const std::shared_ptr<Context>& ctx,
                                                uint32_t generation);
  // GetLastRatchetGeneration returns the seed of the last step (low byte
  // 0xFF) of `generation`'s full generation, derived on a private copy: the
  // bag keeps nothing of it. Fails as GetAndRemember does.
  std::shared_ptr<SecretKeySeed> GetLastRatchetGeneration(const std::shared_ptr<Context>& ctx,
                                                          uint32_t generation);
  // GetLatest returns the seed of the highest step held of the highest full
  // generation held. Throws SecretKeySeedNotFoundException "no secret key
  // seed available" when the bag is empty.
  std::shared_ptr<SecretKeySeed> GetLatest();
  // WaitForGeneration returns true once the bag holds exactly `generation`
  // (stored or remembered, not merely derivable), false when `timeout` on
  // the steady clock passes first.
  bool WaitForGeneration(uint32_t generation, std::chrono::seconds timeout);

 private:
  std::shared_ptr<SecretKeySeed> get(const std::shared_ptr<Context>& ctx, uint32_t generation,
                                     bool remember);
  std::shared_ptr<SecretKeySeed> getLocked(uint32_t generation, bool remember);
  bool holdsLocked(uint32_t generation) const;

  std::mutex mutex_;
  // By full generation, then generation; an inner map is never empty.
  std::map<uint32_t, std::map<uint32_t, std::shared_ptr<SecretKeySeed>>> bag_;  // guarded by mutex_
  std::condition_variable cv_;
};

// SecretKeySeeds keeps one seed per generation (1, 2, 3, ...) of a meeting
// without the ratchet, and draws the generations of its full rekeys. Entries
// are never replaced or removed while the store lives, so the references it
// hands out stay valid as long as the store. Logs nothing.
class SecretKeySeeds : public Contextified, public LabelingLogger {
 public:
  SecretKeySeeds(GlobalContext* gctx, const MeetingDesc& meeting);
  ~SecretKeySeeds() override;
  SecretKeySeeds(const SecretKeySeeds&) = delete;
  SecretKeySeeds& operator=(const SecretKeySeeds&) = delete;

  // kSwitchDelay is how long after its arrival a new generation is used.
  static constexpr std::chrono::seconds kSwitchDelay{2};

  // Set stores a copy of `seed` under `generation` unless a seed is held
  // for it already (the first one stays) and returns the switch-over delay:
  // kSwitchDelay for generation 2 or later unless `immediate`, else 0 s.
  // Never throws but for want of memory.
  std::chrono::seconds Set(const std::shared_ptr<Context>& ctx, uint32_t generation,
                           const SecretKeySeed& seed, bool immediate);
  // GenerateNext is GenerateNextAfter with the generation published in
  // "mkg", read through the host; an "mkg" that does not parse counts as 0.
  // A failed host read is thrown and nothing is stored. On a worker it
  // waits for the host's main thread, with no lock held.
  std::pair<uint32_t, std::chrono::seconds> GenerateNext(const std::shared_ptr<Context>& ctx);
  // GenerateNextAfter stores a fresh random seed for the generation after
  // the latest held, `listed` and `published`, and returns that generation
  // with its switch-over delay (0 s for generation 1, else kSwitchDelay).
  // `listed` is the generation a leader signed in the meeting's list: a
  // client that holds no seed of it must still go past it, or it would
  // make a number again that others hold with other bytes. `published` is
  // anyone's word ("mkg" is unsigned), so it counts only up to one past the
  // higher of the latest held and `listed` (a rekey this client may not
  // have been boxed): the next generation is at most two past that. Throws
  // InternalError code 1, storing nothing, when that would pass 0xFFFFFFFF.
  std::pair<uint32_t, std::chrono::seconds> GenerateNextAfter(const std::shared_ptr<Context>& ctx,
                                                              uint32_t published,
                                                              uint32_t listed = 0);
  // Get returns the seed of `generation`; ClientException code 3005
  // "Get: meeting seed is not available. generation=<n>" when none is held.
  const SecretKeySeed& Get(uint32_t generation);
  // GetLatest returns the seed of the highest generation held; before the
  // first seed, ClientException code 3005 "GetLatest: meeting seed is not
  // available".
  const SecretKeySeed& GetLatest();
  // Empty tells whether no seed is held.
  bool Empty();
  // GetLatestGeneration and GetOldestGeneration are the highest and lowest
  // generation ever set; before the first seed, ClientException code 3005
  // naming the operation, as GetLatest.
  uint32_t GetLatestGeneration();
  uint32_t GetOldestGeneration();
  // WaitForGeneration returns true once a seed of `generation` is held,
  // false when `timeout` on the steady clock passes first.
  bool WaitForGeneration(uint32_t generation, std::chrono::seconds timeout);

 private:
  void setLocked(uint32_t generation, const SecretKeySeed& seed);
  uint32_t getNextGeneration(uint32_t published, uint32_t listed);

  const MeetingDesc meeting_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::unordered_map<uint32_t, std::unique_ptr<SecretKeySeed>> seeds_;  // guarded by mutex_
  std::unique_ptr<uint32_t> latest_generation_;                         // guarded by mutex_
  std::unique_ptr<uint32_t> oldest_generation_;                         // guarded by mutex_
};

}  // namespace halcyx
