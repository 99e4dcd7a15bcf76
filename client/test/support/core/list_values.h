// Reading a meeting's participant-list values back out of the meeting
// server: the heartbeat under "hb" and the deflated chain links under
// "lpl_" keys, decoded as a follower would, without any check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/client/client-types.pb.h"
#include "support/core/meeting_server.h"

namespace halcyx {
namespace test {

// StoredHeartbeat is the heartbeat stored in meeting `mid`; none when no
// value is stored or it does not parse.
std::optional<client::LPLHeartbeat> StoredHeartbeat(const MeetingServer& server,
                                                    const std::string& mid);

// StoredLink is the chain link stored under `key`, inflated and parsed; none
// when no value is stored or it does not inflate or parse.
std::optional<client::LPLChainLink> StoredLink(const MeetingServer& server, const std::string& mid,
                                               const std::string& key);

// StoredChain walks from the link named `tail` back through each link's
// `prev` to the start of its chain and returns the links newest first; an
// empty `tail` gives none. A link that is missing (or a cycle) stops the walk
// and names its key in `missing`, which is left empty otherwise.
std::vector<client::LPLChainLink> StoredChain(const MeetingServer& server, const std::string& mid,
                                              const std::string& tail, std::string* missing);

// LinkKeys are the "lpl_" keys stored in meeting `mid`, in key order.
std::vector<std::string> LinkKeys(const MeetingServer& server, const std::string& mid);

}  // namespace test
}  // namespace halcyx
