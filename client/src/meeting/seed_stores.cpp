/*
 * Keeps a meeting's key seeds in memory and hands them out by generation, through two independent
 * stores that each guard their maps with one mutex and pair it with one condition variable. In the
 * bag, lookups other than GetLatest pass through get into getLocked, which returns a held step or
 * hashes forward from the highest one. The other store holds one seed per number and never
 * derives: it works out the next number, then stores a fresh random seed under it through
 * setLocked, as Set does. Storing a seed wakes the threads blocked in WaitForGeneration, which
 * test their condition again under the lock.
 */
#include "meeting/seed_stores.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "meeting/key_generations.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace {

// NotifyOnExit releases the bag's lock and then wakes every waiter, on every
// way out of a lookup, a failure included.
class NotifyOnExit {
 public:
  NotifyOnExit(std::mutex* mutex, std::condition_variable* cv) : lock_(*mutex), cv_(cv) {}
  // The lock goes first so that a woken waiter does not run straight into a mutex still held here.
  // After the explicit unlock, lock_ owns nothing and its own destructor does not unlock again.
  ~NotifyOnExit() {
    lock_.unlock();
    cv_->notify_all();
  }
  NotifyOnExit(const NotifyOnExit&) = delete;
  NotifyOnExit& operator=(const NotifyOnExit&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  std::condition_variable* cv_;
};

// Being noreturn, it lets callers dereference the iterator or pointer right after their check.
// Get(7) on an empty store yields "Get: meeting seed is not available. generation=7".
[[noreturn]] void seedNotAvailable(const std::string& operation, const std::string& detail = "") {
  throw ClientException(3005, operation + ": meeting seed is not available" + detail,
                        error_reason::kNone);
}

}  // namespace

// --- SecretKeySeedBag ----------------------------------------------------------

SecretKeySeedBag::SecretKeySeedBag(ILogger* logger) : LabelingLogger(logger, "SecretKeySeedBag") {}

SecretKeySeedBag::~SecretKeySeedBag() = default;

void SecretKeySeedBag::Upsert(const std::shared_ptr<Context>& /*ctx*/, const SecretKeySeed& seed) {
  const uint32_t generation = seed.Generation();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the inner map when the full generation is new. The emplace below has to fill it
    // under this same lock, because GetLatest and getLocked take the last step without testing for
    // an empty map.
    auto& steps = bag_[getBaseFullGeneration(generation)];
    // Finds the step itself or the first later one, so a step that is not held erases nothing.
    // With 0x0101, 0x0103 and 0x0105 held, other bytes for 0x0103 drop 0x0103 and 0x0105 and leave
    // 0x0101.
    const auto at = steps.lower_bound(generation);
    // Later steps were derived from the replaced bytes and are wrong now.
    if (at != steps.end() && at->first == generation && at->second->Seed() != seed.Seed()) {
      steps.erase(at, steps.end());
    }
    // True for a new step and for one just dropped. A replacement is a new object, so pointers
    // handed out earlier still show the old bytes.
    if (steps.find(generation) == steps.end()) {
      steps.emplace(generation, std::make_shared<SecretKeySeed>(seed));
    }
  }
  cv_.notify_all();
}

std::shared_ptr<SecretKeySeed> SecretKeySeedBag::GetAndRemember(const std::shared_ptr<Context>& ctx,
                                                                uint32_t generation) {
  return get(ctx, generation, true);
}

std::shared_ptr<SecretKeySeed> SecretKeySeedBag::GetLastRatchetGeneration(
    const std::shared_ptr<Context>& ctx, uint32_t generation) {
  // Asks without remembering, so a long walk leaves no steps in the bag: from a highest held step
  // of 0x0103 to 0x01FF it hashes 252 times.
  return get(ctx, getLastRatchetGeneration(generation), false);
}

std::shared_ptr<SecretKeySeed> SecretKeySeedBag::GetLatest() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bag_.empty()) throw SecretKeySeedNotFoundException(0);
  // Both maps are ordered by number, so the last entry of the last inner map is the highest step
  // of the highest full generation.
  return bag_.rbegin()->second.rbegin()->second;
}

