#include "meeting/meeting_key_manager.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "meeting/key_generations.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace {

using Bytes = std::vector<uint8_t>;

// The last full generation: the one after it would wrap to 0 and hand out
// generations that were given before.
constexpr uint32_t kLastFullGeneration = 0xFFFFFF00;

// readMkg returns the bytes of "mkg" as the store holds them (empty when
// absent), so that the write that follows can be made conditional on them.
Bytes readMkg(GlobalContext* gctx, const std::shared_ptr<Context>& ctx,
              const MeetingDesc& meeting) {
  return gctx->GetVa()->GetMeetingValue(ctx, meeting,
                                        constants::kMeetingValueKeyMeetingKeyGeneration);
}

// publishedGeneration is the generation in "mkg" bytes: 0 when they are
// empty or do not parse. Anyone may write "mkg", so it is a hint only.
uint32_t publishedGeneration(const Bytes& mkg) {
  return meeting_seed::ReadSeedGeneration(std::string(mkg.begin(), mkg.end()));
}

int64_t monotonicNow(GlobalContext* gctx) { return gctx->GetClock()->MonotonicTime(); }

// reachFrom is the highest generation "mkg" may name and still count, seen
// from generation `from`: the last step of the full generation after it.
uint32_t reachFrom(uint32_t from) {
  return static_cast<uint32_t>(std::min<uint64_t>(
      uint64_t{getBaseFullGeneration(from)} + 2 * uint64_t{kFullGenerationStep} - 1,
      std::numeric_limits<uint32_t>::max()));
}

}  // namespace

template <typename Seeds>
bool KeyManagerParts<Seeds>::publish(const std::shared_ptr<Context>& ctx, uint32_t generation,
                                     Bytes expected) {
  const std::string serialised = meeting_seed::SerializeSeedMetadata(generation);
  const Bytes value(serialised.begin(), serialised.end());
  for (int attempt = 1;; ++attempt) {
    try {
      setter_->SetMeetingValue(ctx, meeting_, constants::kMeetingValueKeyMeetingKeyGeneration,
                               value, expected, kMkgWriteTimeout);
      return true;
    } catch (const SetMeetingValueException&) {
      // Refused (the store moved since it was read), lost, or slow.
    }
    // A write that was only slow is in the store by now: the host runs the
    // read after it.
    const Bytes now = readMkg(gctx_, ctx, meeting_);
    if (now == value) return true;
    // A later generation stays: "mkg" never moves back through this
    // leader, whoever wrote it.
    if (attempt == kMkgWriteAttempts || publishedGeneration(now) >= generation) return false;
    expected = now;
  }
}

template class KeyManagerParts<SecretKeySeedBag>;
template class KeyManagerParts<SecretKeySeeds>;

IMeetingKeyManager::~IMeetingKeyManager() = default;

// --- MeetingKeyManager ---------------------------------------------------------

MeetingKeyManager::~MeetingKeyManager() = default;

std::shared_ptr<SecretKeySeed> MeetingKeyManager::heldOffSeed(const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hold_off_deadline_ns_ <= monotonicNow(gctx_)) return nullptr;
  return seeds_->GetAndRemember(ctx, current_full_generation_);
}

