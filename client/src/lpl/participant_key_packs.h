// The key packs of a meeting's participants: fetched from the host, checked
// against the key server's binding and cached by pack hash and by
// participant.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "keys/verifying_key.h"
#include "protocol/client/client-types-p2.pb.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// PKPVerifyMode says how much of a key pack is checked: 0 everything, 1
// the pack without the key server's binding and the announcement
// signatures.
enum PKPVerifyMode : int32_t {
  PKPVerifyMode_Full = 0,
  PKPVerifyMode_NoBinding = 1,
};

// ParticipantKeyPacks is the key-pack store of one meeting. A pack is found
// by its hash (the meeting value under the hash's key) or by participant
// (the participant's "pkp" board post names the hash). Entries are only ever
// added, first insertion wins, so references into the cache stay valid for
// the store's life. `mutex_` guards both maps and is never held across a
// board read, a meeting-value poll or a verification, so two threads may
// fetch and verify one pack at once; the first to insert it wins.
//
// Each entry remembers the mode it was verified in. A full-mode request for
// an entry admitted without the binding checks verifies the kept pack again
// in full before answering, so the lighter mode never hands a full-mode
// caller a pack that was not fully checked.
//
// Missing packs of a list of hashes cost one meeting-value poll together.
// Lookups by participant and mapping posts verify in full mode against the
// participant; a participant's first recorded hash stays, and a mapping post
// or an incoming hash that names another is refused.
class ParticipantKeyPacks : public Contextified, public LabelingLogger {
 public:
  // PKP is a verified pack as the cache keeps it.
  struct PKP {
    tarnik::Hash32 hash{};
    tarnik::encryption::asymmetric::PublicKey encryption_key;
    SigningKeyVerifyingOnly device_signing_key;
    UserID uid;
    std::string hwid;
    MeetingUserID meeting_user_id;
    uint64_t uqid = 0;
    HXDeviceID untrusted_hx_device_id;
    IdentityInfo identity_info;
    IdentityVisibility identity_visibility;

    // ToMapKey is the key of the participant the pack names.
    MeetingParticipant::MapKey ToMapKey() const {
      return MeetingParticipant::MapKey{meeting_user_id, uqid};
    }
  };

  // poll_for_meeting_value_timeout is how long one poll for packs may take.
  static constexpr std::chrono::nanoseconds poll_for_meeting_value_timeout{4000000000};

  ParticipantKeyPacks(GlobalContext* gctx, const MeetingDesc& meeting);
  ~ParticipantKeyPacks() override;
  ParticipantKeyPacks(const ParticipantKeyPacks&) = delete;
  ParticipantKeyPacks& operator=(const ParticipantKeyPacks&) = delete;

  // MakeHash is the pack hash: the canonical hash of the pack's fields 1 to
  // 5.
  static tarnik::Hash32 MakeHash(const client::ParticipantKeyPackP2& pack);

