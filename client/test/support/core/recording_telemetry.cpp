/*
 * Keeps telemetry events in memory so that a test can read them back. Each Queue method fills an
 * Event and passes it to record, which adds the calling thread and the probe's answer and appends
 * it to one list. Events and Count read that list under the same mutex, so they may run while
 * other threads are still reporting.
 */
#include "support/core/recording_telemetry.h"

namespace halcyx {

void RecordingTelemetry::Start(const std::shared_ptr<Context>&) {}

void RecordingTelemetry::Stop(const std::shared_ptr<Context>&) {}

// An empty function turns the probe off. A record call that has already copied the former probe
// may still run it after this returns.
void RecordingTelemetry::SetProbe(std::function<std::string()> probe) {
  std::lock_guard<std::mutex> lock(mutex_);
  probe_ = std::move(probe);
}

// Takes the mutex twice and calls the probe between the two holds. The probe may therefore call
// Events or Count without deadlocking on the non-recursive mutex, and it sees the list without the
// event being recorded. When several threads report, the list follows the order of the final
// appends. If the probe throws, the event is not recorded.
void RecordingTelemetry::record(Event event) {
  std::function<std::string()> probe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    probe = probe_;
  }
  event.thread = std::this_thread::get_id();
  if (probe) event.probe = probe();
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

void RecordingTelemetry::QueueHeartbeatFailure(const std::shared_ptr<Context>&,
                                               const MeetingUserID& own,
                                               const std::string& meeting_id,
                                               const std::vector<uint32_t>& reasons) {
  Event event;
  event.kind = "HeartbeatFailure";
  event.own = own;
  event.meeting_id = meeting_id;
  event.reasons = reasons;
  record(std::move(event));
}

void RecordingTelemetry::QueueLeaderChange(const std::shared_ptr<Context>&,
                                           const MeetingUserID& new_leader,
                                           const MeetingUserID& own,
                                           const std::string& meeting_id) {
  Event event;
  event.kind = "LeaderChange";
  event.own = own;
  event.associated = new_leader;
  event.meeting_id = meeting_id;
  record(std::move(event));
}

void RecordingTelemetry::QueueRejectParticipant(const std::shared_ptr<Context>&,
                                                const MeetingUserID& own,
                                                const MeetingUserID& rejected,
                                                const std::string& meeting_id) {
  Event event;
  event.kind = "RejectParticipant";
  event.own = own;
  event.associated = rejected;
  event.meeting_id = meeting_id;
  record(std::move(event));
}

void RecordingTelemetry::QueueUnexpectedError(
    const std::shared_ptr<Context>&, const MeetingUserID& own, const UserID& associated_uid,
    const MeetingUserID& associated, const std::string& meeting_id,
    halcyxd::v1::UnexpectedErrrorTyp typ, std::exception_ptr error) {
  Event event;
  event.kind = "UnexpectedError";
  event.typ = typ;
  event.own = own;
  event.associated_uid = associated_uid;
  event.associated = associated;
  event.meeting_id = meeting_id;
  try {
    // Rethrowing is the way to get the text out of an exception_ptr. A null pointer has to be
    // skipped, because rethrowing it is undefined; the error text then stays empty, while "?"
    // marks an exception not derived from std::exception.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    event.error = e.what();
  } catch (...) {
    event.error = "?";
  }
  record(std::move(event));
}

void RecordingTelemetry::QueueLockMeeting(const std::shared_ptr<Context>&, const MeetingUserID& own,
                                          const std::string& meeting_id, bool locked) {
  Event event;
  event.kind = "LockMeeting";
  event.own = own;
  event.meeting_id = meeting_id;
  event.locked = locked;
  record(std::move(event));
}

std::vector<RecordingTelemetry::Event> RecordingTelemetry::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t RecordingTelemetry::Count(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t count = 0;
  for (const auto& e : events_) count += e.kind == kind ? 1 : 0;
  return count;
}

}  // namespace halcyx
