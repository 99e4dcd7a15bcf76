// Test access to a meeting's insides, and a telemetry reporter that keeps
// what it is asked to report.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/user_services.h"
#include "meeting/meeting.h"

namespace halcyx {

// MeetingTestAccess reaches a meeting's members for tests. The members that
// belong to the meeting's pool (the pending seed posts) are read on the pool
// through OnPool.
class MeetingTestAccess {
 public:
  static lpl::Runner* Runner(Meeting& meeting) { return meeting.runner_.get(); }
  static MeetingFeatureFlags& Flags(Meeting& meeting) { return meeting.feature_flags_; }
  static IMeetingValueSetter& Setter(Meeting& meeting) { return *meeting.value_setter_; }
  static WorkerThread& Pool(Meeting& meeting) { return meeting.pool_; }
  // KeyManagerReady is settled once the key manager exists or the
  // feature-flag exchange failed; KeyManager may be read once it is
  // resolved.
  static AsyncValueReader<Empty>& KeyManagerReady(Meeting& meeting) {
    return *meeting.key_manager_ready_reader_;
  }
  static IMeetingKeyManager* KeyManager(Meeting& meeting) { return meeting.key_manager_.get(); }
  // OwnKeyPackPost is the value of the own key pack's post; null before the
  // first leader.
  static std::shared_ptr<void> OwnKeyPackPost(Meeting& meeting);
  // PendingSeedPosts is a copy of the kept meeting-seed posts; on the
  // meeting's pool only.
  static std::deque<std::vector<uint8_t>> PendingSeedPosts(Meeting& meeting) {
    return meeting.pending_seed_posts_;
  }
  // OnPool runs `fn` on the meeting's pool after what is queued there and
  // waits for it; false when the pool refused it. Not on the pool itself.
  static bool OnPool(Meeting& meeting, const std::function<void()>& fn);
};

// RecordingTelemetry is a user's telemetry reporter that keeps every event
// instead of posting it. Each event notes the thread it was queued on, and
// a probe set by the test runs as the event is queued, on that thread, so a
// test can note what the meeting's pool had done by then.
class RecordingTelemetry : public ITelemetry {
 public:
  struct Event {
    std::string kind;  // "UnexpectedError", "LeaderChange", "HeartbeatFailure", ...
    halcyxd::v1::UnexpectedErrrorTyp typ = halcyxd::v1::UE_PKPVERIFY;
    MeetingUserID own;
    UserID associated_uid;
    MeetingUserID associated;  // the new leader of a leader change
    std::string meeting_id;
    std::string error;  // what() of the reported exception
    std::vector<uint32_t> reasons;
    std::thread::id thread;
    std::string probe;  // what the probe answered
  };

  void Start(const std::shared_ptr<Context>& ctx) override;
  void Stop(const std::shared_ptr<Context>& ctx) override;
  void QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                             const std::string& meeting_id,
                             const std::vector<uint32_t>& reasons) override;
  void QueueLeaderChange(const std::shared_ptr<Context>& ctx, const MeetingUserID& new_leader,
                         const MeetingUserID& own, const std::string& meeting_id) override;
  void QueueUnexpectedError(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                            const UserID& associated_uid, const MeetingUserID& associated,
                            const std::string& meeting_id, halcyxd::v1::UnexpectedErrrorTyp typ,
                            std::exception_ptr error) override;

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
