/*
 * Hashes which meeting, sender and recipient a sealed seed belongs to. One overload builds the
 * material afresh for each call; the other reuses the caller's material and swaps only the
 * recipient.
 */
#include "protocol/meeting_seed/seed_meta.h"

#include "protocol/dizu/dizu.h"

namespace halcyx {

client::MeetingSeedMetaMaterial MakeMeetingSeedMetaMaterial(const MeetingDesc& meeting,
                                                            const MeetingParticipant& sender,
                                                            const MeetingParticipant& recipient) {
  client::MeetingSeedMetaMaterial material;
  material.set_meeting_id(meeting.meeting_number);
  material.set_meeting_uuid(meeting.mid);
  material.set_sender_meeting_user_id(sender.u.toString());
  material.set_recipient_meeting_user_id(recipient.u.toString());
  return material;
}

tarnik::Hash32 meetingSeedMetaHash(const MeetingDesc& meeting, const MeetingParticipant& sender,
                                   const MeetingParticipant& recipient) {
  return dizu::DizuHash(MakeMeetingSeedMetaMaterial(meeting, sender, recipient));
}

// Leaves `material` naming this recipient, so one material must not serve two threads at once. The
// bytes are copied straight from the id, where the builder uses toString; both must yield the same
// text for the overloads to agree.
tarnik::Hash32 meetingSeedMetaHash(client::MeetingSeedMetaMaterial& material,
                                   const MeetingParticipant& recipient) {
  // Assigned in place: the text keeps its buffer from box to box.
  material.mutable_recipient_meeting_user_id()->assign(recipient.u.begin(), recipient.u.end());
  return dizu::DizuHash(material);
}

}  // namespace halcyx
