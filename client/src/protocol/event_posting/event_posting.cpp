/*
 * Prepares event requests and reads the replies. A request starts with the version alone, gets its
 * event from the builder, and receives the access token last, in a separate copy.
 */
#include "protocol/event_posting/event_posting.h"

#include "foundation/errors.h"

namespace halcyx {
namespace event_posting {

halcyxd::v1::PostEventRequest NewPostEventRequest(const SemVer& version) {
  halcyxd::v1::PostEventRequest request;
  *request.mutable_semver() = version.Export();
  return request;
}

int EventCount(const halcyxd::v1::PostEventRequest& request) {
  // Each presence flag adds 0 or 1, so a request with a heartbeat failure and a slow join gives 2.
  // A new event field must be added to this sum to be counted.
  return static_cast<int>(request.has_heartbeat_failure()) +
         static_cast<int>(request.has_leader_change()) + static_cast<int>(request.has_slow_join()) +
         static_cast<int>(request.has_unexpected_error_event()) +
         static_cast<int>(request.has_lock_meeting()) +
         static_cast<int>(request.has_reject_participant()) +
         static_cast<int>(request.has_guest_retry_success());
}

halcyxd::v1::PostEventRequest WithAccessToken(const halcyxd::v1::PostEventRequest& request,
                                              const std::string& access_token) {
  // Working on a copy keeps the token out of the caller's request.
  halcyxd::v1::PostEventRequest out(request);
  out.mutable_access_token()->set_value(access_token);
  return out;
}

halcyxd::v1::PostEventResponse ParsePostEventResponse(const std::string& body) {
  halcyxd::v1::PostEventResponse response;
  if (!response.ParseFromString(body)) throw ProtobufParseException(response.GetTypeName());
  return response;
}

}  // namespace event_posting
}  // namespace halcyx