bool SecretKeySeedBag::WaitForGeneration(uint32_t generation, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A fixed deadline keeps the total wait bounded: lookups wake the waiters too, and a wake that
  // finds nothing must not start the timeout again.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return cv_.wait_until(lock, deadline, [&] { return holdsLocked(generation); });
}

std::shared_ptr<SecretKeySeed> SecretKeySeedBag::get(const std::shared_ptr<Context>& /*ctx*/,
                                                     uint32_t generation, bool remember) {
  // The guard lives until after the result is built, so the whole lookup runs under the lock and
  // waiters see the steps it has remembered.
  NotifyOnExit guard(&mutex_, &cv_);
  return getLocked(generation, remember);
}

// The caller holds mutex_. Nothing is derived across full generations: the walk starts only from a
// step of the one asked for.
std::shared_ptr<SecretKeySeed> SecretKeySeedBag::getLocked(uint32_t generation, bool remember) {
  if (generation == 0) throw SecretKeySeedNotFoundException(0);
  const auto full = bag_.find(getBaseFullGeneration(generation));
  if (full == bag_.end()) throw SecretKeySeedNotFoundException(generation);
  auto& steps = full->second;
  const auto held = steps.find(generation);
  if (held != steps.end()) return held->second;
  // Only forward from the highest step: an earlier step cannot be had from
  // a later one, and one below the highest was either replaced or never
  // given.
  const auto highest = std::prev(steps.end());
  // With 0x0101 and 0x0105 held, a request for 0x0103 fails even though 0x0101 could be hashed
  // forward to it.
  if (highest->first >= generation) throw SecretKeySeedNotFoundException(generation);
  if (!remember) {
    // A copy by value, since the loop overwrites it at each step and the held seed must keep its
    // bytes.
    SecretKeySeed walk = *highest->second;
    while (walk.Generation() < generation) walk = ratchetOnce(walk);
    return std::make_shared<SecretKeySeed>(walk);
  }
  std::shared_ptr<SecretKeySeed> walk = highest->second;
  // Each pass stores one step, keyed one above the last, so ratchetOnce must advance the
  // generation by exactly one. From 0x0102 to 0x0104 it adds 0x0103 and 0x0104, and the result is
  // the stored object itself.
  while (walk->Generation() < generation) {
    auto& slot = steps[walk->Generation() + 1];
    if (!slot) slot = std::make_shared<SecretKeySeed>(ratchetOnce(*walk));
    walk = slot;
  }
  return walk;
}

// The caller holds mutex_. It uses find because operator[] would leave an empty inner map behind
// for a generation that is merely asked about.
bool SecretKeySeedBag::holdsLocked(uint32_t generation) const {
  const auto full = bag_.find(getBaseFullGeneration(generation));
  return full != bag_.end() && full->second.count(generation) != 0;
}

// --- SecretKeySeeds ------------------------------------------------------------

SecretKeySeeds::SecretKeySeeds(GlobalContext* gctx, const MeetingDesc& meeting)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "SecretKeySeeds"),
      meeting_(meeting) {
  seeds_.max_load_factor(1.0f);
}

SecretKeySeeds::~SecretKeySeeds() = default;

std::chrono::seconds SecretKeySeeds::Set(const std::shared_ptr<Context>& /*ctx*/,
                                         uint32_t generation, const SecretKeySeed& seed,
                                         bool immediate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    setLocked(generation, seed);
  }
  // Depends on the arguments alone, so setting a generation already held returns the same delay: 2
  // s for generation 3 when not immediate, 0 s for generation 1.
  return !immediate && generation >= 2 ? kSwitchDelay : std::chrono::seconds(0);
}

std::pair<uint32_t, std::chrono::seconds> SecretKeySeeds::GenerateNext(
    const std::shared_ptr<Context>& ctx) {
  // The host read waits for the main thread, so it comes before any lock.
  const std::vector<uint8_t> value = gctx_->GetVa()->GetMeetingValue(
      ctx, meeting_, constants::kMeetingValueKeyMeetingKeyGeneration);
  // No `listed` value is passed, so it counts as 0 and only the latest held and the published
  // generation decide.
  return GenerateNextAfter(
      ctx, meeting_seed::ReadSeedGeneration(std::string(value.begin(), value.end())));
}

