/*
 * Fetches participants' key packs, checks them against their hashes and signatures and caches
 * those that pass. Lookups run by hash; a lookup by participant first finds the hash, in
 * participants_ or in a post on the board. participants_ pins a participant to the first hash
 * recorded for it, while owners_ tells which of its packs is cached, and the two can differ.
 * Values are read and packs checked with mutex_ released, so what was found before may have
 * changed when a method locks again to store. Methods ending in Locked need the mutex held by
 * their caller.
 */
#include "lpl/participant_key_packs.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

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
// getOne recognises a missing pack by this reason alone; another failure thrown with it would be
// reported there as not found.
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

// Takes the participant as the pack states it and checks nothing, which is why it also serves the
// error report of a pack that failed.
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

// Throws in every case; callers rely on that and go on as if the pack were there.
void ParticipantKeyPacks::notFound(const std::string& operation) {
  throw ClientException(2, operation + ": ParticipantKeyPackMapping not found",
                        kMappingNotFoundReason);
}

SigningKeyVerifyingOnly ParticipantKeyPacks::verifyAndGetDeviceKey(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const client::DeviceKeyAnnouncement& announcement, PKPVerifyMode mode) {
  const SigningKeyVerifyingOnly verifying =
      SigningKeyVerifyingOnly::FromKeyBytes(announcement.device_key());
  // In this mode the key is only parsed: no signature ties it to the uid, the participant or the
  // meeting, and the lifespan is not looked at.
  if (mode == PKPVerifyMode_NoBinding) return verifying;
  const tarnik::signing::PublicKey device_key = verifying.PublicKey();

  const auto request =
      meetingBindingRequestDizu(UserID(announcement.uid()), participant, device_key, meeting_);
  // The user's signature covers the binding request. It then becomes part of the statement checked
  // against the server's signature below, so that one covers the request and the user's signature
  // together.
  meeting_binding::VerifyBindingRequest(request, announcement.user_sig());
  const tarnik::signing::DetachedSig user_sig = pkps::ReadSignatureField(announcement.user_sig());
  const int64_t start = announcement.lifespan().start();
  const int64_t end = announcement.lifespan().end();
  // The signed statement contains the server key itself, so its hash differs from key to key.
  // Hence a callback that builds the hash for a given key instead of one hash made beforehand.
  gctx_->GetServerKeys()->VerifyServerSignature(
      ctx, constants::kLabel1SharedServerSigMeetingBinding,
      [&](const tarnik::signing::PublicKey& server_key) {
        return dizu::DizuHash(meetingBindingDizu(request, user_sig, start, end, server_key));
      },
      pkps::ReadSignatureField(announcement.server_sig()), start);
  // Checked last, because start and end are read from the announcement and mean something only
  // once the server's signature over them has held.
  if (Lifespan(announcement.lifespan()).Expired(gctx_->GetClock())) {
    throw ClientException(kSignatureExpiredCode,
                          "verifyAndGetDeviceKey: signature is not valid at this time point", 0);
  }
  return verifying;
}

// The hash comes first, so that the fields read afterwards belong to the pack the caller asked
// for. A null expected_participant skips the participant test; lookups by hash alone use that.
// NoBinding leaves out the signatures behind the device key, and any mode but Full leaves out
// those on the encryption key and the identity, while the annex hash is checked in every mode.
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
  // The optional decides about visibility, not the number: an announced id of 0 is still visible,
  // and a pack without one keeps the invisible default set above.
  if (const std::optional<uint32_t> cloud = key_pack_p2::AnnouncedCloudId(pack)) {
    pkp.identity_visibility.visible = true;
    pkp.identity_info.value = *cloud;
  }
  return pkp;
}

// Adds an error report to the inner check. The exception goes on unchanged, so callers can still
// go by its type and reason.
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

