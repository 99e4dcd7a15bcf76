#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "protocol/halcyxd/v1/events.pb.h"

namespace halcyx {
namespace telemetry {

// The builders below make the telemetry events exactly as the key server reads
// them: every identifier record they name is marked present, also when its
// value is empty, and none sets field 14 or 15. A meeting user identifier goes
// in as its raw bytes, a user identifier and a meeting UUID as their text.
// None can fail.

// MakeHeartbeatFailureEvent reports that verifying the leader's heartbeats kept
// failing: the reason numbers in the order they were recorded, the meeting's
// UUID, and the reporting participant's meeting user identifier and user.
halcyxd::v1::HeartbeatFailureEvent MakeHeartbeatFailureEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id,
    const std::string& meeting_uuid, const std::vector<uint32_t>& reasons);

// MakeLeaderChangeEvent reports a new leader as the posting participant sees
// it. The poster's user identifier stays absent.
halcyxd::v1::LeaderChangeEvent MakeLeaderChangeEvent(const MeetingUserID& new_leader,
                                                     const MeetingUserID& own_meeting_user_id,
                                                     const std::string& meeting_uuid);

// MakeRejectParticipantEvent reports that this participant sent a meeting
// rejection to `rejected`. The rejecting participant goes in field 1; the
// rejected one's raw bytes go into the UUID-typed field 4, as the key server
// reads it.
halcyxd::v1::RejectParticipantEvent MakeRejectParticipantEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id,
    const std::string& meeting_uuid, const MeetingUserID& rejected);

// MakeLockMeetingEvent reports the lock state this participant requested;
// `lock` is written also when false.
halcyxd::v1::LockMeetingEvent MakeLockMeetingEvent(const UserID& own_uid,
                                                   const MeetingUserID& own_meeting_user_id,
                                                   const std::string& meeting_uuid, bool lock);

// MakeGuestRetrySuccessEvent reports that the set-up of `own_uid`, marked as a
// guest retry, completed.
halcyxd::v1::GuestRetrySuccessEvent MakeGuestRetrySuccessEvent(const UserID& own_uid);

// SerializeException describes the exception in `error`, first match wins:
// an InternalError (or subclass) as EX_INTERNAL with its code and reason
// number; a crypto-layer CryptoException as EX_CRYPTO with its code; any other
// standard exception as EX_MISC alone. A thrown object of any other type, and
// an empty `error`, are described as EX_MISC as well: a report never throws
// the error back at its reporter. Never throws for the
// exception given, and never copies its message: error texts may hold values a
// log line must not show.
halcyxd::v1::Exception SerializeException(const std::exception_ptr& error);

// MakeUnexpectedErrorEvent reports an unexpected error of kind `typ`, with all
// seven fields set: the reporting user and participant, the participant the
// error concerns (its user identifier text goes into a MeetingUserID-typed
// field, as the key server reads it), the meeting's UUID, the kind, and
// SerializeException of `error`.
halcyxd::v1::UnexpectedErrorEvent MakeUnexpectedErrorEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id, const UserID& associated_uid,
    const MeetingUserID& associated_meeting_user_id, const std::string& meeting_uuid,
    halcyxd::v1::UnexpectedErrrorTyp typ, const std::exception_ptr& error);
// This form takes the exception already described, so that a reporter on
// another thread never shares the thrown object with its thrower.
halcyxd::v1::UnexpectedErrorEvent MakeUnexpectedErrorEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id, const UserID& associated_uid,
    const MeetingUserID& associated_meeting_user_id, const std::string& meeting_uuid,
    halcyxd::v1::UnexpectedErrrorTyp typ, const halcyxd::v1::Exception& described);

}  // namespace telemetry
}  // namespace halcyx