uint32_t MeetingKeyManager::latestHeld() {
  try {
    return seeds_->GetLatest()->Generation();
  } catch (const std::exception&) {
    return 0;  // an empty bag
  }
}

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& ctx) {
  if (auto seed = heldOffSeed(ctx)) return seed;
  std::unique_lock<std::mutex> mkg_lock(mkg_mutex_);
  // A full rekey may have ended while this call waited for the lock.
  if (auto seed = heldOffSeed(ctx)) return seed;
  const Bytes read = readMkg(gctx_, ctx, meeting_);
  const uint32_t published = publishedGeneration(read);
  const uint32_t latest = latestHeld();
  // A published step counts only within the full generation of the newest
  // seed held, the one this leader can ratchet; anything else in "mkg" is
  // not this leader's to follow.
  const bool ours =
      latest != 0 && getBaseFullGeneration(published) == getBaseFullGeneration(latest);
  const uint32_t g = ours && published > latest ? published : latest;
  // A later full generation within reach (the list's, or one past what is
  // held or listed) may be one the others seal with: a step of an older one
  // would move "mkg" back under them. Only a full rekey goes past it.
  const bool later_in_reach =
      !ours && published > latest && published <= reachFrom(std::max(latest, listGeneration()));
  std::shared_ptr<SecretKeySeed> seed;
  // With nothing to ratchet from, or the ratchet used up, the newcomer is
  // keyed by a full rekey.
  if (latest != 0 && !later_in_reach && isRatchetable(g)) {
    const uint32_t next = getNextRatchetGeneration(g);
    // The step is derived before it is published, so "mkg" never names a
    // step that this leader cannot give.
    seed = seeds_->GetAndRemember(ctx, next);
    // The others learn the step from "mkg" alone: unpublished, the
    // newcomer's frames would reach nobody, so a full rekey keys it.
    if (!publish(ctx, next, read)) seed = nullptr;
  }
  if (seed) return seed;
  mkg_lock.unlock();
  rekey_->ForceRekey(ctx);
  return nullptr;
}

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> mkg_lock(mkg_mutex_);
  const Bytes read = readMkg(gctx_, ctx, meeting_);
  const uint32_t published = publishedGeneration(read);
  // Past the newest seed held: a full generation made by a rekey whose
  // publication failed is never made again with other bytes. Past the
  // list's too: a new leader that was never keyed holds no seed, and the
  // followers refuse a generation below the one they seal with. "mkg" may
  // move it on by one full generation at most, for a rekey whose box this
  // client never got: a value further ahead, from anyone, would only use
  // the generations up. So "mkg" is never written lower than a value within
  // that reach.
  const uint32_t latest = latestHeld();
  const uint32_t from = std::max(latest, listGeneration());
  const uint32_t highest = std::max(from, std::min(published, reachFrom(from)));
  if (getBaseFullGeneration(highest) == kLastFullGeneration) {
    throw InternalError(1,
                        "GetNextFullRekeySKS: no full generation after " +
                            toHex32(kLastFullGeneration) + " (published " + toHex32(published) +
                            ", latest held " + toHex32(latest) + ")",
                        error_reason::kNone);
  }
  const uint32_t next = getNextFullGeneration(highest);
  seeds_->Upsert(ctx, SecretKeySeed::KeyGen(next));
  // Unpublished, the generation still goes out in its boxes: followers
  // take full generations from those alone, and a later leader goes past
  // the seeds it holds.
  publish(ctx, next, read);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    current_full_generation_ = next;
    const int64_t now = monotonicNow(gctx_);
    hold_off_deadline_ns_ = isFirstGeneration(next) ? now : now + kHoldOffNs;
  }
  return seeds_->GetAndRemember(ctx, next);
}

// --- LegacyMeetingKeyManager ---------------------------------------------------

LegacyMeetingKeyManager::~LegacyMeetingKeyManager() = default;

std::shared_ptr<SecretKeySeed> LegacyMeetingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& ctx) {
  if (rekey_->ScheduleRekeyForJoin()) return nullptr;
  // Before the first generation is made a full rekey keys the newcomer, as
  // with the ratchet.
  if (seeds_->Empty()) {
    rekey_->ForceRekey(ctx);
    return nullptr;
  }
  return std::make_shared<SecretKeySeed>(seeds_->GetLatest());
}

std::shared_ptr<SecretKeySeed> LegacyMeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> mkg_lock(mkg_mutex_);
  const Bytes read = readMkg(gctx_, ctx, meeting_);
  const uint32_t generation =
      seeds_->GenerateNextAfter(ctx, publishedGeneration(read), listGeneration()).first;
  // As with the ratchet, the boxes carry the generation whether or not it
  // is published.
  publish(ctx, generation, read);
  return std::make_shared<SecretKeySeed>(seeds_->Get(generation));
}

}  // namespace halcyx