// An exception from one value ends the whole call, whereas fetchAndKeep keeps the rest of its
// batch.
std::vector<ParticipantKeyPacks::Fetched> ParticipantKeyPacks::getPKPs(
    const std::shared_ptr<Context>& ctx, const std::vector<tarnik::Hash32>& hashes) {
  std::vector<std::string> keys;
  keys.reserve(hashes.size());
  for (const auto& hash : hashes) keys.push_back(pkpHashToMeetingValueKey(hash));
  const auto values =
      gctx_->GetVa()->PollForMeetingValues(ctx, meeting_, keys, poll_for_meeting_value_timeout);
  std::vector<Fetched> packs;
  packs.reserve(values.size());
  for (const auto& value : values) {
    std::string bytes(value.begin(), value.end());
    // Braced initialisers run left to right, so the pack is parsed before bytes is moved away. The
    // raw bytes are kept because RestoreOverwrittenValue writes them back as they came.
    packs.push_back(Fetched{key_pack_p2::ParseParticipantKeyPack(bytes), std::move(bytes)});
  }
  return packs;
}

ParticipantKeyPacks::Fetched ParticipantKeyPacks::getPKP(const std::shared_ptr<Context>& ctx,
                                                         const tarnik::Hash32& hash) {
  std::vector<Fetched> packs = getPKPs(ctx, {hash});
  if (packs.empty()) notFound("getPKP");
  return std::move(packs.front());
}

// The result has one slot per hash, in the same order, empty where the pack could not be had.
// Failures to read, poll or check are not thrown: the first goes to *first_error, which must point
// to a real exception_ptr and may already hold an earlier error.
std::vector<std::optional<ParticipantKeyPacks::PKP>> ParticipantKeyPacks::fetchAndKeep(
    const std::shared_ptr<Context>& ctx, const std::vector<tarnik::Hash32>& hashes,
    PKPVerifyMode mode, PrefetchWait wait, std::exception_ptr* first_error) {
  std::vector<std::optional<PKP>> result(hashes.size());
  if (hashes.empty()) return result;
  auto fail = [&](std::exception_ptr error) {
    if (!*first_error) *first_error = std::move(error);
  };
  std::vector<std::string> keys;
  keys.reserve(hashes.size());
  for (const auto& hash : hashes) keys.push_back(pkpHashToMeetingValueKey(hash));
  std::vector<std::vector<uint8_t>> values;
  try {
    values = gctx_->GetVa()->GetMeetingValues(ctx, meeting_, keys);
  } catch (...) {
    fail(std::current_exception());
    return result;
  }
  // Only the packs not there yet are waited for, and a wait that ends
  // without them costs the batch nothing of what did come.
  std::vector<size_t> absent;
  // absent maps poll positions back to batch positions. With values 1 and 3 empty, absent is [1,
  // 3], and the second polled value lands in values[3].
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i].empty()) absent.push_back(i);
  }
  // A ReadOnce call, or any call on the main thread, does not wait: its absent values stay empty
  // and the loop further down decides what that means.
  if (!absent.empty() && wait == PrefetchWait::Poll && !ctx->IsMainThread()) {
    std::vector<std::string> absent_keys;
    for (const size_t i : absent) absent_keys.push_back(keys[i]);
    try {
      auto polled = gctx_->GetVa()->PollForMeetingValues(ctx, meeting_, absent_keys,
                                                         poll_for_meeting_value_timeout);
      for (size_t j = 0; j < polled.size() && j < absent.size(); ++j) {
        values[absent[j]] = std::move(polled[j]);
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }
  std::vector<Entry> verified;
  // Runs parallel to verified: if packs 0 and 2 pass and 1 fails, at is [0, 2] and result[1] stays
  // empty.
  std::vector<size_t> at;
  for (size_t i = 0; i < values.size(); ++i) {
    // Retries read once and name no failure for a value not there: a
    // member held apart until its value is written again must not be
    // reported at every heartbeat. Otherwise an empty value is checked as
    // the empty pack it parses to, and fails as such.
    if (values[i].empty() && wait == PrefetchWait::ReadOnce) continue;
    if (values[i].empty() && wait == PrefetchWait::Poll && *first_error && !ctx->IsMainThread()) {
      continue;  // the poll's own error names it
    }
    try {
      std::string bytes(values[i].begin(), values[i].end());
      client::ParticipantKeyPackP2 pack = key_pack_p2::ParseParticipantKeyPack(bytes);
      PKP pkp = verifyParticipantKeyPack(ctx, pack, hashes[i], nullptr, mode);
      verified.push_back(Entry{std::move(pkp), std::move(pack), mode, std::move(bytes)});
      at.push_back(i);
    } catch (...) {
      // The others of the batch are kept all the same.
      fail(std::current_exception());
    }
  }
  // Locked only after the whole batch is checked, so that signature checks do not hold up other
  // threads.
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t j = 0; j < verified.size(); ++j) {
    // Copied before the entry is moved on the next line. The caller gets the pack even if
    // insertLocked declines to cache it.
    result[at[j]] = verified[j].pkp;
    insertLocked(std::move(verified[j]));
  }
  return result;
}

