/*
 * Fills protobuf events for the key server from plain identifiers, and reduces a caught exception
 * to a kind and numbers. The builders share no state, and each returns a fresh message.
 * Identifiers are set through mutable_ accessors, which create the wrapper record before its value
 * is written, so an empty identifier is still present in the event; skipping the call for empty
 * values would change that.
 */
#include "protocol/telemetry/events.h"

#include "foundation/errors.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace telemetry {

namespace {

std::string Bytes(const MeetingUserID& id) { return id.toString(); }

}  // namespace

halcyxd::v1::HeartbeatFailureEvent MakeHeartbeatFailureEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id,
    const std::string& meeting_uuid, const std::vector<uint32_t>& reasons) {
  halcyxd::v1::HeartbeatFailureEvent out;
  // Order and duplicates are kept; an empty `reasons` leaves the repeated field empty.
  for (uint32_t reason : reasons) out.add_reasons(reason);
  out.mutable_meeting_uuid()->set_value(meeting_uuid);
  out.mutable_meeting_userid()->set_value(Bytes(own_meeting_user_id));
  out.mutable_uid()->set_value(own_uid);
  return out;
}

// The new leader comes before the own identifier here, while MakeRejectParticipantEvent takes the
// other participant last. Both share one type, so swapped arguments compile and would report the
// poster as the leader.
halcyxd::v1::LeaderChangeEvent MakeLeaderChangeEvent(const MeetingUserID& new_leader,
                                                     const MeetingUserID& own_meeting_user_id,
                                                     const std::string& meeting_uuid) {
  halcyxd::v1::LeaderChangeEvent out;
  out.mutable_new_leader_userid()->set_value(Bytes(new_leader));
  out.mutable_meeting_uuid()->set_value(meeting_uuid);
  out.mutable_poster_meeting_userid()->set_value(Bytes(own_meeting_user_id));
  return out;
}

halcyxd::v1::RejectParticipantEvent MakeRejectParticipantEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id,
    const std::string& meeting_uuid, const MeetingUserID& rejected) {
  halcyxd::v1::RejectParticipantEvent out;
  out.mutable_meeting_userid()->set_value(Bytes(own_meeting_user_id));
  out.mutable_meeting_uuid()->set_value(meeting_uuid);
  out.mutable_uid()->set_value(own_uid);
  // Despite the field's name this is a participant's identifier, not a second meeting UUID; the
  // meeting's own is in meeting_uuid above.
  out.mutable_reject_meeting_uuid()->set_value(Bytes(rejected));
  return out;
}

halcyxd::v1::LockMeetingEvent MakeLockMeetingEvent(const UserID& own_uid,
                                                   const MeetingUserID& own_meeting_user_id,
                                                   const std::string& meeting_uuid, bool lock) {
  halcyxd::v1::LockMeetingEvent out;
  out.mutable_meeting_userid()->set_value(Bytes(own_meeting_user_id));
  out.mutable_meeting_uuid()->set_value(meeting_uuid);
  out.mutable_uid()->set_value(own_uid);
  out.set_lock(lock);
  return out;
}

halcyxd::v1::GuestRetrySuccessEvent MakeGuestRetrySuccessEvent(const UserID& own_uid) {
  halcyxd::v1::GuestRetrySuccessEvent out;
  out.mutable_uid()->set_value(own_uid);
  return out;
}

// Rethrows the stored exception so that the handlers can sort it by type. For example, the error
// VerifyServerSignature throws when no candidate verifies comes out as EX_CRYPTO with code 8 and
// no reason set.
halcyxd::v1::Exception SerializeException(const std::exception_ptr& error) {
  halcyxd::v1::Exception out;
  // Rethrowing an empty pointer is undefined; there is nothing to describe.
  if (!error) {
    out.set_typ(halcyxd::v1::EX_MISC);
    return out;
  }
  try {
    std::rethrow_exception(error);
  } catch (const InternalError& e) {
    out.set_typ(halcyxd::v1::EX_INTERNAL);
    out.set_code(e.code());
    out.set_reason(e.reason());
  } catch (const tarnik::CryptoException& e) {
    out.set_typ(halcyxd::v1::EX_CRYPTO);
    out.set_code(e.code());
  } catch (...) {
    // Any other standard exception, and any other thrown object: the report
    // is made on the telemetry thread, where nothing could handle the latter.
    out.set_typ(halcyxd::v1::EX_MISC);
  }
  return out;
}

// Describes the error on the calling thread, then hands over to the overload below, which is
// chosen by the type of the last argument.
halcyxd::v1::UnexpectedErrorEvent MakeUnexpectedErrorEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id, const UserID& associated_uid,
    const MeetingUserID& associated_meeting_user_id, const std::string& meeting_uuid,
    halcyxd::v1::UnexpectedErrrorTyp typ, const std::exception_ptr& error) {
  return MakeUnexpectedErrorEvent(own_uid, own_meeting_user_id, associated_uid,
                                  associated_meeting_user_id, meeting_uuid, typ,
                                  SerializeException(error));
}

// The reporter's pair of identifiers comes before the associated pair; the types match, so swapped
// pairs compile and would name the wrong participant as reporter. `described` is copied into the
// event, so the caller's message need not outlive the call.
halcyxd::v1::UnexpectedErrorEvent MakeUnexpectedErrorEvent(
    const UserID& own_uid, const MeetingUserID& own_meeting_user_id, const UserID& associated_uid,
    const MeetingUserID& associated_meeting_user_id, const std::string& meeting_uuid,
    halcyxd::v1::UnexpectedErrrorTyp typ, const halcyxd::v1::Exception& described) {
  halcyxd::v1::UnexpectedErrorEvent out;
  out.mutable_poster_uid()->set_value(own_uid);
  out.mutable_poster_meeting_userid()->set_value(Bytes(own_meeting_user_id));
  out.mutable_associated_uid()->set_value(associated_uid);
  out.mutable_associated_meeting_userid()->set_value(Bytes(associated_meeting_user_id));
  out.mutable_meeting_uuid()->set_value(meeting_uuid);
  out.set_typ(typ);
  *out.mutable_exception() = described;
  return out;
}

}  // namespace telemetry
}  // namespace halcyx
