#include "lpl/participant_key_packs.h"

#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/meeting_seed/key_pack.h"

namespace halcyx {

namespace {
constexpr int32_t kMappingNotFoundReason = 48;
constexpr int32_t kMappingMismatchReason = 47;
}  // namespace

ParticipantKeyPacks::ParticipantKeyPacks(GlobalContext* gctx, const MeetingDesc& meeting)
    : Contextified(gctx), LabelingLogger(gctx->GetLogOrNull(), "PKPS"), meeting_(meeting) {}

ParticipantKeyPacks::~ParticipantKeyPacks() = default;

tarnik::Hash32 ParticipantKeyPacks::MakeHash(const client::ParticipantKeyPackP2& pack) {
  return KeyPackHash(pack);
}

void ParticipantKeyPacks::notFound(const std::string& operation) {
  throw ClientException(2, operation + ": ParticipantKeyPackMapping not found",
                        kMappingNotFoundReason);
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::GetForMeetingParticipant(
    const std::shared_ptr<Context>& /*ctx*/, const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto hash = participants_.find(participant.ToMapKey());
  if (hash != participants_.end()) {
    const auto pack = packs_.find(hash->second);
    if (pack != packs_.end()) return pack->second;
  }
  notFound("GetForMeetingParticipant");
}

std::vector<ParticipantKeyPacks::PKP> ParticipantKeyPacks::GetWithPKPHashes(
    const std::shared_ptr<Context>& /*ctx*/, const std::vector<tarnik::Hash32>& hashes,
    PKPVerifyMode /*mode*/) {
  std::vector<PKP> result;
  result.reserve(hashes.size());
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& hash : hashes) {
    const auto pack = packs_.find(hash);
    if (pack == packs_.end()) notFound("GetWithPKPHashes");
    result.push_back(pack->second);
  }
  return result;
}

ParticipantKeyPacks::PKP ParticipantKeyPacks::GetWithPKPHash(const std::shared_ptr<Context>& ctx,
                                                             const tarnik::Hash32& hash,
                                                             PKPVerifyMode mode) {
  try {
    return GetWithPKPHashes(ctx, {hash}, mode).front();
  } catch (const ClientException&) {
    notFound("GetWithPKPHash");
  }
}

ParticipantKeyPacks::PKP ParticipantKeyPacks::IncomingPKPHash(const std::shared_ptr<Context>& ctx,
                                                              const tarnik::Hash32& hash,
                                                              PKPVerifyMode mode) {
  PKP pack = [&] {
    try {
      return GetWithPKPHashes(ctx, {hash}, mode).front();
    } catch (const ClientException&) {
      notFound("IncomingPKPHash");
    }
  }();
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.emplace(pack.ToMapKey(), hash);
  return pack;
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::IncomingPKPMapping(
    const std::shared_ptr<Context>& /*ctx*/, const MeetingParticipant& sender,
    const client::ParticipantKeyPackMapping& mapping) {
  const tarnik::Hash32 hash = protoBytesToHash(mapping.pkp_hash());
  std::lock_guard<std::mutex> lock(mutex_);
  const auto known = participants_.find(sender.ToMapKey());
  if (known != participants_.end() && known->second != hash) {
    throw InternalError(1, "non-first IncomingPKPMapping with unmatched pkp hash",
                        kMappingMismatchReason);
  }
  const auto pack = packs_.find(hash);
  if (known == participants_.end() || pack == packs_.end()) notFound("IncomingPKPMapping");
  return pack->second;
}

void ParticipantKeyPacks::IncomingPKPData(const std::shared_ptr<Context>& /*ctx*/,
                                          const client::ParticipantKeyPackP2& /*pack*/,
                                          PKPVerifyMode /*mode*/) {}

ParticipantInfoUser makeParticipantInfoUserFromPKP(const ParticipantKeyPacks::PKP& pack,
                                                   const ParticipantProfile& profile) {
  MeetingParticipant participant;
  participant.u = pack.meeting_user_id;
  participant.uqid = pack.uqid;
  participant.hwid = pack.hwid;
  participant.profile = profile;
  return ParticipantInfoUser(
      pack.uid, participant, hashToProtoBytes(pack.hash), pack.device_signing_key.PublicKeyHex(),
      false, pack.untrusted_hx_device_id,
      ParticipantInfoUserIdentity(pack.identity_visibility, pack.identity_info));
}

}  // namespace halcyx