// Gives the payload of the first matching post. No post and a post with an empty payload both give
// an empty string, and the caller cannot tell them apart.
std::string ParticipantKeyPacks::getFromBoard(const std::shared_ptr<Context>& ctx,
                                              const std::string& kind,
                                              const MeetingParticipant& sender) {
  // The filter only borrows kind and sender through pointers; both outlive it here.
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
  // Covers a missing post as well as an empty one. A mapping whose pack is missing is a different
  // case with a reason of its own, kMappingNotFoundReason.
  if (payload.empty()) {
    throw ClientException(2, "getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty",
                          kMappingEmptyReason);
  }
  return meeting_seed::ReadKeyPackMapping(payload);
}

// Always fetches, even when the hash is cached, because the cached copy may have been checked
// without an expected participant. The participant is recorded only after the full check, so a
// pack that fails pins nothing.
ParticipantKeyPacks::PKP ParticipantKeyPacks::fetchForParticipant(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
    const tarnik::Hash32& hash) {
  Fetched fetched = getPKP(ctx, hash);
  PKP pkp = verifyParticipantKeyPack(ctx, fetched.pack, hash, &participant, PKPVerifyMode_Full);
  std::lock_guard<std::mutex> lock(mutex_);
  recordLocked(participant.ToMapKey(), hash);
  const Entry* kept = insertLocked(
      Entry{pkp, std::move(fetched.pack), PKPVerifyMode_Full, std::move(fetched.value)});
  // insertLocked gives null when the participant was meanwhile recorded with another pack that is
  // cached. The caller still gets the pack it asked for, just uncached.
  return kept != nullptr ? kept->pkp : pkp;
}

void ParticipantKeyPacks::dropLocked(const tarnik::Hash32& hash) {
  const auto found = packs_.find(hash);
  if (found == packs_.end()) return;
  const MeetingParticipant::MapKey owner = found->second.pkp.ToMapKey();
  const auto owned = owners_.find(owner);
  if (owned != owners_.end() && owned->second == hash) owners_.erase(owned);
  const auto key = value_keys_.find(pkpHashToMeetingValueKey(hash));
  if (key != value_keys_.end() && key->second == hash) value_keys_.erase(key);
  packs_.erase(found);
}

// The first record wins: emplace leaves an existing one alone, and the answer is then false even
// for the same hash. A participant can take another hash only after ForgetParticipant.
bool ParticipantKeyPacks::recordLocked(const MeetingParticipant::MapKey& key,
                                       const tarnik::Hash32& hash) {
  if (!participants_.emplace(key, hash).second) return false;
  // The participant now names this pack: an older one of it goes.
  const auto owned = owners_.find(key);
  if (owned != owners_.end() && owned->second != hash) dropLocked(owned->second);
  return true;
}