  // GetForMeetingParticipant is the pack `participant` posted: the cached
  // one, else the pack its "pkp" board post names, fetched and verified in
  // full mode against `participant`. Throws what getFromBoard,
  // getPKPHashForMeetingParticipant, getPKP and the verification throw.
  const PKP& GetForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                      const MeetingParticipant& participant);
  // GetWithPKPHashes gives the packs of `hashes` in their order; a hash the
  // cache does not hold throws ClientException code 2 (reason 48)
  // "GetWithPKPHashes: ParticipantKeyPackMapping not found". GetWithPKPHash
  // is its one-hash form, named "GetWithPKPHash" in its error; it answers
  // from the cache under one lock when it can, by a reference that stays
  // valid for the store's life.
  std::vector<PKP> GetWithPKPHashes(const std::shared_ptr<Context>& ctx,
                                    const std::vector<tarnik::Hash32>& hashes, PKPVerifyMode mode);
  const PKP& GetWithPKPHash(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash,
                            PKPVerifyMode mode);
  // PrefetchPKPHashes caches the packs of `hashes` in `mode` as
  // GetWithPKPHashes does, with one poll for all missing ones, and returns
  // nothing; a hash the poll does not answer stays missing without an error.
  // Throws what the poll and the verifications throw.
  void PrefetchPKPHashes(const std::shared_ptr<Context>& ctx,
                         const std::vector<tarnik::Hash32>& hashes, PKPVerifyMode mode);
  // IncomingPKPHashes is GetWithPKPHashes that also records each pack's
  // participant with its hash. A participant recorded with another hash
  // throws InternalError code 1 (reason 47) "IncomingPKPHashes mismatch: "
  // <stored hash hex> " != " <requested hash hex>; the participants recorded
  // before it in the same call stay. IncomingPKPHash is its one-hash form;
  // its missing-pack error is named "IncomingPKPHash".
  std::vector<PKP> IncomingPKPHashes(const std::shared_ptr<Context>& ctx,
                                     const std::vector<tarnik::Hash32>& hashes, PKPVerifyMode mode);
  const PKP& IncomingPKPHash(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash,
                             PKPVerifyMode mode);
  // IncomingPKPMapping is the pack a "pkp" post of `sender` names: the cached
  // one when the sender is recorded with that hash, else the pack fetched and
  // verified in full mode against `sender`. Throws InternalError code 1
  // (reason 47) "non-first IncomingPKPMapping with unmatched pkp hash" when
  // the sender named another pack before; a hash field of the wrong length,
  // a failed poll or verification throw their own errors.
  const PKP& IncomingPKPMapping(const std::shared_ptr<Context>& ctx,
                                const MeetingParticipant& sender,
                                const client::ParticipantKeyPackMapping& mapping);
  // IncomingPKPData verifies a pack received as a meeting value against its
  // own hash in `mode` and caches it, with its participant; existing entries
  // stay. Verification failures pass through and leave the store unchanged.
  void IncomingPKPData(const std::shared_ptr<Context>& ctx,
                       const client::ParticipantKeyPackP2& pack, PKPVerifyMode mode);

  // CachedForMeetingParticipant is the fully verified pack recorded for
  // `participant`, read under one lock with no fetch, no verification and
  // no wait. A participant with no such pack throws ClientException code 2
  // (reason 48) "CachedForMeetingParticipant: ParticipantKeyPackMapping not
  // found". The reference stays valid for the store's life.
  const PKP& CachedForMeetingParticipant(const MeetingParticipant& participant);

  // ForgetParticipant drops the pack recorded for `participant`, which left:
  // when it comes back, with a fresh pack, that pack is its first again. The
  // cached packs stay.
  void ForgetParticipant(const MeetingParticipant& participant);

 private:
  // Entry is one cached pack: the verified result, the pack it came from
  // (kept so that a full-mode request can check it again) and the mode it
  // passed.
  struct Entry {
    PKP pkp;
    client::ParticipantKeyPackP2 pack;
    PKPVerifyMode mode = PKPVerifyMode_Full;
  };

  // notFound throws the missing-mapping error of `operation`.
  [[noreturn]] static void notFound(const std::string& operation);

  // getPKPs polls the host once for the packs of `hashes`, in their order.
  // Throws what the poll throws, and ProtobufParseException 6001 for a value
  // that is not a pack.
  std::vector<client::ParticipantKeyPackP2> getPKPs(const std::shared_ptr<Context>& ctx,
                                                    const std::vector<tarnik::Hash32>& hashes);
  // getPKP is getPKPs of one hash; a poll that answers nothing throws
  // ClientException code 2 (reason 48) "getPKP: ParticipantKeyPackMapping
  // not found".
  client::ParticipantKeyPackP2 getPKP(const std::shared_ptr<Context>& ctx,
                                      const tarnik::Hash32& hash);
  // getFromBoard is the payload of the first board item of `kind` from
  // `sender`, empty when there is none. An item of another kind or sender
  // throws ClientException code 1 (reason 40) "getFromBoard: category
  // mismatch on board fetch" or "getFromBoard: user mismatch on board
  // fetch"; a read that times out throws the board task's error.
  std::string getFromBoard(const std::shared_ptr<Context>& ctx, const std::string& kind,
                           const MeetingParticipant& sender);
  // getPKPHashForMeetingParticipant is the hash the participant's "pkp" post
  // names. No post, or an empty one, throws ClientException code 2 (reason
  // 41) "getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty";
  // a payload that does not parse throws ProtobufParseException 6001, a hash
  // of the wrong length protoBytesToHash's error.
  tarnik::Hash32 getPKPHashForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                                                 const MeetingParticipant& participant);
  // fetchForParticipant fetches the pack of `hash`, verifies it in full mode
  // against `participant` and records both (existing entries stay); it
  // returns the cached pack of `hash`.
  const PKP& fetchForParticipant(const std::shared_ptr<Context>& ctx,
                                 const MeetingParticipant& participant, const tarnik::Hash32& hash);
  // getOne is GetWithPKPHashes of one hash whose missing-pack error is named
  // `operation`; it returns the cached pack.
  const PKP& getOne(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash,
                    PKPVerifyMode mode, const std::string& operation);
  // indexLocked records the participant of `pack` with `hash`; another hash
  // recorded for it throws the IncomingPKPHashes mismatch.
  void indexLocked(const PKP& pack, const tarnik::Hash32& hash);
  // verifyParticipantKeyPack is verifyParticipantKeyPackInner that reports a
  // failure as UE_PKPVERIFY telemetry once verified server signing keys
  // exist, then rethrows it unchanged.
  PKP verifyParticipantKeyPack(const std::shared_ptr<Context>& ctx,
                               const client::ParticipantKeyPackP2& pack,
                               const tarnik::Hash32& expected_hash,
                               const MeetingParticipant* expected_participant, PKPVerifyMode mode);
  // verifyParticipantKeyPackInner returns the verified pack, or throws at
  // the first failing check (the error table of the class's callers).
  PKP verifyParticipantKeyPackInner(const std::shared_ptr<Context>& ctx,
                                    const client::ParticipantKeyPackP2& pack,
                                    const tarnik::Hash32& expected_hash,
                                    const MeetingParticipant* expected_participant,
                                    PKPVerifyMode mode);
  // verifyAndGetDeviceKey returns the announced device key; in full mode
  // only after the user's binding signature, the key server's signature and
  // the announced lifespan have been checked.
  SigningKeyVerifyingOnly verifyAndGetDeviceKey(const std::shared_ptr<Context>& ctx,
                                                const MeetingParticipant& participant,
                                                const client::DeviceKeyAnnouncement& announcement,
                                                PKPVerifyMode mode);
  // insertLocked adds `entry` under its hash when absent, or upgrades a
  // lighter-mode entry to full mode when `entry` passed in full; it returns
  // the cached entry.
  const Entry& insertLocked(Entry entry);
  // fullyVerifiedLocked is the cached pack of `hash` if it was checked in
  // full mode, else null; `mutex_` held.
  const PKP* fullyVerifiedLocked(const tarnik::Hash32& hash) const;
  // fullyVerified returns the cached pack of `hash` checked in full mode,
  // verifying a lighter-mode entry again first; null when not cached.
  const PKP* fullyVerified(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash);

  // HashOfHash spreads pack hashes over buckets by all of their bytes.
  struct HashOfHash {
    size_t operator()(const tarnik::Hash32& hash) const {
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
    }
  };

  const MeetingDesc meeting_;
  std::mutex mutex_;
  // Hashed maps: a list walk looks every member up, so a lookup must not
  // grow with the meeting; their elements stay in place when they rehash.
  std::unordered_map<MeetingParticipant::MapKey, tarnik::Hash32>
      participants_;                                               // guarded by mutex_
  std::unordered_map<tarnik::Hash32, Entry, HashOfHash> packs_;  // guarded by mutex_
};

// makeParticipantInfoUserFromPKP is the record of the participant a verified
// pack names, with the host's profile of it: the pack's user, participant
// (meeting user id, uqid, hwid), hash bytes, device key hex, announced HX
// device id and identity (visibility and cloud id), and force_visible set.
ParticipantInfoUser makeParticipantInfoUserFromPKP(const ParticipantKeyPacks::PKP& pack,
                                                   const ParticipantProfile& profile);

}  // namespace halcyx
