/*
 * Answers key requests by reaching through MeetingTestAccess into the meeting's seed bag or its
 * legacy seeds. A full rekey adds a seed there, and a later newcomer request finds it as the
 * newest, so the two meet only in those stores.
 */
#include "support/meeting/dealing_key_manager.h"

#include "meeting/key_generations.h"
#include "support/meeting/meeting_access.h"

namespace halcyx {

DealingKeyManager::~DealingKeyManager() = default;

std::shared_ptr<SecretKeySeed> DealingKeyManager::GetSKSForNewParticipant(
    const std::shared_ptr<Context>& /*ctx*/) {
  ++newcomer_calls;
  // Stays outside the try, so an exception from the hook reaches the caller instead of becoming
  // null.
  if (on_newcomer) on_newcomer();
  try {
    if (MeetingTestAccess::Flags(meeting_).ratchet) {
      return MeetingTestAccess::SeedBag(meeting_).GetLatest();
    }
    return std::make_shared<SecretKeySeed>(MeetingTestAccess::LegacySeeds(meeting_).GetLatest());
  } catch (const std::exception&) {
    return nullptr;
  }
}

void DealingKeyManager::OnParticipantLeft(const std::shared_ptr<Context>& /*ctx*/) {
  ++left_calls;
}

std::shared_ptr<SecretKeySeed> DealingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx) {
  ++full_calls;
  if (refuse_full) return nullptr;
  if (!MeetingTestAccess::Flags(meeting_).ratchet) {
    SecretKeySeeds& seeds = MeetingTestAccess::LegacySeeds(meeting_);
    // The first half of GenerateNext's pair is the key under which Get finds the new seed again.
    return std::make_shared<SecretKeySeed>(seeds.Get(seeds.GenerateNext(ctx).first));
  }
  SecretKeySeedBag& bag = MeetingTestAccess::SeedBag(meeting_);
  uint32_t generation = 256;
  try {
    generation = getNextFullGeneration(bag.GetLatest()->Generation());
  } catch (const std::exception&) {
    // Nothing held yet: the meeting's first generation.
  }
  bag.Upsert(ctx, SecretKeySeed::KeyGen(generation));
  return bag.GetAndRemember(ctx, generation);
}

}  // namespace halcyx