// Keeps one pack per participant and returns the cached entry, or null if this one was refused.
// Say pack A is cached and B of the same participant arrives: if the participant is recorded with
// A, B is refused; if it is not recorded, or recorded with B, A gives way. Use the pointer only
// while mutex_ is held, as another thread may drop the entry afterwards.
const ParticipantKeyPacks::Entry* ParticipantKeyPacks::insertLocked(Entry entry) {
  // A copy, because entry is moved into the map at the end while the hash still serves as its key.
  const tarnik::Hash32 hash = entry.pkp.hash;
  const auto found = packs_.find(hash);
  if (found != packs_.end()) {
    // The verified content of a pack does not depend on the mode, so marking
    // an entry as fully checked changes nothing of what it answers.
    if (entry.mode == PKPVerifyMode_Full) found->second.mode = PKPVerifyMode_Full;
    return &found->second;
  }
  const MeetingParticipant::MapKey owner = entry.pkp.ToMapKey();
  const auto owned = owners_.find(owner);
  if (owned != owners_.end()) {
    // One pack per participant: the one it names stays; otherwise the
    // newer one takes the place of the older.
    const auto recorded = participants_.find(owner);
    if (recorded != participants_.end() && recorded->second == owned->second) return nullptr;
    dropLocked(owned->second);
  }
  owners_[owner] = hash;
  // The way back from a meeting-value key to its pack, which RestoreOverwrittenValue needs because
  // it is given only the key.
  value_keys_[pkpHashToMeetingValueKey(hash)] = hash;
  return &packs_.emplace(hash, std::move(entry)).first->second;
}

// Null means either not cached or cached in a lesser mode; callers who must know which look into
// packs_ themselves. The pointer leads into the cache, so the pack has to be copied before the
// mutex is released.
const ParticipantKeyPacks::PKP* ParticipantKeyPacks::fullyVerifiedLocked(
    const tarnik::Hash32& hash) const {
  const auto found = packs_.find(hash);
  if (found == packs_.end() || found->second.mode != PKPVerifyMode_Full) return nullptr;
  return &found->second.pkp;
}

// Raises a cached pack to the full check without fetching it. An empty answer means the hash is
// not cached; a failed check throws instead.
std::optional<ParticipantKeyPacks::PKP> ParticipantKeyPacks::fullyVerified(
    const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash) {
  client::ParticipantKeyPackP2 pack;
  std::string value;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const PKP* verified = fullyVerifiedLocked(hash)) return *verified;
    const auto found = packs_.find(hash);
    if (found == packs_.end()) return std::nullopt;
    // Copied out so that the check can run without the mutex and does not depend on the entry
    // staying cached. If it is dropped meanwhile, insertLocked below stores it anew, unless the
    // participant's recorded pack is cached by then.
    pack = found->second.pack;
    value = found->second.value;
  }
  PKP pkp = verifyParticipantKeyPack(ctx, pack, hash, nullptr, PKPVerifyMode_Full);
  std::lock_guard<std::mutex> lock(mutex_);
  insertLocked(Entry{pkp, std::move(pack), PKPVerifyMode_Full, std::move(value)});
  return pkp;
}

// Tries the cheapest way first: a recorded and fully checked pack needs one lock, a recorded one
// cached in a lesser mode needs its check made up, and only then are the board and the meeting
// values read.
ParticipantKeyPacks::PKP ParticipantKeyPacks::GetForMeetingParticipant(
    const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant) {
  std::optional<tarnik::Hash32> hash;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = participants_.find(participant.ToMapKey());
    if (found != participants_.end()) {
      if (const PKP* verified = fullyVerifiedLocked(found->second)) return *verified;
      hash = found->second;
    }
  }
  if (hash) {
    if (std::optional<PKP> pack = fullyVerified(ctx, *hash)) return std::move(*pack);
  }
  return fetchForParticipant(ctx, participant, getPKPHashForMeetingParticipant(ctx, participant));
}

// Answers from the cache alone. A pack cached in a lesser mode is not checked further here and
// ends in the same not-found error as no pack at all.
ParticipantKeyPacks::PKP ParticipantKeyPacks::CachedForMeetingParticipant(
    const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto recorded = participants_.find(participant.ToMapKey());
  if (recorded != participants_.end()) {
    if (const PKP* verified = fullyVerifiedLocked(recorded->second)) return *verified;
  }
  notFound("CachedForMeetingParticipant");
}

