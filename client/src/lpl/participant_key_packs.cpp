#include "lpl/participant_key_packs.h"

#include <exception>
#include <optional>

#include "core/board_tasks.h"
#include "core/user_services.h"
#include "core/vexo_app_adapter.h"
#include "foundation/errors.h"
#include "foundation/hex.h"
#include "foundation/proto_bytes.h"
#include "keys/lifespan.h"
#include "protocol/dizu/dizu.h"
#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/meeting_seed/key_pack.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/signed_material/signed_material.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {

namespace {
constexpr int32_t kBoardMismatchReason = 40;
constexpr int32_t kMappingEmptyReason = 41;
constexpr int32_t kMappingNotFoundReason = 48;
constexpr int32_t kMappingMismatchReason = 47;
constexpr int32_t kPackHashMismatchReason = 42;
constexpr int32_t kParticipantMismatchReason = 43;
constexpr int32_t kAnnexHashMismatchReason = 44;
constexpr int32_t kSignatureExpiredCode = 3006;
constexpr char kKeyName[] = "from_string: PublicKey k";
constexpr char kInner[] = "verifyParticipantKeyPackInner: ";

std::string hashHex(const tarnik::Hash32& hash) {
  return hexEncode(std::vector<uint8_t>(hash.begin(), hash.end()));
}

MeetingParticipant participantOf(const client::ParticipantKeyPackP2& pack) {
  MeetingParticipant participant;
  participant.u = MeetingUserID(
      std::vector<uint8_t>(pack.meeting_user_id().begin(), pack.meeting_user_id().end()));
  participant.uqid = pack.uqid();
  participant.hwid = pack.hwid();
  return participant;
}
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

SigningKeyVerifyingOnly ParticipantKeyPacks::verifyAndGetDeviceKey(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const client::DeviceKeyAnnouncement& announcement, PKPVerifyMode mode) {
  const SigningKeyVerifyingOnly verifying =
      SigningKeyVerifyingOnly::FromKeyBytes(announcement.device_key());
  if (mode == PKPVerifyMode_NoBinding) return verifying;
  const tarnik::signing::PublicKey device_key = verifying.PublicKey();

  const auto request =
      meetingBindingRequestDizu(UserID(announcement.uid()), participant, device_key, meeting_);
  meeting_binding::VerifyBindingRequest(request, announcement.user_sig());
  const tarnik::signing::DetachedSig user_sig = pkps::ReadSignatureField(announcement.user_sig());
  const int64_t start = announcement.lifespan().start();
  const int64_t end = announcement.lifespan().end();
  gctx_->GetServerKeys()->VerifyServerSignature(
      ctx, constants::kLabel1SharedServerSigMeetingBinding,
      [&](const tarnik::signing::PublicKey& server_key) {
        return dizu::DizuHash(meetingBindingDizu(request, user_sig, start, end, server_key));
      },
      pkps::ReadSignatureField(announcement.server_sig()), start);
  if (Lifespan(announcement.lifespan()).Expired(gctx_->GetClock())) {
    throw ClientException(kSignatureExpiredCode,
                          "verifyAndGetDeviceKey: signature is not valid at this time point", 0);
  }
  return verifying;
}

ParticipantKeyPacks::PKP ParticipantKeyPacks::verifyParticipantKeyPackInner(
    const std::shared_ptr<Context>& ctx, const client::ParticipantKeyPackP2& pack,
    const tarnik::Hash32& expected_hash, const MeetingParticipant* expected_participant,
    PKPVerifyMode mode) {
  const tarnik::Hash32 actual = MakeHash(pack);
  if (actual != expected_hash) {
    throw ClientException(1,
                          std::string(kInner) + "actual PKP hash " + hashHex(actual) +
                              " doesn't match expected PKP hash " + hashHex(expected_hash),
                          kPackHashMismatchReason);
  }
  const MeetingParticipant participant = participantOf(pack);
  if (expected_participant != nullptr &&
      !key_pack_p2::MatchesParticipant(pack, *expected_participant)) {
    throw ClientException(1,
                          std::string(kInner) + "unexpected uid, muid, or unique_uid. check_mp=" +
                              expected_participant->printf_short() +
                              "; mp=" + participant.printf_short(),
                          kParticipantMismatchReason);
  }
  const SigningKeyVerifyingOnly device_key =
      verifyAndGetDeviceKey(ctx, participant, pack.device_key_announcement(), mode);
  const auto encryption_key = tarnik::encryption::asymmetric::PublicKey::from_bytes(
      pack.encryption_key_announcement().encryption_key(), kKeyName);
  if (mode == PKPVerifyMode_Full) {
    device_key.Verify(
        constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
        encKeyAnnounceAssociatedHash(meeting_, participant, device_key.PublicKey(), encryption_key),
        pkps::ReadSignatureField(pack.encryption_key_announcement().sig()));
    key_pack_p2::VerifyIdentityAnnouncement(pack, device_key.PublicKey());
  }
  if (!key_pack_p2::AnnexHashMatches(pack)) {
    throw ClientException(1,
                          std::string(kInner) + "hash mismatch on PKP annex for mp=" +
                              participant.printf() + " annex='" + hexEncode(pack.spare_bytes()) +
                              "' has_annex_1=" + (pack.has_annex_1() ? "true" : "false") +
                              " dizu=" + hashHex(key_pack_p2::AnnexHash(pack.annex_1())),
                          kAnnexHashMismatchReason);
  }

  PKP pkp{expected_hash,  encryption_key,
          device_key,     UserID(pack.device_key_announcement().uid()),
          pack.hwid(),    participant.u,
          pack.uqid(),    HXDeviceID(),
          IdentityInfo(), IdentityVisibility()};
  if (const std::optional<uint32_t> cloud = key_pack_p2::AnnouncedCloudId(pack)) {
    pkp.identity_visibility.visible = true;
    pkp.identity_info.value = *cloud;
  }
  return pkp;
}

ParticipantKeyPacks::PKP ParticipantKeyPacks::verifyParticipantKeyPack(
    const std::shared_ptr<Context>& ctx, const client::ParticipantKeyPackP2& pack,
    const tarnik::Hash32& expected_hash, const MeetingParticipant* expected_participant,
    PKPVerifyMode mode) {
  try {
    return verifyParticipantKeyPackInner(ctx, pack, expected_hash, expected_participant, mode);
  } catch (...) {
    // Before any server key is verified a failure says more about this
    // client's start than about the peer, so it is not reported.
    const auto keys = gctx_->HasServerKeys() ? gctx_->GetServerKeys() : nullptr;
    if (keys != nullptr && !keys->GetVerifiedServerSigningKeys().empty() && gctx_->HasTelemetry()) {
      gctx_->GetTelemetry()->QueueUnexpectedError(
          ctx, MeetingUserID(), UserID(pack.device_key_announcement().uid()), participantOf(pack).u,
          meeting_.mid, halcyxd::v1::UE_PKPVERIFY, std::current_exception());
    }
    throw;
  }
}

std::vector<client::ParticipantKeyPackP2> ParticipantKeyPacks::getPKPs(
    const std::shared_ptr<Context>& ctx, const std::vector<tarnik::Hash32>& hashes) {
  std::vector<std::string> keys;
  keys.reserve(hashes.size());
  for (const auto& hash : hashes) keys.push_back(pkpHashToMeetingValueKey(hash));
  const auto values =
      gctx_->GetVa()->PollForMeetingValues(ctx, meeting_, keys, poll_for_meeting_value_timeout);
  std::vector<client::ParticipantKeyPackP2> packs;
  packs.reserve(values.size());
  for (const auto& value : values) {
    packs.push_back(key_pack_p2::ParseParticipantKeyPack(std::string(value.begin(), value.end())));
  }
  return packs;
}

client::ParticipantKeyPackP2 ParticipantKeyPacks::getPKP(const std::shared_ptr<Context>& ctx,
                                                         const tarnik::Hash32& hash) {
  std::vector<client::ParticipantKeyPackP2> packs = getPKPs(ctx, {hash});
  if (packs.empty()) notFound("getPKP");
  return std::move(packs.front());
}

std::string ParticipantKeyPacks::getFromBoard(const std::shared_ptr<Context>& ctx,
                                              const std::string& kind,
                                              const MeetingParticipant& sender) {
  const BulletinBoardFilter filter{&kind, &sender};
  const std::vector<BulletinBoardItem> items =
      GetFromBoardTask::RunSync(*gctx_->GetManager(), ctx, meeting_, filter);
  if (items.empty()) return "";
  // The host is trusted to filter, but a post it hands over under the wrong
  // name would bind another participant's pack to this one.
  const BulletinBoardItem& first = items.front();
  if (first.category != kind) {
    throw ClientException(1, "getFromBoard: category mismatch on board fetch",
                          kBoardMismatchReason);
  }
  if (first.sender != sender) {
    throw ClientException(1, "getFromBoard: user mismatch on board fetch", kBoardMismatchReason);
  }
  return std::string(first.payload.begin(), first.payload.end());
}

tarnik::Hash32 ParticipantKeyPacks::getPKPHashForMeetingParticipant(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant) {
  const std::string payload =
      getFromBoard(ctx, constants::kBoardCategoryParticipantKeyPack, participant);
  if (payload.empty()) {
    throw ClientException(2, "getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty",
                          kMappingEmptyReason);
  }
  return meeting_seed::ReadKeyPackMapping(payload);
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::fetchForParticipant(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const tarnik::Hash32& hash) {
  const client::ParticipantKeyPackP2 pack = getPKP(ctx, hash);
  Entry entry{verifyParticipantKeyPack(ctx, pack, hash, &participant, PKPVerifyMode_Full), pack,
              PKPVerifyMode_Full};
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.emplace(participant.ToMapKey(), hash);
  return insertLocked(std::move(entry)).pkp;
}

const ParticipantKeyPacks::Entry& ParticipantKeyPacks::insertLocked(Entry entry) {
  const auto found = packs_.find(entry.pkp.hash);
  if (found == packs_.end()) {
    const tarnik::Hash32 hash = entry.pkp.hash;
    return packs_.emplace(hash, std::move(entry)).first->second;
  }
  // The verified content of a pack does not depend on the mode, so marking
  // an entry as fully checked changes nothing a reference already sees.
  if (entry.mode == PKPVerifyMode_Full) found->second.mode = PKPVerifyMode_Full;
  return found->second;
}

const ParticipantKeyPacks::PKP* ParticipantKeyPacks::fullyVerifiedLocked(
    const tarnik::Hash32& hash) const {
  const auto found = packs_.find(hash);
  if (found == packs_.end() || found->second.mode != PKPVerifyMode_Full) return nullptr;
  return &found->second.pkp;
}

const ParticipantKeyPacks::PKP* ParticipantKeyPacks::fullyVerified(
    const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash) {
  client::ParticipantKeyPackP2 pack;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const PKP* verified = fullyVerifiedLocked(hash)) return verified;
    const auto found = packs_.find(hash);
    if (found == packs_.end()) return nullptr;
    pack = found->second.pack;
  }
  Entry entry{verifyParticipantKeyPack(ctx, pack, hash, nullptr, PKPVerifyMode_Full), pack,
              PKPVerifyMode_Full};
  std::lock_guard<std::mutex> lock(mutex_);
  return &insertLocked(std::move(entry)).pkp;
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::GetForMeetingParticipant(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant) {
  std::optional<tarnik::Hash32> hash;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = participants_.find(participant.ToMapKey());
    if (found != participants_.end()) hash = found->second;
  }
  if (hash) {
    if (const PKP* pack = fullyVerified(ctx, *hash)) return *pack;
  }
  return fetchForParticipant(ctx, participant, getPKPHashForMeetingParticipant(ctx, participant));
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::CachedForMeetingParticipant(
    const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto recorded = participants_.find(participant.ToMapKey());
  if (recorded != participants_.end()) {
    if (const PKP* verified = fullyVerifiedLocked(recorded->second)) return *verified;
  }
  notFound("CachedForMeetingParticipant");
}

void ParticipantKeyPacks::PrefetchPKPHashes(const std::shared_ptr<Context>& ctx,
                                            const std::vector<tarnik::Hash32>& hashes,
                                            PKPVerifyMode mode) {
  if (hashes.empty()) return;
  std::vector<tarnik::Hash32> missing;
  std::vector<tarnik::Hash32> recheck;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& hash : hashes) {
      const auto found = packs_.find(hash);
      if (found == packs_.end()) {
        missing.push_back(hash);
      } else if (mode == PKPVerifyMode_Full && found->second.mode != PKPVerifyMode_Full) {
        recheck.push_back(hash);
      }
    }
  }
  for (const auto& hash : recheck) fullyVerified(ctx, hash);
  if (missing.empty()) return;
  const auto fetched = getPKPs(ctx, missing);
  std::vector<Entry> verified;
  verified.reserve(fetched.size());
  for (size_t i = 0; i < fetched.size() && i < missing.size(); ++i) {
    verified.push_back(Entry{verifyParticipantKeyPack(ctx, fetched[i], missing[i], nullptr, mode),
                             fetched[i], mode});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& entry : verified) insertLocked(std::move(entry));
}

