// The binding of a sealed meeting seed to its meeting, sender and recipient.
#pragma once

#include "foundation/records.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// MakeMeetingSeedMetaMaterial returns the material of a seed that `sender`
// seals for `recipient` in `meeting`: the meeting identifier and UUID and the
// two meeting user ids, all four set even where a value is empty (an empty one
// then drops out of the hash).
client::MeetingSeedMetaMaterial MakeMeetingSeedMetaMaterial(const MeetingDesc& meeting,
                                                            const MeetingParticipant& sender,
                                                            const MeetingParticipant& recipient);

// meetingSeedMetaHash returns the canonical hash of that material, the
// associated value of the seed's seal: a seed sealed for one meeting, leader
// or recipient does not open as one for another. Sender and recipient are not
// interchangeable. Cannot fail.
tarnik::Hash32 meetingSeedMetaHash(const MeetingDesc& meeting, const MeetingParticipant& sender,
                                   const MeetingParticipant& recipient);

// meetingSeedMetaHash of `material`, made by MakeMeetingSeedMetaMaterial for
// the meeting and sender, with its recipient replaced by `recipient`: the
// hash of the three-part form, for a run of boxes from one sender that
// differ only in their recipient. Cannot fail.
tarnik::Hash32 meetingSeedMetaHash(client::MeetingSeedMetaMaterial& material,
                                   const MeetingParticipant& recipient);

}  // namespace halcyx