// The recorded hash goes before the merely cached one. Either can exist alone: PrefetchPKPHashes
// caches packs without recording their participants, and a record can outlast its pack. A hash
// returned here does not mean that its pack was fully checked.
std::optional<tarnik::Hash32> ParticipantKeyPacks::CachedHashForParticipant(
    const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  const MeetingParticipant::MapKey key = participant.ToMapKey();
  const auto recorded = participants_.find(key);
  if (recorded != participants_.end()) return recorded->second;
  const auto owned = owners_.find(key);
  if (owned != owners_.end()) return owned->second;
  return std::nullopt;
}

// Sorts the positions under one lock into those the cache answers, those cached but still in need
// of the full check, and those missing. Slots keep the order of hashes, duplicates included. A
// pack that fails leaves its slot empty and the first error in *first_error.
std::vector<std::optional<ParticipantKeyPacks::PKP>> ParticipantKeyPacks::collect(
    const std::shared_ptr<Context>& ctx, const std::vector<tarnik::Hash32>& hashes,
    PKPVerifyMode mode, PrefetchWait wait, std::exception_ptr* first_error) {
  std::vector<std::optional<PKP>> result(hashes.size());
  std::vector<tarnik::Hash32> missing;
  std::vector<size_t> missing_at;
  std::vector<size_t> recheck_at;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < hashes.size(); ++i) {
      const auto found = packs_.find(hashes[i]);
      if (found == packs_.end()) {
        missing.push_back(hashes[i]);
        missing_at.push_back(i);
      } else if (mode == PKPVerifyMode_Full && found->second.mode != PKPVerifyMode_Full) {
        recheck_at.push_back(i);
      } else {
        result[i] = found->second.pkp;
      }
    }
  }
  for (const size_t i : recheck_at) {
    try {
      // Can come back empty without an error if the pack was dropped after the lock was released;
      // callers must treat such a slot as not found.
      result[i] = fullyVerified(ctx, hashes[i]);
    } catch (...) {
      if (!*first_error) *first_error = std::current_exception();
    }
  }
  if (missing.empty()) return result;
  // A hash asked twice is fetched once.
  std::unordered_map<tarnik::Hash32, size_t, HashOfHash> position;
  // Example: C is cached and [C, A, B, A] is asked for. Then missing is [A, B, A] with missing_at
  // [1, 2, 3], ordered is [A, B], and result[3] is filled from fetched[0].
  std::vector<tarnik::Hash32> ordered;
  for (const auto& hash : missing) {
    if (position.emplace(hash, ordered.size()).second) ordered.push_back(hash);
  }
  const std::vector<std::optional<PKP>> fetched =
      fetchAndKeep(ctx, ordered, mode, wait, first_error);
  for (size_t j = 0; j < missing.size(); ++j) {
    result[missing_at[j]] = fetched[position[missing[j]]];
  }
  return result;
}

void ParticipantKeyPacks::PrefetchPKPHashes(const std::shared_ptr<Context>& ctx,
                                            const std::vector<tarnik::Hash32>& hashes,
                                            PKPVerifyMode mode, PrefetchWait wait) {
  if (hashes.empty()) return;
  std::exception_ptr error;
  collect(ctx, hashes, mode, wait, &error);
  // Thrown only after the packs that passed were offered to the cache, so one bad pack does not
  // cost the others. With ReadOnce an absent value sets no error, so a normal return does not
  // prove that every pack is there.
  if (error) std::rethrow_exception(error);
}

