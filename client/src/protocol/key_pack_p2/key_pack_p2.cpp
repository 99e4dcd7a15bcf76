/*
 * Builds, parses and checks a participant's key pack together with the annex that hangs off it. On
 * the writing side MakeIdentityAnnex signs the identity material, and MakeParticipantKeyPack
 * stores the finished annex with its hash beside the two announcements. On the reading side the
 * checks are separate steps that do not call one another: the annex hash, the identity signature
 * and the match with a participant. AnnouncedCloudId verifies nothing itself, so its answer means
 * something only after AnnexHashMatches and VerifyIdentityAnnouncement have accepted the pack.
 */
#include "protocol/key_pack_p2/key_pack_p2.h"

#include <openssl/crypto.h>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/signature_field.h"
#include "tarnik/cpp/constants.h"

namespace halcyx {
namespace key_pack_p2 {

tarnik::Hash32 AnnexHash(const client::ParticipantKeyPackAnnex1& annex) {
  return dizu::DizuHash(annex);
}

void AttachAnnex(client::ParticipantKeyPackP2* pack,
                 const client::ParticipantKeyPackAnnex1& annex) {
  *pack->mutable_annex_1() = annex;
  const auto hash = AnnexHash(annex);
  // The hash is a snapshot: changing annex_1 in the pack after this point makes AnnexHashMatches
  // return false until the annex is attached again.
  pack->set_spare_bytes(std::string(hash.begin(), hash.end()));
}

bool AnnexHashMatches(const client::ParticipantKeyPackP2& pack) {
  if (pack.spare_bytes().empty() && !pack.has_annex_1()) return true;
  const auto expected = AnnexHash(pack.annex_1());
  const std::string& carried = pack.spare_bytes();
  // The size test must come first, because CRYPTO_memcmp reads expected.size() bytes from both
  // sides and would run past a shorter field. It also rejects an annex that came without a hash,
  // as 0 bytes against 32.
  return carried.size() == expected.size() &&
         CRYPTO_memcmp(carried.data(), expected.data(), expected.size()) == 0;
}

client::IdentityAnnouncementSigMaterial MakeIdentitySigMaterial(uint32_t cloud_id) {
  client::IdentityAnnouncementSigMaterial material;
  material.mutable_cloud_id()->set_value(cloud_id);
  return material;
}

tarnik::Hash32 IdentitySigHash(const client::IdentityAnnouncement& announcement) {
  return dizu::DizuHash(announcement.sig_material());
}

client::ParticipantKeyPackAnnex1 MakeIdentityAnnex(const tarnik::signing::KeyPair& device_key,
                                                   uint32_t cloud_id) {
  client::ParticipantKeyPackAnnex1 annex;
  auto* announcement = annex.mutable_identity_announcement();
  *announcement->mutable_sig_material() = MakeIdentitySigMaterial(cloud_id);
  // The material has to be in place before signing, since IdentitySigHash reads it from the
  // announcement; sig lies outside that hash, so it can be filled in afterwards.
  const auto sig =
      tarnik::signing::sign_hash(device_key, constants::kLabel1ClientOnlySigIdentityAnnouncement,
                                 IdentitySigHash(*announcement));
  announcement->set_sig(std::string(sig.begin(), sig.end()));
  return annex;
}

void VerifyIdentityAnnouncement(const client::ParticipantKeyPackP2& pack,
                                const tarnik::signing::PublicKey& device_key) {
  if (!pack.annex_1().has_identity_announcement()) return;
  const auto& announcement = pack.annex_1().identity_announcement();
  const auto sig = pkps::ReadSignatureField(announcement.sig());
  tarnik::signing::verify_hash(device_key, constants::kLabel1ClientOnlySigIdentityAnnouncement,
                               IdentitySigHash(announcement), sig);
}

std::optional<uint32_t> AnnouncedCloudId(const client::ParticipantKeyPackP2& pack) {
  // Field 15 alone decides: a pack carrying the hash of an annex without an announcement yields 0,
  // not nullopt.
  if (pack.spare_bytes().empty()) return std::nullopt;
  // Absent sub-messages read as their default instances, whose cloud is 0.
  return pack.annex_1().identity_announcement().sig_material().cloud_id().value();
}

bool MatchesParticipant(const client::ParticipantKeyPackP2& pack,
                        const MeetingParticipant& participant) {
  return pack.hwid() == participant.hwid && pack.meeting_user_id() == participant.u.toString() &&
         pack.uqid() == participant.uqid;
}

client::ParticipantKeyPackP2 MakeParticipantKeyPack(
    const client::DeviceKeyAnnouncement& device_key_announcement,
    const client::EncryptionKeyAnnouncement& encryption_key_announcement,
    const MeetingParticipant& self, const std::optional<client::ParticipantKeyPackAnnex1>& annex) {
  client::ParticipantKeyPackP2 pack;
  if (annex) AttachAnnex(&pack, *annex);
  *pack.mutable_device_key_announcement() = device_key_announcement;
  *pack.mutable_encryption_key_announcement() = encryption_key_announcement;
  pack.set_uqid(self.uqid);
  pack.set_meeting_user_id(self.u.toString());
  pack.set_hwid(self.hwid);
  return pack;
}

client::ParticipantKeyPackP2 ParseParticipantKeyPack(const std::string& bytes) {
  client::ParticipantKeyPackP2 pack;
  if (!pack.ParseFromString(bytes)) throw ProtobufParseException(pack.GetTypeName());
  return pack;
}

}  // namespace key_pack_p2
}  // namespace halcyx
