/*
 * Gathers a meeting's number and UUID and a user id into one record and hashes it. The builder
 * alone decides what is bound, so a field added or changed there changes the resulting hashes.
 */
#include "protocol/per_packet/per_packet_key_seed.h"

#include "protocol/dizu/dizu.h"

namespace halcyx {

client::PerPacketKeySeedMetaMaterial MakePerPacketKeySeedMetaMaterial(
    const MeetingDesc& meeting, const MeetingUserID& meeting_user_id) {
  client::PerPacketKeySeedMetaMaterial material;
  material.set_meeting_id(meeting.meeting_number);
  material.set_meeting_uuid(meeting.mid);
  material.set_meeting_user_id(meeting_user_id.toString());
  return material;
}

tarnik::Hash32 perPacketKeySeedMetaHash(const MeetingDesc& meeting,
                                        const MeetingUserID& meeting_user_id) {
  return dizu::DizuHash(MakePerPacketKeySeedMetaMaterial(meeting, meeting_user_id));
}

}  // namespace halcyx