// All or nothing: one empty slot throws, with the first error if there is one. Otherwise result[i]
// belongs to hashes[i], which IncomingPKPHashes relies on.
std::vector<ParticipantKeyPacks::PKP> ParticipantKeyPacks::GetWithPKPHashes(
    const std::shared_ptr<Context>& ctx, const std::vector<tarnik::Hash32>& hashes,
    PKPVerifyMode mode) {
  if (hashes.empty()) return {};
  std::exception_ptr error;
  std::vector<std::optional<PKP>> found = collect(ctx, hashes, mode, PrefetchWait::Poll, &error);
  std::vector<PKP> result;
  result.reserve(found.size());
  for (auto& pack : found) {
    if (!pack) {
      if (error) std::rethrow_exception(error);
      notFound("GetWithPKPHashes");
    }
    result.push_back(std::move(*pack));
  }
  return result;
}

ParticipantKeyPacks::PKP ParticipantKeyPacks::getOne(const std::shared_ptr<Context>& ctx,
                                                     const tarnik::Hash32& hash, PKPVerifyMode mode,
                                                     const std::string& operation) {
  {
    // The common case, a pack cached in a mode that serves: no poll.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = packs_.find(hash);
    // A fully checked entry serves every mode; one checked in a lesser mode serves any request but
    // a full one.
    if (found != packs_.end() &&
        (mode != PKPVerifyMode_Full || found->second.mode == PKPVerifyMode_Full)) {
      return found->second.pkp;
    }
  }
  std::exception_ptr error;
  std::vector<std::optional<PKP>> found = collect(ctx, {hash}, mode, PrefetchWait::Poll, &error);
  if (found.front()) return std::move(*found.front());
  if (error) {
    // Rethrown to get at its type. A not-found error is swallowed and raised anew below under this
    // operation's name; any other exception leaves as it is.
    try {
      std::rethrow_exception(error);
    } catch (const ClientException& e) {
      if (e.reason() != kMappingNotFoundReason) throw;
    }
  }
  notFound(operation);
}

ParticipantKeyPacks::PKP ParticipantKeyPacks::GetWithPKPHash(const std::shared_ptr<Context>& ctx,
                                                             const tarnik::Hash32& hash,
                                                             PKPVerifyMode mode) {
  return getOne(ctx, hash, mode, "GetWithPKPHash");
}

// Pins the participant to this hash or, where it is pinned already, insists on the same one. The
// participant is read from the checked pack, not taken from the caller.
void ParticipantKeyPacks::indexLocked(const PKP& pack, const tarnik::Hash32& hash) {
  const MeetingParticipant::MapKey key = pack.ToMapKey();
  auto found = participants_.find(key);
  if (found == participants_.end()) {
    recordLocked(key, hash);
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
  // Stops at the first conflict and undoes nothing: with hashes [A, B] of one participant not yet
  // recorded, A is recorded, B throws, and A stays recorded.
  for (size_t i = 0; i < packs.size() && i < hashes.size(); ++i) indexLocked(packs[i], hashes[i]);
  return packs;
}

ParticipantKeyPacks::PKP ParticipantKeyPacks::IncomingPKPHash(const std::shared_ptr<Context>& ctx,
                                                              const tarnik::Hash32& hash,
                                                              PKPVerifyMode mode) {
  PKP pack = getOne(ctx, hash, mode, "IncomingPKPHash");
  std::lock_guard<std::mutex> lock(mutex_);
  indexLocked(pack, hash);
  return pack;
}

// Does not fetch, so an uncached hash gives an empty answer and records nothing. It can still
// throw, from the full check of a pack cached in a lesser mode or from a participant pinned to
// another hash.
std::optional<ParticipantKeyPacks::PKP> ParticipantKeyPacks::CachedIncomingPKPHash(
    const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash) {
  std::optional<PKP> pack = fullyVerified(ctx, hash);
  if (!pack) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  indexLocked(*pack, hash);
  return pack;
}

// A participant's first mapping settles its hash once the pack has passed. A later mapping with
// another hash throws before anything is looked up or fetched.
ParticipantKeyPacks::PKP ParticipantKeyPacks::IncomingPKPMapping(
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
    // After the test above, known means recorded with this very hash, so the cached pack can be
    // used without comparing it with the sender again.
    known = found != participants_.end();
    // A rekey asks for every keyed participant's pack, nearly always cached
    // and fully verified: found under the same lock.
    if (known) {
      if (const PKP* verified = fullyVerifiedLocked(hash)) return *verified;
    }
  }
  if (known) {
    if (std::optional<PKP> pack = fullyVerified(ctx, hash)) return std::move(*pack);
  }
  // A sender not yet indexed takes the path of a lookup by participant even
  // when the hash is cached: the pack is fetched and checked against the
  // sender.
  return fetchForParticipant(ctx, sender, hash);
}

