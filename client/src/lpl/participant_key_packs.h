// The key packs of a meeting's participants: fetched from the host, checked
// against the key server's binding and cached by pack hash and by
// participant.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
// (the participant's "pkp" board post names the hash). `mutex_` guards the
// maps and is never held across a board read, a meeting-value read or a
// verification, so two threads may fetch and verify one pack at once; the
// first to insert it wins. Answers are copies, so an entry may go while a
// caller still uses what it was given.
//
// One pack per participant is kept: the one it names (its mapping, or the
// first hash recorded for it), else the newest verified. A participant's
// first recorded hash stays until the participant is forgotten; a mapping
// post or an incoming hash that names another is refused, a pack of it
// that arrives as data is neither verified nor kept, and a pack fetched by
// hash for it is answered but not kept. Recording a new hash for a
// participant drops its older pack.
//
// Each entry remembers the mode it was verified in and the bytes it was
// read from. A full-mode request for an entry admitted without the binding
// checks verifies the kept pack again in full before answering, so the
// lighter mode never hands a full-mode caller a pack that was not fully
// checked.
//
// Missing packs of a list of hashes cost one meeting-value read together,
// and a wait for those still absent; a pack that fails, or does not come,
// costs the batch none of the others. Lookups by participant and mapping
// posts verify in full mode against the participant.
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
  PKP GetForMeetingParticipant(const std::shared_ptr<Context>& ctx,
                               const MeetingParticipant& participant);
  // GetWithPKPHashes gives the packs of `hashes` in their order; a hash the
  // cache does not hold throws ClientException code 2 (reason 48)
  // "GetWithPKPHashes: ParticipantKeyPackMapping not found". GetWithPKPHash
  // is its one-hash form, named "GetWithPKPHash" in its error; it answers
  // from the cache under one lock when it can. A failed read or
  // verification throws its own error, once the packs that did verify are
  // kept.
  std::vector<PKP> GetWithPKPHashes(const std::shared_ptr<Context>& ctx,
                                    const std::vector<tarnik::Hash32>& hashes, PKPVerifyMode mode);
  PKP GetWithPKPHash(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash,
                     PKPVerifyMode mode);
  // PrefetchWait says how long a prefetch waits for values not stored yet:
  // Poll waits up to poll_for_meeting_value_timeout (not on the main
  // thread, which reads once); ReadOnce reads once, and an absent value is
  // then no failure.
  enum class PrefetchWait { Poll, ReadOnce };
  // PrefetchPKPHashes caches the packs of `hashes` in `mode` as
  // GetWithPKPHashes does, with one read for all missing ones, and returns
  // nothing. Every pack that verifies is kept, whatever becomes of the
  // others; then the first failure (a read, the wait, a value that does not
  // parse or verify) is thrown. A hash with no value after the wait throws
  // the wait's error; with ReadOnce it stays missing without an error.
  void PrefetchPKPHashes(const std::shared_ptr<Context>& ctx,
                         const std::vector<tarnik::Hash32>& hashes, PKPVerifyMode mode,
                         PrefetchWait wait = PrefetchWait::Poll);
  // IncomingPKPHashes is GetWithPKPHashes that also records each pack's
  // participant with its hash. A participant recorded with another hash
  // throws InternalError code 1 (reason 47) "IncomingPKPHashes mismatch: "
  // <stored hash hex> " != " <requested hash hex>; the participants recorded
  // before it in the same call stay. IncomingPKPHash is its one-hash form;
  // its missing-pack error is named "IncomingPKPHash".
  std::vector<PKP> IncomingPKPHashes(const std::shared_ptr<Context>& ctx,
                                     const std::vector<tarnik::Hash32>& hashes, PKPVerifyMode mode);
  PKP IncomingPKPHash(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash,
                      PKPVerifyMode mode);
  // CachedIncomingPKPHash is IncomingPKPHash in full mode from the cache
  // alone: none when the pack of `hash` is not held, and never a host call
  // (a pack held in the lighter mode is verified again in full, and a
  // failure there throws). For callers that hold a lock the host's main
  // thread may take. The participant mismatch throws as there.
  std::optional<PKP> CachedIncomingPKPHash(const std::shared_ptr<Context>& ctx,
                                           const tarnik::Hash32& hash);
  // CachedPKPHash is the fully verified pack of `hash` from the cache alone,
  // as CachedIncomingPKPHash, with no participant recorded.
  std::optional<PKP> CachedPKPHash(const std::shared_ptr<Context>& ctx,
                                   const tarnik::Hash32& hash) {
    return fullyVerified(ctx, hash);
  }
  // IncomingPKPMapping is the pack a "pkp" post of `sender` names: the cached
  // one when the sender is recorded with that hash, else the pack fetched and
  // verified in full mode against `sender`. Throws InternalError code 1
  // (reason 47) "non-first IncomingPKPMapping with unmatched pkp hash" when
  // the sender named another pack before; a hash field of the wrong length,
  // a failed poll or verification throw their own errors.
  PKP IncomingPKPMapping(const std::shared_ptr<Context>& ctx, const MeetingParticipant& sender,
                         const client::ParticipantKeyPackMapping& mapping);
  // IncomingPKPData verifies a pack received as a meeting value against its
  // own hash in `mode` and caches it, with its participant when none is
  // recorded; existing entries stay. A pack of a participant recorded with
  // another hash is ignored unverified. Verification failures pass through
  // and leave the store unchanged.
  void IncomingPKPData(const std::shared_ptr<Context>& ctx,
                       const client::ParticipantKeyPackP2& pack, PKPVerifyMode mode);
  // RestoreOverwrittenValue takes a change of meeting value `key` (the
  // version byte stripped): when `key` is the key of a pack this store
  // holds as a participant's own, it returns true, and a value other than
  // the bytes that pack was read from is written back over, unconditionally
  // and without waiting (a write the adapter refuses is dropped). Otherwise
  // it returns false and writes nothing.
  bool RestoreOverwrittenValue(const std::shared_ptr<Context>& ctx, const std::string& key,
                               const std::vector<uint8_t>& value);

  // CachedForMeetingParticipant is the fully verified pack recorded for
  // `participant`, read under one lock with no fetch, no verification and
  // no wait. A participant with no such pack throws ClientException code 2
  // (reason 48) "CachedForMeetingParticipant: ParticipantKeyPackMapping not
  // found".
  PKP CachedForMeetingParticipant(const MeetingParticipant& participant);
  // CachedHashForParticipant is the hash recorded for `participant`, else
  // that of the pack held for it, else none; no host call, no wait.
  std::optional<tarnik::Hash32> CachedHashForParticipant(const MeetingParticipant& participant);

  // ForgetParticipant drops the pack recorded for `participant`, which left:
  // when it comes back, with a fresh pack, that pack is its first again. The
  // cached packs stay.
  void ForgetParticipant(const MeetingParticipant& participant);

 private:
  // Entry is one cached pack: the verified result, the pack it came from
  // (kept so that a full-mode request can check it again), the mode it
  // passed and the bytes it was read from (its serialisation when it came
  // as data), which are written back over a value that replaced them.
  struct Entry {
    PKP pkp;
    client::ParticipantKeyPackP2 pack;
    PKPVerifyMode mode = PKPVerifyMode_Full;
    std::string value;
  };
  // Fetched is a pack read from the host with the bytes it was read from.
  struct Fetched {
    client::ParticipantKeyPackP2 pack;
    std::string value;
  };

  // notFound throws the missing-mapping error of `operation`.
  [[noreturn]] static void notFound(const std::string& operation);

  // getPKPs polls the host once for the packs of `hashes`, in their order.
  // Throws what the poll throws, and ProtobufParseException 6001 for a value
  // that is not a pack.
  std::vector<Fetched> getPKPs(const std::shared_ptr<Context>& ctx,
                               const std::vector<tarnik::Hash32>& hashes);
  // getPKP is getPKPs of one hash; a poll that answers nothing throws
  // ClientException code 2 (reason 48) "getPKP: ParticipantKeyPackMapping
  // not found".
  Fetched getPKP(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash);
  // fetchAndKeep reads the packs of `hashes` (distinct, none cached) in one
  // read, waits for the absent ones as `wait` says, verifies each in `mode`
  // and keeps those that pass; it returns them in the order of `hashes`,
  // none where a pack failed or did not come. The first failure goes to
  // `*first_error` when that holds none yet.
  std::vector<std::optional<PKP>> fetchAndKeep(const std::shared_ptr<Context>& ctx,
                                               const std::vector<tarnik::Hash32>& hashes,
                                               PKPVerifyMode mode, PrefetchWait wait,
                                               std::exception_ptr* first_error);
  // collect answers every hash from the cache (verifying lighter-mode
  // entries again for a full-mode request) or from fetchAndKeep, in request
  // order; none where neither has it, with the first failure in
  // `*first_error`.
  std::vector<std::optional<PKP>> collect(const std::shared_ptr<Context>& ctx,
                                          const std::vector<tarnik::Hash32>& hashes,
                                          PKPVerifyMode mode, PrefetchWait wait,
                                          std::exception_ptr* first_error);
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
  // returns the pack.
  PKP fetchForParticipant(const std::shared_ptr<Context>& ctx,
                          const MeetingParticipant& participant, const tarnik::Hash32& hash);
  // getOne is GetWithPKPHashes of one hash whose missing-pack error is named
  // `operation`.
  PKP getOne(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash, PKPVerifyMode mode,
             const std::string& operation);
  // indexLocked records the participant of `pack` with `hash`; another hash
  // recorded for it throws the IncomingPKPHashes mismatch.
  void indexLocked(const PKP& pack, const tarnik::Hash32& hash);
  // recordLocked records `key` with `hash` when it holds none and then
  // drops any other pack held for it; false when a hash was recorded.
  bool recordLocked(const MeetingParticipant::MapKey& key, const tarnik::Hash32& hash);
  // dropLocked forgets the pack of `hash`, if held.
  void dropLocked(const tarnik::Hash32& hash);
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
  // the cached entry. A pack of a participant that holds another is kept
  // only when that other is not the recorded one, which it then replaces;
  // otherwise nothing is kept and the answer is null.
  const Entry* insertLocked(Entry entry);
  // fullyVerifiedLocked is the cached pack of `hash` if it was checked in
  // full mode, else null; `mutex_` held.
  const PKP* fullyVerifiedLocked(const tarnik::Hash32& hash) const;
  // fullyVerified returns the cached pack of `hash` checked in full mode,
  // verifying a lighter-mode entry again first; none when not cached.
  std::optional<PKP> fullyVerified(const std::shared_ptr<Context>& ctx, const tarnik::Hash32& hash);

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
      participants_;                                             // guarded by mutex_
  std::unordered_map<tarnik::Hash32, Entry, HashOfHash> packs_;  // guarded by mutex_
  // The participant of each held pack, and the meeting-value key of each.
  std::unordered_map<MeetingParticipant::MapKey, tarnik::Hash32> owners_;  // guarded by mutex_
  std::unordered_map<std::string, tarnik::Hash32> value_keys_;             // guarded by mutex_
};

// makeParticipantInfoUserFromPKP is the record of the participant a verified
// pack names, with the host's profile of it: the pack's user, participant
// (meeting user id, uqid, hwid), hash bytes, device key hex, announced HX
// device id and identity (visibility and cloud id), and force_visible set.
ParticipantInfoUser makeParticipantInfoUserFromPKP(const ParticipantKeyPacks::PKP& pack,
                                                   const ParticipantProfile& profile);

}  // namespace halcyx
