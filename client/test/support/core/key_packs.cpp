/*
 * Builds a signed key pack in the order its signatures depend on each other: the device signs a
 * binding request, the server key signs that request together with the user signature and validity
 * interval, and the device then signs a fresh encryption key. The results are packed with an
 * identity annex.
 */
#include "support/core/key_packs.h"

#include "protocol/key_pack_p2/key_pack_p2.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/pkps/announcements.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/signed_material/signed_material.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/key_agreement.h"

namespace halcyx {
namespace test {

client::ParticipantKeyPackP2 MakeBoundKeyPack(const FakeKeyServer::SigningKey& signer,
                                              const UserID& uid, const MeetingDesc& meeting,
                                              const MeetingParticipant& self,
                                              const tarnik::signing::KeyPair& device, int64_t start,
                                              int64_t lifespan, uint32_t cloud_id) {
  const auto request = meetingBindingRequestDizu(uid, self, device.public_key, meeting);
  const tarnik::signing::DetachedSig user_sig =
      meeting_binding::SignBindingRequest(device, request);
  // The binding and the announcement below take the same interval, so the server signature covers
  // the times the pack states: start 1000 with lifespan 600 gives 1000 to 1600 in both.
  const std::string server_sig = FakeKeyServer::SignMeetingBinding(
      signer, meetingBindingDizu(request, user_sig, start, start + lifespan, signer.PublicKey()));
  const auto dka = pkps::MakeDeviceKeyAnnouncement(uid, device.public_key, user_sig,
                                                   pkps::ReadSignatureField(server_sig), start,
                                                   start + lifespan);
  // Only the public half is used; the private half is dropped on return, so the caller cannot
  // decrypt what is encrypted to this pack.
  const auto encryption = tarnik::encryption::asymmetric::generate_keypair();
  const auto eka = pkps::MakeEncryptionKeyAnnouncement(
      encryption.public_key,
      tarnik::signing::sign_hash(
          device, constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
          encKeyAnnounceAssociatedHash(meeting, self, device.public_key, encryption.public_key)));
  return key_pack_p2::MakeParticipantKeyPack(dka, eka, self,
                                             key_pack_p2::MakeIdentityAnnex(device, cloud_id));
}

}  // namespace test
}  // namespace halcyx