std::vector<ParticipantKeyPacks::PKP> ParticipantKeyPacks::GetWithPKPHashes(
    const std::shared_ptr<Context>& ctx, const std::vector<tarnik::Hash32>& hashes,
    PKPVerifyMode mode) {
  if (hashes.empty()) return {};
  PrefetchPKPHashes(ctx, hashes, mode);
  std::vector<PKP> result;
  result.reserve(hashes.size());
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& hash : hashes) {
    const auto found = packs_.find(hash);
    if (found == packs_.end()) notFound("GetWithPKPHashes");
    result.push_back(found->second.pkp);
  }
  return result;
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::getOne(const std::shared_ptr<Context>& ctx,
                                                            const tarnik::Hash32& hash,
                                                            PKPVerifyMode mode,
                                                            const std::string& operation) {
  {
    // The common case, a pack cached in a mode that serves: no poll, no
    // copy.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = packs_.find(hash);
    if (found != packs_.end() &&
        (mode != PKPVerifyMode_Full || found->second.mode == PKPVerifyMode_Full)) {
      return found->second.pkp;
    }
  }
  try {
    PrefetchPKPHashes(ctx, {hash}, mode);
  } catch (const ClientException& e) {
    if (e.reason() != kMappingNotFoundReason) throw;
    notFound(operation);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = packs_.find(hash);
  if (found == packs_.end()) notFound(operation);
  return found->second.pkp;
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::GetWithPKPHash(
    const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash, PKPVerifyMode mode) {
  return getOne(ctx, hash, mode, "GetWithPKPHash");
}

void ParticipantKeyPacks::indexLocked(const PKP& pack, const tarnik::Hash32& hash) {
  const MeetingParticipant::MapKey key = pack.ToMapKey();
  auto found = participants_.find(key);
  if (found == participants_.end()) {
    participants_.emplace(key, hash);
    return;
  }
  if (found->second != hash) {
    throw InternalError(
        1, "IncomingPKPHashes mismatch: " + hashHex(found->second) + " != " + hashHex(hash),
        kMappingMismatchReason);
  }
}

std::vector<ParticipantKeyPacks::PKP> ParticipantKeyPacks::IncomingPKPHashes(
    const std::shared_ptr<Context>& ctx, const std::vector<tarnik::Hash32>& hashes,
    PKPVerifyMode mode) {
  std::vector<PKP> packs = GetWithPKPHashes(ctx, hashes, mode);
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < packs.size() && i < hashes.size(); ++i) indexLocked(packs[i], hashes[i]);
  return packs;
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::IncomingPKPHash(
    const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash, PKPVerifyMode mode) {
  const PKP& pack = getOne(ctx, hash, mode, "IncomingPKPHash");
  std::lock_guard<std::mutex> lock(mutex_);
  indexLocked(pack, hash);
  return pack;
}

const ParticipantKeyPacks::PKP& ParticipantKeyPacks::IncomingPKPMapping(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
    const client::ParticipantKeyPackMapping& mapping) {
  const tarnik::Hash32 hash = protoBytesToHash(mapping.pkp_hash());
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = participants_.find(sender.ToMapKey());
    if (found != participants_.end() && found->second != hash) {
      throw InternalError(1, "non-first IncomingPKPMapping with unmatched pkp hash",
                          kMappingMismatchReason);
    }
    known = found != participants_.end();
    // A rekey asks for every keyed participant's pack, nearly always cached
    // and fully verified: found under the same lock.
    if (known) {
      if (const PKP* verified = fullyVerifiedLocked(hash)) return *verified;
    }
  }
  if (known) {
    if (const PKP* pack = fullyVerified(ctx, hash)) return *pack;
  }
  // A sender not yet indexed takes the path of a lookup by participant even
  // when the hash is cached: the pack is fetched and checked against the
  // sender, and the entry cached first stays.
  return fetchForParticipant(ctx, sender, hash);
}

void ParticipantKeyPacks::IncomingPKPData(const std::shared_ptr<Context>& ctx,
                                          const client::ParticipantKeyPackP2& pack,
                                          PKPVerifyMode mode) {
  const tarnik::Hash32 hash = MakeHash(pack);
  Entry entry{verifyParticipantKeyPack(ctx, pack, hash, nullptr, mode), pack, mode};
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.emplace(entry.pkp.ToMapKey(), hash);
  insertLocked(std::move(entry));
}

void ParticipantKeyPacks::ForgetParticipant(const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.erase(participant.ToMapKey());
}

ParticipantInfoUser makeParticipantInfoUserFromPKP(const ParticipantKeyPacks::PKP& pack,
                                                   const ParticipantProfile& profile) {
  MeetingParticipant participant;
  participant.u = pack.meeting_user_id;
  participant.uqid = pack.uqid;
  participant.hwid = pack.hwid;
  participant.profile = profile;
  // A record made from a verified pack carries status 1 in its
  // force_visible slot.
  return ParticipantInfoUser(
      pack.uid, participant, hashToProtoBytes(pack.hash), pack.device_signing_key.PublicKeyHex(),
      true, pack.untrusted_hx_device_id,
      ParticipantInfoUserIdentity(pack.identity_visibility, pack.identity_info));
}

}  // namespace halcyx
