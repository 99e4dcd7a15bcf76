// The key pack every participant publishes, its annex and the identity
// announcement inside the annex.
//
// Two hashes bind a pack. The pack hash (KeyPackHash in
// "protocol/meeting_seed/key_pack.h") names the pack and covers fields 1 to 5
// only. The annex is outside it and outside the pack's own canonical hash;
// what binds the annex to the pack is its own hash, carried in the pack's
// field 15 and checked by every reader, so an annex cannot be swapped without
// the reader noticing even though the pack's name stays the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/records.h"
#include "protocol/client/client-types-p2.pb.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace key_pack_p2 {

// AnnexHash returns the canonical hash of `annex`, the value a pack carries in
// field 15.
tarnik::Hash32 AnnexHash(const client::ParticipantKeyPackAnnex1& annex);

// AttachAnnex puts a copy of `annex` into `pack`'s `annex_1` and its 32-byte
// hash into `spare_bytes`.
void AttachAnnex(client::ParticipantKeyPackP2* pack, const client::ParticipantKeyPackAnnex1& annex);

// AnnexHashMatches is the reader's check of the annex binding: true for a pack
// with neither `annex_1` nor field 15, and otherwise exactly when field 15
// equals the hash of `annex_1` (of the empty annex, A0, when it is unset). So
// an annex without its hash, or a hash without an annex that would hash to it,
// fails.
bool AnnexHashMatches(const client::ParticipantKeyPackP2& pack);

// MakeIdentitySigMaterial returns the material an identity announcement
// signs: only `cloud_id`, set also when `cloud_id` is 0; the chain tails stay
// unset since this client announces identities without signature chains.
client::IdentityAnnouncementSigMaterial MakeIdentitySigMaterial(uint32_t cloud_id);

// IdentitySigHash returns the hash an identity announcement's signature
// covers: the canonical hash of its `sig_material` (of the empty material
// when it is unset).
tarnik::Hash32 IdentitySigHash(const client::IdentityAnnouncement& announcement);

// MakeIdentityAnnex returns the annex a participant publishes: only
// `identity_announcement`, whose material names `cloud_id` and whose `sig` is
// `device_key`'s 64-byte signature over IdentitySigHash under
// "Halcyx-1-ClientOnly-Sig-IdentityAnnouncement". Fails as
// tarnik::signing::sign_hash does.
client::ParticipantKeyPackAnnex1 MakeIdentityAnnex(const tarnik::signing::KeyPair& device_key,
                                                   uint32_t cloud_id);

// VerifyIdentityAnnouncement returns when `pack` has no identity signature to
// check (no annex, or an annex without `identity_announcement`) or when the
// announcement's `sig` is `device_key`'s signature over IdentitySigHash under
// "Halcyx-1-ClientOnly-Sig-IdentityAnnouncement". `device_key` must be the
// pack's own device key, verified through field 1 first. A signature that is
// not exactly 64 bytes, or one that does not verify, throws CryptoException 8;
// a key whose tag is not an Ed25519 public key throws 23 or 24.
void VerifyIdentityAnnouncement(const client::ParticipantKeyPackP2& pack,
                                const tarnik::signing::PublicKey& device_key);

// AnnouncedCloudId returns the cloud a verified pack announces: none when its
// field 15 is empty (it announces no identity), else the `cloud_id` in the
// material of the annex's identity announcement, 0 where any part is absent.
std::optional<uint32_t> AnnouncedCloudId(const client::ParticipantKeyPackP2& pack);

// MatchesParticipant tells whether fields 3, 4 and 5 of `pack` name
// `participant`: hardware identifier, meeting user id bytes and unique
// identifier all equal. The profile takes no part.
bool MatchesParticipant(const client::ParticipantKeyPackP2& pack,
                        const MeetingParticipant& participant);

// MakeParticipantKeyPack returns `self`'s pack: `annex` and its hash when
// given (fields 6 and 15, which otherwise stay unset), the two announcements
// (fields 1 and 2) and `self`'s unique identifier, meeting user id and
// hardware identifier (fields 5, 4 and 3, set also when 0 or empty). Field 14
// stays unset.
client::ParticipantKeyPackP2 MakeParticipantKeyPack(
    const client::DeviceKeyAnnouncement& device_key_announcement,
    const client::EncryptionKeyAnnouncement& encryption_key_announcement,
    const MeetingParticipant& self, const std::optional<client::ParticipantKeyPackAnnex1>& annex);

// ParseParticipantKeyPack parses a pack read from a meeting value. Malformed
// bytes throw ProtobufParseException 6001 "parsing message error:
// client.ParticipantKeyPackP2".
client::ParticipantKeyPackP2 ParseParticipantKeyPack(const std::string& bytes);

}  // namespace key_pack_p2
}  // namespace halcyx
