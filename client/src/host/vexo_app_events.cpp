/*
 * Carries out queued host calls: Pump makes the call with the arguments an event copied, and
 * ShutdownMeeting decides whether a meeting's end cancels it instead. Notices and writes call the
 * host directly and keep no outcome, so an exception from the host leaves their Pump. Reads route
 * the call through answer, which moves the value or the exception into a promise that a worker
 * waits on. A cancelled read gets its exception from stop, and because a promise accepts one
 * outcome, an event must be either pumped or stopped, and just once.
 */
#include "host/vexo_app_events.h"

#include <exception>
#include <stdexcept>

#include "foundation/errors.h"

namespace halcyx {

namespace {

// mine tells whether an event of meeting `own` answers the shutdown of
// `desc` (or of every meeting).
bool mine(const MeetingDesc& own, const MeetingDesc& desc, bool all) {
  // Only `mid` is compared, so two descriptions that differ in other fields still count as the
  // same meeting.
  return all || own.mid == desc.mid;
}

// stop stores the meeting-shutdown exception for `name` in `result`; the
// waiting worker wakes with it.
template <typename T>
void stop(std::promise<T>* result, const std::string& name) {
  // Calling get() on the future rethrows this exception in the worker. `name` is the read without
  // the "Event" suffix, such as "GetMeetingValues".
  result->set_exception(std::make_exception_ptr(VexoAppMeetingShutdownException(name)));
}

// answer stores what `call` returns in `result`, or whatever it throws.
template <typename T, typename Call>
void answer(std::promise<T>* result, Call&& call) {
  try {
    // The host call finishes before set_value makes the future ready, so a worker that sees the
    // value also sees whatever the call wrote, such as the buffer of a memory-store read.
    result->set_value(call());
  } catch (...) {
    // Catching everything keeps a failed host read from escaping Pump on the host's thread; the
    // worker receives the original exception, type included.
    result->set_exception(std::current_exception());
  }
}

std::string keyCount(const std::vector<std::string>& keys) {
  // Gives only the number, so key names stay out of the log line: two keys read "2 key(s)".
  return std::to_string(keys.size()) + " key(s)";
}

}  // namespace

VexoAppEvent::~VexoAppEvent() = default;

void VexoAppEvent::Pump() { throw std::runtime_error("VexoAppEvent::Pump not implemented"); }

// Events that keep this default, such as OnMeetingAbortedEvent and the meeting-value writes, are
// still delivered after their meeting has shut down.
bool VexoAppEvent::ShutdownMeeting(const MeetingDesc& /*desc*/, bool /*all*/) { return false; }

std::string VexoAppEvent::GetType() const {
  throw std::runtime_error("VexoAppEvent::GetType not implemented");
}

// GetType is virtual, so a subclass that overrides only GetType is logged by its bare name.
std::string VexoAppEvent::describe() { return GetType(); }

// --- notices and writes ----------------------------------------------------------

void OnKeyRotationEvent::Pump() { app_->OnKeyRotation(desc_, generation_, milliseconds_); }

bool OnKeyRotationEvent::ShutdownMeeting(const MeetingDesc& desc, bool all) {
  // No worker waits for this notice, so it can be dropped without storing a result.
  return mine(desc_, desc, all);
}

std::string OnKeyRotationEvent::describe() { return GetType() + ": " + desc_.printf_short(); }

void OnParticipantInfoChangedEvent::Pump() { app_->OnParticipantInfoChanged(desc_, info_); }

std::string OnParticipantInfoChangedEvent::describe() {
  return GetType() + ": " + desc_.printf_short();
}

void OnMeetingLockChangedEvent::Pump() { app_->OnMeetingLockChanged(desc_, locked_); }

std::string OnMeetingLockChangedEvent::describe() {
  return GetType() + ": " + desc_.printf_short();
}

void OnMeetingAbortedEvent::Pump() { app_->OnMeetingAborted(desc_, reason_); }

std::string OnMeetingAbortedEvent::describe() { return GetType() + ": " + desc_.printf_short(); }

void OnProxyAuthFailedEvent::Pump() { app_->OnProxyAuthFailed(server_); }

std::string OnProxyAuthFailedEvent::describe() {
  return GetType() + ": " + server_.host + ":" + std::to_string(server_.port);
}

void OnParticipantRejectedEvent::Pump() { app_->OnParticipantRejected(desc_, participant_); }

std::string OnParticipantRejectedEvent::describe() {
  return GetType() + ": " + desc_.printf_short() + ": " + participant_.printf_short();
}

void OnInitUserPersistentAuthExEvent::Pump() {
  app_->OnInitUserPersistentAuthEx(user_, hardware_id_, access_token_, address_, ok_, error_);
}

std::string OnInitUserPersistentAuthExEvent::describe() {
  return GetType() + ": " + user_ + ", " + hardware_id_;
}

void MemoryStoreSetEvent::Pump() { store_->SetMemoryKV(key_, value_); }

std::string MemoryStoreSetEvent::describe() { return GetType() + ": " + key_; }

void MemoryStoreDeleteEvent::Pump() { store_->DeleteMemoryKV(key_); }

std::string MemoryStoreDeleteEvent::describe() { return GetType() + ": " + key_; }

void SetMeetingValueEvent::Pump() {
  if (expected_old_value_.empty()) {
    app_->SetMeetingValue(desc_, key_, value_);
  } else {
    app_->SetMeetingValue(desc_, key_, value_, expected_old_value_);
  }
}

std::string SetMeetingValueEvent::describe() {
  return GetType() + ": " + desc_.printf_short() + ": " + key_;
}

void DeleteMeetingValueEvent::Pump() { app_->DeleteMeetingValue(desc_, key_); }

std::string DeleteMeetingValueEvent::describe() {
  return GetType() + ": " + desc_.printf_short() + ": " + key_;
}

void DeleteMeetingValuesEvent::Pump() { app_->DeleteMeetingValues(desc_, keys_); }

std::string DeleteMeetingValuesEvent::describe() {
  return GetType() + ": " + desc_.printf_short() + ": " + keyCount(keys_);
}

// --- reads -------------------------------------------------------------------------------

void MemoryStoreGetEvent::Pump() {
  // A failing host read reaches the waiting worker as that failure instead
  // of leaving it to wait for its time-out.
  answer(&result_, [&] { return store_->GetMemoryKV(key_, &buffer_); });
}

bool MemoryStoreGetEvent::ShutdownMeeting(const MeetingDesc& desc, bool all) {
  // Testing `meeting_` first avoids reading an empty optional. A read tied to no meeting returns
  // false here for a single meeting's shutdown and stays queued; with `all` set it is stopped.
  if (!all && !(meeting_ && meeting_->mid == desc.mid)) return false;
  stop(&result_, "MemoryStoreGet");
  return true;
}

std::string MemoryStoreGetEvent::describe() { return GetType() + ": " + key_; }

void GetMeetingValuesEvent::Pump() {
  answer(&result_, [&] { return app_->GetMeetingValues(desc_, keys_); });
}

bool GetMeetingValuesEvent::ShutdownMeeting(const MeetingDesc& desc, bool all) {
  // Returning before stop leaves the promise unset, so an event of another meeting can still be
  // pumped and answered.
  if (!mine(desc_, desc, all)) return false;
  stop(&result_, "GetMeetingValues");
  return true;
}

std::string GetMeetingValuesEvent::describe() {
  return GetType() + ": " + desc_.printf_short() + ": " + keyCount(keys_);
}

void GetParticipantRolesEvent::Pump() {
  answer(&result_, [&] { return app_->GetParticipantRoles(desc_, participant_); });
}

bool GetParticipantRolesEvent::ShutdownMeeting(const MeetingDesc& desc, bool all) {
  // The meeting alone decides; the participant whose roles are read plays no part.
  if (!mine(desc_, desc, all)) return false;
  stop(&result_, "GetParticipantRoles");
  return true;
}

std::string GetParticipantRolesEvent::describe() {
  return GetType() + ": " + desc_.printf_short() + ": " + participant_.printf_short();
}

}  // namespace halcyx
