#pragma once

#include <string>

#include "protocol/halcyxd/v1/halcyxd.pb.h"
#include "protocol/types/semver.h"

namespace halcyx {
namespace event_posting {

// The key server's endpoint for telemetry events, reached with POST.
inline constexpr char kPostEventEndpoint[] = "event";

// NewPostEventRequest returns a request holding only `version` (all three
// parts set), for the builder to add exactly one event to.
halcyxd::v1::PostEventRequest NewPostEventRequest(const SemVer& version = g_semversion);

// EventCount returns how many of the event fields 1, 2, 3, 5, 6, 7 and 9 are
// set; a request the library builds holds exactly one.
int EventCount(const halcyxd::v1::PostEventRequest& request);

// WithAccessToken returns the copy of `request` that is sent: its field 4
// holds `access_token`, present also when the token is empty, replacing any
// token the request held. The copy carries the token: neither it nor its
// serialised form may reach a log line or an error text.
halcyxd::v1::PostEventRequest WithAccessToken(const halcyxd::v1::PostEventRequest& request,
                                              const std::string& access_token);

// ParsePostEventResponse reads a reply body; nothing in it is required. Bytes
// that do not parse throw ProtobufParseException 6001 "parsing message error:
// halcyxd.v1.PostEventResponse".
halcyxd::v1::PostEventResponse ParsePostEventResponse(const std::string& body);

}  // namespace event_posting
}  // namespace halcyx
