// The binding of a per-packet key seed to one meeting and one meeting user.
// Only the hash exists here: no per-packet key scheme is built on it yet, and
// nothing in the library calls it; it is exported for the host.
#pragma once

#include "foundation/records.h"
#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/span.h"

namespace halcyx {

// MakePerPacketKeySeedMetaMaterial returns the material binding a per-packet
// key seed to `meeting` and `meeting_user_id`: the meeting's number and UUID
// and the meeting user id's raw bytes, all three set even where empty (an
// empty one then drops out of the hash). The user id goes into a string
// field, so its bytes hash under a text-string head whatever they are.
client::PerPacketKeySeedMetaMaterial MakePerPacketKeySeedMetaMaterial(
    const MeetingDesc& meeting, const MeetingUserID& meeting_user_id);

// perPacketKeySeedMetaHash returns the canonical hash of that material. It
// signs nothing and adds no label. Cannot fail.
tarnik::Hash32 perPacketKeySeedMetaHash(const MeetingDesc& meeting,
                                        const MeetingUserID& meeting_user_id);

}  // namespace halcyx
