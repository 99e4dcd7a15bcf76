/*
 * Translates the library's own records into the arguments of the pkps, device_key_records and
 * meeting_binding helpers, which build the messages. No field is laid out here, so a change to
 * what is signed belongs in those helpers. For a meeting binding the request comes first; the
 * request and the user's signature over it then go into meetingBindingDizu.
 */
#include "protocol/signed_material/signed_material.h"

#include <string>

#include "protocol/device_key_records/device_key_records.h"
#include "protocol/meeting_binding/meeting_binding.h"
#include "protocol/pkps/announcements.h"
#include "protocol/types/lifespan.h"

namespace halcyx {

tarnik::Hash32 encKeyAnnounceAssociatedHash(
    const MeetingDesc& meeting, const MeetingParticipant& participant,
    const tarnik::signing::PublicKey& device_key,
    const tarnik::encryption::asymmetric::PublicKey& encryption_key) {
  // The braces fill the context by position: number, UUID, meeting user id, device identifier,
  // key. BindingParty below takes the same values in another order, so one list cannot be copied
  // to the other.
  const pkps::EncryptionKeyContext context{meeting.meeting_number, meeting.mid,
                                           participant.u.toString(), participant.hwid, device_key};
  return pkps::EncryptionKeySigMaterialHash(context, encryption_key.bytes());
}

tarnik::Hash32 postDeviceKeySigHash(const UserID& uid, const std::string& device_id,
                                    int64_t client_time,
                                    const tarnik::signing::PublicKey& device_key) {
  return device_key_records::PostDeviceKeyHash(uid, device_id, client_time, device_key);
}

tarnik::Hash32 revokeDeviceKeySigHash(const UserID& uid, const std::string& device_id,
                                      int64_t client_time,
                                      const tarnik::signing::PublicKey& device_key,
                                      const tarnik::signing::PublicKey& device_key_to_revoke) {
  // The signing key goes before the revoked one. Both have the same type, so a swap would compile
  // and yield the hash for the opposite revocation.
  return device_key_records::RevokeDeviceKeyHash(uid, device_id, client_time, device_key,
                                                 device_key_to_revoke);
}

halcyxd::v1::MeetingBindingRequestDIZU meetingBindingRequestDizu(
    const UserID& uid, const MeetingParticipant& participant,
    const tarnik::signing::PublicKey& device_key, const MeetingDesc& meeting) {
  return meeting_binding::MakeBindingRequest(
      meeting_binding::BindingParty{uid, participant.hwid, device_key, meeting.meeting_number,
                                    meeting.mid, participant.u.toString()});
}

halcyxd::v1::MeetingBindingDIZU meetingBindingDizu(
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_sig, int64_t start, int64_t end,
    const tarnik::signing::PublicKey& server_key) {
  // The bounds are filled by position and are both int64_t, so the compiler would not notice start
  // and end swapped.
  return meeting_binding::MakeBinding(request, user_sig, types::LifespanBounds{start, end},
                                      server_key);
}

}  // namespace halcyx
