#include "meeting/meeting_key_manager.h"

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

// getMVGen is the generation in "mkg" bytes; empty bytes are generation 0.
// Bytes that do not parse throw ProtobufParseException 6001.
uint32_t getMVGen(const Bytes& mkg) {
  return protoParseFromString<client::MeetingSeedMetadata>(bytesToProtoBytes(mkg)).generation();
}

// setMVGen publishes `generation` in "mkg", conditional on the store still
// holding `read`, and returns once the host has echoed it. An absent value
// cannot be named as the expected one, so the first write is plain. Throws
// what the acknowledged setter throws; a store that moved on meanwhile
// refuses the write and the setter times out.
void setMVGen(IMeetingValueSetter* setter, const std::shared_ptr<Context>& ctx,
              const MeetingDesc& meeting, uint32_t generation, const Bytes& read) {
  const std::string value = meeting_seed::SerializeSeedMetadata(generation);
  setter->SetMeetingValue(ctx, meeting, constants::kMeetingValueKeyMeetingKeyGeneration,
                          Bytes(value.begin(), value.end()), read,
                          OutboundMeetingValue::kDefaultTimeout);
}

int64_t monotonicNow(GlobalContext* gctx) { return gctx->GetClock()->MonotonicTime(); }

}  // namespace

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
  const uint32_t published = getMVGen(read);
  const uint32_t latest = latestHeld();
  const uint32_t g = published > latest ? published : latest;
  if (!isRatchetable(g)) {
    mkg_lock.unlock();
    rekey_->ForceRekey(ctx);
    return nullptr;
  }
  const uint32_t next = getNextRatchetGeneration(g);
  // The step is derived before it is published, so "mkg" never names a
  // step that this leader cannot give.
  std::shared_ptr<SecretKeySeed> seed = seeds_->GetAndRemember(ctx, next);
  setMVGen(setter_, ctx, meeting_, next, read);
  return seed;
}

std::shared_ptr<SecretKeySeed> MeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> mkg_lock(mkg_mutex_);
  const Bytes read = readMkg(gctx_, ctx, meeting_);
  const uint32_t published = getMVGen(read);
  // Past the newest seed held too: a full generation made by a rekey whose
  // write failed is never made again with other bytes.
  const uint32_t latest = latestHeld();
  const uint32_t highest = published > latest ? published : latest;
  if (getBaseFullGeneration(highest) == kLastFullGeneration) {
    throw InternalError(1,
                        "GetNextFullRekeySKS: no full generation after " +
                            toHex32(kLastFullGeneration) + " (published " + toHex32(published) +
                            ", latest held " + toHex32(latest) + ")",
                        error_reason::kNone);
  }
  const uint32_t next = getNextFullGeneration(highest);
  seeds_->Upsert(ctx, SecretKeySeed::KeyGen(next));
  setMVGen(setter_, ctx, meeting_, next, read);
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
    const std::shared_ptr<Context>& /*ctx*/) {
  if (rekey_->ScheduleRekeyForJoin()) return nullptr;
  return std::make_shared<SecretKeySeed>(seeds_->GetLatest());
}

std::shared_ptr<SecretKeySeed> LegacyMeetingKeyManager::GetNextFullRekeySKS(
    const std::shared_ptr<Context>& ctx) {
  std::lock_guard<std::mutex> mkg_lock(mkg_mutex_);
  // The store reads "mkg" again to draw the generation; under the lock
  // nothing of this meeting writes it in between, and a write from
  // elsewhere makes the conditional write below fail.
  const Bytes read = readMkg(gctx_, ctx, meeting_);
  const uint32_t generation = seeds_->GenerateNext(ctx).first;
  setMVGen(setter_, ctx, meeting_, generation, read);
  return std::make_shared<SecretKeySeed>(seeds_->Get(generation));
}

}  // namespace halcyx
