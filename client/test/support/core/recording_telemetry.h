// A telemetry reporter that keeps what it is asked to report.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/user_services.h"

namespace halcyx {

// RecordingTelemetry is a user's telemetry reporter that keeps every event
// instead of posting it. Each event notes the thread it was queued on, and
// a probe set by the test runs as the event is queued, on that thread, so a
// test can note what the meeting's pool had done by then.
class RecordingTelemetry : public ITelemetry {
 public:
  struct Event {
    std::string kind;  // "UnexpectedError", "LeaderChange", "RejectParticipant", ...
    halcyxd::v1::UnexpectedErrrorTyp typ = halcyxd::v1::UE_PKPVERIFY;
    MeetingUserID own;
    UserID associated_uid;
    MeetingUserID associated;  // the new leader of a leader change, the rejected participant
    std::string meeting_id;
    std::string error;  // what() of the reported exception
    std::vector<uint32_t> reasons;
    std::thread::id thread;
    std::string probe;  // what the probe answered
    // The lock state of a lock-meeting event.
    bool locked = false;
  };

  void Start(const std::shared_ptr<Context>& ctx) override;
  void Stop(const std::shared_ptr<Context>& ctx) override;
  void QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                             const std::string& meeting_id,
                             const std::vector<uint32_t>& reasons) override;
  void QueueLeaderChange(const std::shared_ptr<Context>& ctx, const MeetingUserID& new_leader,
                         const MeetingUserID& own, const std::string& meeting_id) override;
  void QueueRejectParticipant(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                              const MeetingUserID& rejected,
                              const std::string& meeting_id) override;
  void QueueUnexpectedError(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                            const UserID& associated_uid, const MeetingUserID& associated,
                            const std::string& meeting_id, halcyxd::v1::UnexpectedErrrorTyp typ,
                            std::exception_ptr error) override;
  // QueueLockMeeting is recorded as "LockMeeting".
  void QueueLockMeeting(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                        const std::string& meeting_id, bool locked) override;

  void SetProbe(std::function<std::string()> probe);
  std::vector<Event> Events() const;
  // Count counts the events of one kind.
  size_t Count(const std::string& kind) const;

 private:
  void record(Event event);

  mutable std::mutex mutex_;
  std::vector<Event> events_;           // guarded by mutex_
  std::function<std::string()> probe_;  // guarded by mutex_
};

}  // namespace halcyx