void ParticipantKeyPacks::IncomingPKPData(const std::shared_ptr<Context>& ctx,
                                          const client::ParticipantKeyPackP2& pack,
                                          PKPVerifyMode mode) {
  const tarnik::Hash32 hash = MakeHash(pack);
  const MeetingParticipant::MapKey owner = participantOf(pack).ToMapKey();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto recorded = participants_.find(owner);
    // A participant keeps the pack it named: any other it writes is
    // neither checked nor kept, however many it writes.
    if (recorded != participants_.end() && recorded->second != hash) return;
    const auto found = packs_.find(hash);
    // Cached in a mode that serves, so no second check. The participant may still be unrecorded,
    // for instance after a prefetch, and is recorded now.
    if (found != packs_.end() && (mode != PKPVerifyMode_Full || found->second.mode == mode)) {
      if (recorded == participants_.end()) recordLocked(owner, hash);
      return;
    }
  }
  Entry entry{verifyParticipantKeyPack(ctx, pack, hash, nullptr, mode), pack, mode,
              pack.SerializeAsString()};
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up again, because the check ran without the mutex. A record made meanwhile stays, and
  // insertLocked then refuses this pack if a different recorded one is cached.
  if (!participants_.count(owner)) recordLocked(owner, hash);
  insertLocked(std::move(entry));
}

// True means that the key belongs to a pack its participant names, whether the value was already
// right, was written back or the write failed with a standard exception. False means that this
// cache has no claim on the key.
bool ParticipantKeyPacks::RestoreOverwrittenValue(const std::shared_ptr<Context>& ctx,
                                                  const std::string& key,
                                                  const std::vector<uint8_t>& value) {
  std::vector<uint8_t> kept;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto named = value_keys_.find(key);
    if (named == value_keys_.end()) return false;
    const auto found = packs_.find(named->second);
    if (found == packs_.end()) return false;
    // Only a pack in use is written back: one its participant names.
    const auto recorded = participants_.find(found->second.pkp.ToMapKey());
    // After ForgetParticipant a pack can still be cached without being named; its value is then
    // left as it is.
    if (recorded == participants_.end() || recorded->second != named->second) return false;
    const std::string& bytes = found->second.value;
    // The sizes go first, because std::equal reads as many elements from bytes as value has. The
    // cast matters where char is signed: byte 255 is held there as -1 and would not equal 255. An
    // equal value is not written again, so hearing of one's own write-back ends here.
    if (value.size() == bytes.size() &&
        std::equal(value.begin(), value.end(), bytes.begin(),
                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
      return true;
    }
    // Copied so that the write runs without mutex_, when the entry may already be dropped by
    // another thread.
    kept.assign(bytes.begin(), bytes.end());
  }
  try {
    gctx_->GetVa()->SetMeetingValue(ctx, meeting_, key, kept, {});
  } catch (const std::exception&) {
    // The meeting is shutting down: nobody is left to read the value.
  }
  return true;
}

// Removes the pin but not the cached pack. CachedHashForParticipant can therefore still answer
// from owners_, while CachedForMeetingParticipant throws, and the next mapping from this
// participant counts as its first and may name another hash.
void ParticipantKeyPacks::ForgetParticipant(const MeetingParticipant& participant) {
  std::lock_guard<std::mutex> lock(mutex_);
  participants_.erase(participant.ToMapKey());
}

// The ids, the key and the identity come from the pack; the profile is the caller's and is not
// compared with anything in it.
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
