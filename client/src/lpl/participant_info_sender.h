// The sender of a meeting's participant-list changes to the host, with the
// verified identities merged in.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/global_context.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"
#include "identity/identity_callbacks.h"
#include "identity/meeting_identities_manager.h"
#include "lpl/state.h"

namespace halcyx {
namespace lpl {

// ParticipantInfoDiff is what changed between the state the host was told
// and a newer one: `info` holds the changed and new keyed records, the
// left ones (with the keyed ones that vanished) and the kicked ones, the
// newer state's totals and lock, and as keyed count the newer state's
// number of keyed participants. `newly_keyed` are the participants the
// older state did not hold as keyed.
struct ParticipantInfoDiff {
  ParticipantInfo info;
  bool totals_or_lock_changed = false;
  std::vector<ParticipantInfoUser> newly_keyed;

  // Empty is whether there is nothing to tell the host.
  bool Empty() const {
    return info.keyed.empty() && info.left.empty() && info.kicked.empty() &&
           !totals_or_lock_changed;
  }
};

// getDiff compares the last-sent state with the pending one; `own` becomes
// the answer's own record. A keyed count beyond 32 bits throws the
// narrowing error.
ParticipantInfoDiff getDiff(const State& last_sent, const State& pending,
                            const ParticipantInfoUser& own);

// FullParticipantInfo is the whole of `state` as the host sees it: its
// three lists in list order, `own`, keyed count 0, its totals and lock.
ParticipantInfo FullParticipantInfo(const State& state, const ParticipantInfoUser& own);

// OnParticipantInfoChangedSender turns the list states its runner hands it
// into participant-information updates for the host. Its worker
// "opic_worker" compares the newest state with the one the host was last
// told and hands the host adapter only the difference: at most one host
// event per second of the user's monotonic clock, so a step of the wall
// clock neither stalls nor bursts it. What the host was told advances only
// once the adapter took the event, so a failed hand-over is tried again a
// second later. One per runner, which shuts it down.
//
// The sender also owns the meeting's identity verifier, feeds it the newly
// keyed participants and merges the identities it reports into the records
// it sends.
//
// Locks: `mutex_` guards every member below it except the worker and the
// identity manager. It is held while the host adapter is called (which
// takes its own lock after it) and never while the identity manager is
// called, since the manager calls back into SendUserIdentity with its own
// lock held.
class OnParticipantInfoChangedSender : public Contextified,
                                       public LabelingLogger,
                                       public identity::IUserUISender {
 public:
  // `self_identity` (not owned, may be null) is told of the user's own
  // verified identity; with `make_identity_manager` the sender runs the
  // meeting's identity verifier. The worker starts last.
  OnParticipantInfoChangedSender(GlobalContext* gctx, const MeetingDesc& meeting,
                                 const MeetingParticipant& me,
                                 identity::ISelfIdentityCallback* self_identity,
                                 bool make_identity_manager);
  // A sender not yet shut down is shut down first, so that its threads
  // never outlive it.
  ~OnParticipantInfoChangedSender() override;
  OnParticipantInfoChangedSender(const OnParticipantInfoChangedSender&) = delete;
  OnParticipantInfoChangedSender& operator=(const OnParticipantInfoChangedSender&) = delete;

  // Send hands in the newest state and the own record. The worker compares
  // it at the end of its current wait; it is not woken. Any thread. The
  // caller pays only for a plain copy of the records, made without the
  // mutex; the worker indexes it when it compares, at most once a second
  // however many states came meanwhile.
  void Send(const State& state, const ParticipantInfoUser& own);
  // SendUserIdentity takes a verified identity. One of a participant that
  // is not keyed is dropped; otherwise it is merged into that participant's
  // record from the next comparison on, for as long as it stays keyed.
  // `error` is not shown to the host.
  void SendUserIdentity(const std::shared_ptr<Context>& ctx, const MeetingParticipant& participant,
                        const ParticipantInfoUserIdentity& identity,
                        const std::string& error) override;
  // OnIdentitySharingToken hands the identity verifier the record of a
  // keyed participant that posted a sharing token; OnIdentitySharingTokensReady
  // hands it the whole list. Both do nothing without a verifier.
  void OnIdentitySharingToken(const std::shared_ptr<Context>& ctx,
                              const MeetingParticipant& author);
  void OnIdentitySharingTokensReady(const std::shared_ptr<Context>& ctx);
  // GetParticipantInfoAndClearPending removes this meeting's queued
  // participant-information events and returns the whole of what the host
  // has been told, so that no older queued event can follow it. A pending
  // state is not included; it arrives as an event later. Main thread only:
  // elsewhere it throws the adapter's main-thread error and changes nothing.
  ParticipantInfo GetParticipantInfoAndClearPending(const std::shared_ptr<Context>& ctx);
  // Shutdown stops the worker and the identity verifier and joins them;
  // a tick under way ends first. Later calls do nothing. Never from
  // "opic_worker".
  void Shutdown(const std::shared_ptr<Context>& ctx);
  // IdentityManagerForTesting is the identity verifier, null without one.
  const identity::MeetingIdentitiesManager* IdentityManagerForTesting() const {
    return identity_manager_.get();
  }
  identity::MeetingIdentitiesManager* IdentityManagerForTesting() {
    return identity_manager_.get();
  }

 private:
  void workerLoop();
  // tickLocked compares and hands the difference to the host; `lock` holds
  // `mutex_` on entry and on return, and is released around the identity
  // manager.
  void tickLocked(const std::shared_ptr<Context>& ctx, std::unique_lock<std::mutex>& lock);
  // mergeIdentitiesLocked writes the verified identities into the pending
  // state's keyed records and forgets those of participants no longer
  // keyed.
  void mergeIdentitiesLocked();
  // currentLocked is the pending state when one waits, else the last-sent.
  const State& currentLocked() {
    takeHandedLocked();
    return dirty_ ? pending_ : last_sent_;
  }

  // Handed is a state as Send takes it: the records of its three lists in
  // list order, unindexed, with its totals and its lock.
  struct Handed {
    explicit Handed(const State& state);
    // ToState is the state again, indexed.
    State ToState() const;

    std::vector<ParticipantInfoUser> keyed;
    std::vector<ParticipantInfoUser> left;
    std::vector<ParticipantInfoUser> kicked;
    uint32_t total_left = 0;
    uint32_t total_kicked = 0;
    bool is_locked = false;
  };
  // takeHandedLocked makes the state Send handed in, if any, the pending
  // one.
  void takeHandedLocked();

  const MeetingDesc meeting_;
  std::mutex mutex_;
  State last_sent_;  // guarded by mutex_; what the host has been told
  State pending_;    // guarded by mutex_; the newest state handed in
  // Newer than pending_ when set: the last Send's state, not yet indexed.
  std::unique_ptr<Handed> handed_;  // guarded by mutex_
  std::unordered_map<MeetingParticipant::MapKey, ParticipantInfoUserIdentity>
      pending_identities_;   // guarded by mutex_
  ParticipantInfoUser own_;  // guarded by mutex_
  // The monotonic time before which no further host event may go out.
  int64_t next_event_ns_ = std::numeric_limits<int64_t>::min();  // guarded by mutex_
  std::condition_variable cv_;  // waited on and notified through the user's clock
  bool shutdown_ = false;       // guarded by mutex_
  bool dirty_ = false;          // guarded by mutex_; pending_ is not compared yet
  std::once_flag shutdown_once_;
  std::thread worker_;
  // Destroyed first: it reports into this object.
  std::unique_ptr<identity::MeetingIdentitiesManager> identity_manager_;
};

}  // namespace lpl
}  // namespace halcyx
