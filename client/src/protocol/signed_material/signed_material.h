// The hashes that pin signed, boxed or stored things to a meeting, a
// participant, a user or a device, and the meeting-binding messages that the
// key server signs.
//
// These are the entry points by the library's own record types (MeetingDesc,
// MeetingParticipant, UserID); the messages are built by the schema helpers
// of pkps, device_key_records and meeting_binding, so each message has one
// builder. Each hash is the canonical hash of a material message that is
// never sent: every field named is set, also when its value is empty, and
// fields 14 and 15 never are, because every signature and seal over these
// hashes depends on exactly which fields are present. None of these
// operations fails except for allocation.
#pragma once

#include <cstdint>

#include "foundation/records.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/meeting_seed/seed_meta.h"
#include "protocol/per_packet/per_packet_key_seed.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// meetingSeedMetaHash (sender, then receiver) and perPacketKeySeedMetaHash
// come with the two headers above.

// encKeyAnnounceAssociatedHash returns the hash that `participant`'s device
// key signs for its encryption key in `meeting`: meeting number and UUID,
// the participant's meeting user id and device identifier, the 34-byte tagged
// signing key and the 34-byte tagged encryption key.
tarnik::Hash32 encKeyAnnounceAssociatedHash(
    const MeetingDesc& meeting, const MeetingParticipant& participant,
    const tarnik::signing::PublicKey& device_key,
    const tarnik::encryption::asymmetric::PublicKey& encryption_key);

// postDeviceKeySigHash returns the hash that a new device key signs to post
// itself for `uid` on the device `device_id` at `client_time` (nanoseconds
// since the Unix epoch). The time is present also when it is 0.
tarnik::Hash32 postDeviceKeySigHash(const UserID& uid, const std::string& device_id,
                                    int64_t client_time,
                                    const tarnik::signing::PublicKey& device_key);

// revokeDeviceKeySigHash returns the hash that `device_key` signs to revoke
// `device_key_to_revoke`; otherwise as postDeviceKeySigHash.
tarnik::Hash32 revokeDeviceKeySigHash(const UserID& uid, const std::string& device_id,
                                      int64_t client_time,
                                      const tarnik::signing::PublicKey& device_key,
                                      const tarnik::signing::PublicKey& device_key_to_revoke);

// meetingBindingRequestDizu returns the request that binds `device_key` of
// `uid` to `participant` in `meeting`: user, the participant's device
// identifier, the key, meeting number, meeting UUID and the participant's
// meeting user id, each wrapper present also when its value is empty. The
// caller hashes it and signs or verifies.
halcyxd::v1::MeetingBindingRequestDIZU meetingBindingRequestDizu(
    const UserID& uid, const MeetingParticipant& participant,
    const tarnik::signing::PublicKey& device_key, const MeetingDesc& meeting);

// meetingBindingDizu returns the binding the key server signs: a copy of
// `request`, the device key's 64-byte signature over it, the lifespan
// [start, end) in nanoseconds and the key server's signing key.
halcyxd::v1::MeetingBindingDIZU meetingBindingDizu(
    const halcyxd::v1::MeetingBindingRequestDIZU& request,
    const tarnik::signing::DetachedSig& user_sig, int64_t start, int64_t end,
    const tarnik::signing::PublicKey& server_key);

}  // namespace halcyx
