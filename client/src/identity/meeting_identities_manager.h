// The meeting's identity verifier: which identity the user interface shows
// for each keyed participant of one meeting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "identity/identity_callbacks.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace identity {

// MeetingIdentitiesManager belongs to one meeting's participant-info
// sender, which hands it each new participant list and hears the outcomes
// through IUserUISender. Its worker "contact_manager_worker" starts with
// the constructor and ends with Shutdown, which the owner must call before
// it lets the manager go: the destructor neither stops nor joins.
//
// Only its frame is built so far: lists are queued and kept, the worker
// waits for Shutdown, and nothing is looked up, verified or reported.
//
// Locks: `mutex_` guards every member below it except the worker and the
// context. It comes before the sender's own lock: the sender calls in
// without its lock held.
class MeetingIdentitiesManager : public Contextified, public LabelingLogger {
 public:
  // The arguments are not owned and outlive the manager; `self_callback`
  // may be null.
  MeetingIdentitiesManager(GlobalContext* gctx, IUserUISender& ui_sender,
                           ISelfIdentityCallback* self_callback, const MeetingDesc& meeting,
                           const MeetingParticipant& me);
  ~MeetingIdentitiesManager() override;
  MeetingIdentitiesManager(const MeetingIdentitiesManager&) = delete;
  MeetingIdentitiesManager& operator=(const MeetingIdentitiesManager&) = delete;

  // ProcessParticipantInfo queues a copy of `info` for the worker and wakes
  // it; the queue has no limit. Any thread.
  void ProcessParticipantInfo(const std::shared_ptr<Context>& ctx, const ParticipantInfo& info);
  // Shutdown cancels the worker's context, stops the worker and joins it;
  // later calls return at once. Lists handed in afterwards stay queued.
  // Never from the worker itself.
  void Shutdown(const std::shared_ptr<Context>& ctx);
  // PendingInfos is a copy of the queued lists, oldest first.
  std::deque<ParticipantInfo> PendingInfos() const;

 private:
  // IdUser is one participant while its identity is decided.
  struct IdUser {
    client::IdentitySharingToken token;  // empty until one is read
    bool need_idp = false;               // the token's visibility asks for an IdP identity
    ParticipantInfoUser user;
    ParticipantInfoUserIdentity identity;  // the identity being built; not taken from `user`

    MeetingParticipant get_mp() const { return user.get_participant(); }
    std::string printf_short() const { return user.get_participant().printf_short(); }
  };

  void workerLoop();

  IUserUISender& ui_sender_;
  ISelfIdentityCallback* const self_callback_;
  const MeetingDesc meeting_;
  const MeetingParticipant me_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;  // waited on and notified through the user's clock
  std::thread worker_;
  std::once_flag shutdown_once_;
  bool stopping_ = false;  // guarded by mutex_
  const uint64_t tick_period_ms_ = 100;
  const uint64_t pipeline_width_ = 5;
  const uint64_t job_wait_minutes_ = 5;
  std::deque<ParticipantInfo> pending_infos_;  // guarded by mutex_; oldest first
  // The serialised visibility of the last token acted on, per participant.
  std::unordered_map<MeetingParticipant::MapKey, std::string>
      seen_visibility_;  // guarded by mutex_
  std::unordered_map<MeetingParticipant::MapKey, std::unique_ptr<IdUser>>
      pending_users_;  // guarded by mutex_
  const std::shared_ptr<Context> ctx_;
};

}  // namespace identity
}  // namespace halcyx