std::pair<uint32_t, std::chrono::seconds> SecretKeySeeds::GenerateNextAfter(
    const std::shared_ptr<Context>& /*ctx*/, uint32_t published, uint32_t listed) {
  // Must come before the lock below: getNextGeneration takes mutex_ itself, and a std::mutex
  // cannot be locked twice by one thread.
  const uint32_t generation = getNextGeneration(published, listed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    setLocked(generation, SecretKeySeed::KeyGen(generation));
  }
  return {generation, generation >= 2 ? kSwitchDelay : std::chrono::seconds(0)};
}

const SecretKeySeed& SecretKeySeeds::Get(uint32_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = seeds_.find(generation);
  if (found == seeds_.end()) seedNotAvailable("Get", ". generation=" + std::to_string(generation));
  // The reference outlives the lock. That works because entries are never replaced and each seed
  // sits behind its own pointer, so a rehash does not move it.
  return *found->second;
}

const SecretKeySeed& SecretKeySeeds::GetLatest() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!latest_generation_) seedNotAvailable("GetLatest");
  // The entry exists whenever latest_generation_ is set, because setLocked stores the seed before
  // it updates the marker.
  return *seeds_.at(*latest_generation_);
}

bool SecretKeySeeds::Empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seeds_.empty();
}

uint32_t SecretKeySeeds::GetLatestGeneration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!latest_generation_) seedNotAvailable("GetLatestGeneration");
  return *latest_generation_;
}

uint32_t SecretKeySeeds::GetOldestGeneration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!oldest_generation_) seedNotAvailable("GetOldestGeneration");
  return *oldest_generation_;
}

bool SecretKeySeeds::WaitForGeneration(uint32_t generation, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return cv_.wait_until(lock, deadline, [&] { return seeds_.count(generation) != 0; });
}

// The caller holds mutex_. The first seed of a generation wins, and the two markers widen
// separately: setting 5 and then 3 gives latest 5 and oldest 3. A null marker means that nothing
// has been set yet.
void SecretKeySeeds::setLocked(uint32_t generation, const SecretKeySeed& seed) {
  if (seeds_.find(generation) == seeds_.end()) {
    seeds_.emplace(generation, std::make_unique<SecretKeySeed>(seed));
  }
  if (!latest_generation_ || *latest_generation_ < generation) {
    latest_generation_ = std::make_unique<uint32_t>(generation);
  }
  if (!oldest_generation_ || *oldest_generation_ > generation) {
    oldest_generation_ = std::make_unique<uint32_t>(generation);
  }
  cv_.notify_all();
}

// With 4 held, 6 listed and 100 published, latest becomes 6, the published value counts as 7 and
// the result is 8. With 2 published instead, 6 stays the highest and the result is 7.
uint32_t SecretKeySeeds::getNextGeneration(uint32_t published, uint32_t listed) {
  uint32_t latest = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (latest_generation_) latest = *latest_generation_;
  }
  // Kept for the error text, which reports what this store held before `listed` raised the value.
  const uint32_t held = latest;
  latest = std::max(latest, listed);
  // Anyone may write "mkg": a far-ahead value would use the generations up
  // (0xFFFFFFFF stops every rekey), so it counts only as far as one rekey
  // this client may have missed.
  const uint64_t counted = std::min<uint64_t>(published, uint64_t{latest} + 1);
  const uint64_t highest = std::max<uint64_t>(latest, counted);
  // Generations are never reused: past the last one there is no fresh
  // number, and wrapping to 0 or 1 would hand out an old generation again.
  if (highest >= std::numeric_limits<uint32_t>::max()) {
    throw InternalError(1,
                        "GenerateNext: no legacy meeting-key generation after 4294967295 "
                        "(published " +
                            std::to_string(published) + ", latest held " + std::to_string(held) +
                            ")",
                        error_reason::kNone);
  }
  return static_cast<uint32_t>(highest + 1);
}

}  // namespace halcyx
