// The meeting's identity verifier: which identity the user interface shows
// for each keyed participant of one meeting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "identity/identity_callbacks.h"
#include "protocol/client/client-types.pb.h"

namespace halcyx {
namespace identity {

// MeetingIdentitiesManager belongs to one meeting's participant-info
// sender, which hands it each new participant list and hears the outcomes
// through IUserUISender. Its worker "contact_manager_worker" starts with
// the constructor and ends with Shutdown (or the destructor).
//
// For each keyed participant the worker reads the participant's newest
// identity sharing post ("ist") from the bulletin board. A participant
// without one, or whose own record hides its identity, is reported as
// having none; one whose token asks for an identity-provider identity
// waits for a verification job, which fetches the attestation from the key
// server with the participant's meeting token (the key server checks the
// token's MAC) and has the user's provider manager check it. Each outcome
// is reported once, and again only when the token's visibility changes or
// the participant comes back after leaving. Up to 5 jobs run at once, up to
// 10 start per tick (the local user first), and a tick's jobs get 5 minutes
// of the user's clock; jobs still running then are cancelled and their
// participants tried again at the next tick.
//
// Locks: `mutex_` guards the queues and the stop flag; the worker releases
// it for every bulletin-board read, every report and every wait for jobs,
// so ProcessParticipantInfo never waits for the board or the key server.
// `jobs_mutex_` guards the count of a tick's running jobs and is never held
// together with `mutex_`. Reports run with neither held: the sender and the
// own-identity callback lock for themselves, and must not call back into
// the manager from a report.
class MeetingIdentitiesManager : public Contextified, public LabelingLogger {
 public:
  // The arguments are not owned and outlive the manager; `self_callback`
  // may be null.
  MeetingIdentitiesManager(GlobalContext* gctx, IUserUISender& ui_sender,
                           ISelfIdentityCallback* self_callback, const MeetingDesc& meeting,
                           const MeetingParticipant& me);
  // Shuts the manager down when its owner has not.
  ~MeetingIdentitiesManager() override;
  MeetingIdentitiesManager(const MeetingIdentitiesManager&) = delete;
  MeetingIdentitiesManager& operator=(const MeetingIdentitiesManager&) = delete;

  // ProcessParticipantInfo queues a copy of `info` for the worker and wakes
  // it. Any thread. The queue holds at most one look-up and one departure
  // per participant: a list that names a participant again supersedes what
  // older queued lists say of it (a departure also cancels the look-ups
  // queued before it), and lists left with nothing are dropped.
  void ProcessParticipantInfo(const std::shared_ptr<Context>& ctx, const ParticipantInfo& info);
  // Shutdown cancels the worker's context (running jobs end without a
  // report), stops the worker and joins it; later calls return at once.
  // Lists handed in afterwards stay queued. Never from the worker or a job.
  void Shutdown(const std::shared_ptr<Context>& ctx);

  // PendingInfos is a copy of the queued lists, oldest first.
  std::deque<ParticipantInfo> PendingInfos() const;
  // HoldListsForTesting, while on, keeps the worker from taking queued
  // lists, so that a test of the list's producer can read them.
  void HoldListsForTesting(bool hold);

 private:
  using MapKey = MeetingParticipant::MapKey;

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
  // tickLocked handles the queued lists and runs the waiting participants'
  // jobs. `lock` holds mutex_ on entry; it may be released on return.
  void tickLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  void processQueuesLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // runJobs runs one tick's jobs on a context of their own and returns the
  // participants that were not reported (cancelled, or never started).
  std::vector<std::unique_ptr<IdUser>> runJobs(const std::shared_ptr<Context>& ctx,
                                               std::vector<std::unique_ptr<IdUser>> batch);
  void filter_hidden_keyed_participants(const std::shared_ptr<Context>& ctx, ParticipantInfo& info);
  void queueToLoaders(const std::shared_ptr<Context>& ctx, const ParticipantInfo& info);
  void processInitialLookups(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user);
  // processRemote and processRemoteNoSigchain verify one participant and
  // return whether it was reported (false: cancelled).
  bool processRemote(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user);
  bool processRemoteNoSigchain(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user);
  // completeUserVerification reports the participant; what the sender or
  // the callback throws is dropped.
  void completeUserVerification(const std::shared_ptr<Context>& ctx, std::unique_ptr<IdUser> user,
                                const std::optional<ErrorDesc>& error);
  std::optional<client::IdentitySharingToken> getIdentitySharingToken(
      const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant);

  IUserUISender& ui_sender_;
  ISelfIdentityCallback* const self_callback_;
  const MeetingDesc meeting_;
  const MeetingParticipant me_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;  // waited on and notified through the user's clock
  std::thread worker_;
  std::once_flag shutdown_once_;
  bool stopping_ = false;    // guarded by mutex_
  bool hold_lists_ = false;  // guarded by mutex_
  const uint64_t tick_period_ms_ = 100;
  const uint64_t pipeline_width_ = 5;
  const uint64_t job_wait_minutes_ = 5;
  std::deque<ParticipantInfo> pending_infos_;  // guarded by mutex_; oldest first
  // The serialised visibility of the last token acted on, per participant.
  std::unordered_map<MapKey, std::string> seen_visibility_;            // guarded by mutex_
  std::unordered_map<MapKey, std::unique_ptr<IdUser>> pending_users_;  // guarded by mutex_
  // A tick's running jobs; waited on and notified through the user's clock.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  uint64_t running_jobs_ = 0;  // guarded by jobs_mutex_
  const std::shared_ptr<Context> ctx_;
};

}  // namespace identity
}  // namespace halcyx
