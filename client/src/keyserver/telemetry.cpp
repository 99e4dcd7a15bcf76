/*
 * Posts meeting events to the key server from one pool thread. Each Queue operation packs its
 * arguments into a filler, queue wraps the filler in a pool task, and post later makes the
 * request, lets the filler set its event and sends it. mutex_ guards the start and stop flags; the
 * atomics dropping_ and dropped_ pass the order to give up and the count of lost events between
 * the stopping thread and the pool's. Stop drains before it stops the pool, while the destructor
 * gives up at once.
 */
#include "keyserver/telemetry.h"

#include <condition_variable>
#include <string>
#include <utility>

#include "core/host_error_reporter.h"
#include "foundation/clock.h"
#include "protocol/event_posting/event_posting.h"
#include "protocol/telemetry/events.h"

namespace halcyx {

// The pool size of 1 matters: a single thread keeps events in queue order and lets the marker in
// drain stand for everything queued before it.
Telemetry::Telemetry(GlobalContext* gctx)
    : Contextified(gctx),
      LabelingLogger(gctx->GetLogOrNull(), "Telemetry"),
      post_ctx_(Context::NewWorkerThreadContext(Context::SourceApplication::kDefault)),
      pool_(gctx->GetLogOrNull(), hostErrorReporter(gctx->GetManager()),
            Context::SourceApplication::kDefault, 1) {}

Telemetry::~Telemetry() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running = started_;
    started_ = false;
    stopped_ = true;
  }
  if (!running) return;
  // No drain here: tasks still queued return at the flag, and the cancel is there to cut short a
  // post in flight, so that the pool's stop need not wait for the network.
  dropping_ = true;
  post_ctx_->Cancel();
  // An exception that left the destructor would end the process.
  try {
    pool_.Stop();
  } catch (...) {
    // The pool's own destructor joins what is left.
  }
}

void Telemetry::Start(const std::shared_ptr<Context>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_ || stopped_) return;
  pool_.Start("Telemetry");
  // Set after the pool has started, so a start that throws leaves the flag false and Start can be
  // tried again.
  started_ = true;
}

void Telemetry::Stop(const std::shared_ptr<Context>& ctx) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Stop before Start leaves stopped_ false, so a later Start still works. Of two concurrent
    // calls, the second returns here without waiting for the first one's drain.
    if (!started_) return;
    started_ = false;
    stopped_ = true;
  }
  // Without the lock: the thread's last tasks may still read the context.
  drain(ctx);
  pool_.Stop();
  // Read once the pool's thread has ended, when no task can raise the count further.
  const size_t dropped = dropped_.load();
  if (dropped > 0) {
    HX_LOG(ctx, "dropped " + std::to_string(dropped) +
                    " telemetry events still queued at the drain deadline");
  }
}

void Telemetry::drain(const std::shared_ptr<Context>& ctx) {
  // Shared with the marker task, because the wait can time out and drain return while that task is
  // still queued; a marker on the stack would then dangle.
  struct Marker {
    std::mutex mutex;
    std::condition_variable cv;
    bool reached = false;  // guarded by mutex
  };
  IClock* clock = g_systemClock;
  int64_t deadline_ns = 0;
  try {
    clock = gctx_->GetClock();
    deadline_ns = gctx_->GetKeyServerSettings().telemetry_drain_deadline_ns;
  } catch (...) {
    // No clock: nothing is waited for.
  }
  // The marker runs after every event queued before it.
  const auto marker = std::make_shared<Marker>();
  pool_.PushTask(ctx, [marker, clock](const std::shared_ptr<Context>&) {
    {
      std::lock_guard<std::mutex> lock(marker->mutex);
      marker->reached = true;
    }
    // Between the unlock and this call the waiter may already have returned; the task's own copy
    // of `marker` keeps the condition variable alive.
    clock->cond_notify_all(&marker->cv);
  });
  bool drained;
  {
    std::unique_lock<std::mutex> lock(marker->mutex);
    // The predicate also covers a marker reached before the wait begins, whose notification nobody
    // was there to hear.
    drained = clock->cond_wait_for(&marker->cv, lock, deadline_ns, [&] { return marker->reached; });
  }
  if (drained) return;
  // The flag goes up before the cancel, so that a post failing because of the cancel finds it set
  // and is counted.
  dropping_ = true;
  post_ctx_->Cancel();
}

void Telemetry::queue(const std::shared_ptr<Context>& ctx, EventFiller fill) noexcept {
  try {
    // The future is dropped: nobody waits for an event, and one refused
    // after Stop is simply lost.
    pool_.PushTask(ctx,
                   [this, fill = std::move(fill)](const std::shared_ptr<Context>&) { post(fill); });
  } catch (...) {
    // Out of memory: the event is lost, the caller goes on.
  }
}

void Telemetry::post(const EventFiller& fill) noexcept {
  // Once the deadline has passed, the backlog runs through here without touching the network. With
  // five events left and the first in flight, that post throws when cancelled and counts one, the
  // other four count here, and Stop logs 5.
  if (dropping_) {
    ++dropped_;
    return;
  }
  try {
    halcyxd::v1::PostEventRequest request = event_posting::NewPostEventRequest();
    fill(gctx_->GetUID(), &request);
    gctx_->GetHXClient()->PostEvent(post_ctx_, request);
  } catch (...) {
    // The event is lost; the next one is posted all the same. A post that
    // the drain deadline cut short counts among the dropped.
    if (dropping_) ++dropped_;
  }
}

void Telemetry::QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                      const std::string& meeting_id,
                                      const std::vector<uint32_t>& reasons) {
  // Captured by value, since the filler runs on the pool's thread, possibly after the caller's
  // arguments are gone.
  queue(ctx, [own, meeting_id, reasons](const UserID& uid, halcyxd::v1::PostEventRequest* r) {
    *r->mutable_heartbeat_failure() =
        telemetry::MakeHeartbeatFailureEvent(uid, own, meeting_id, reasons);
  });
}

void Telemetry::QueueLeaderChange(const std::shared_ptr<Context>& ctx,
                                  const MeetingUserID& new_leader, const MeetingUserID& own,
                                  const std::string& meeting_id) {
  queue(ctx, [new_leader, own, meeting_id](const UserID&, halcyxd::v1::PostEventRequest* r) {
    *r->mutable_leader_change() = telemetry::MakeLeaderChangeEvent(new_leader, own, meeting_id);
  });
}

void Telemetry::QueueLockMeeting(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                 const std::string& meeting_id, bool locked) {
  queue(ctx, [own, meeting_id, locked](const UserID& uid, halcyxd::v1::PostEventRequest* r) {
    *r->mutable_lock_meeting() = telemetry::MakeLockMeetingEvent(uid, own, meeting_id, locked);
  });
}

void Telemetry::QueueRejectParticipant(const std::shared_ptr<Context>& ctx,
                                       const MeetingUserID& own, const MeetingUserID& rejected,
                                       const std::string& meeting_id) {
  queue(ctx, [own, rejected, meeting_id](const UserID& uid, halcyxd::v1::PostEventRequest* r) {
    *r->mutable_reject_participant() =
        telemetry::MakeRejectParticipantEvent(uid, own, meeting_id, rejected);
  });
}

void Telemetry::QueueUnexpectedError(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                                     const UserID& associated_uid, const MeetingUserID& associated,
                                     const std::string& meeting_id,
                                     halcyxd::v1::UnexpectedErrrorTyp typ,
                                     std::exception_ptr error) {
  // The exception is described here, on the thrower's thread: the thrown
  // object never travels to the reporter's thread.
  halcyxd::v1::Exception described;
  try {
    described = telemetry::SerializeException(error);
  } catch (...) {
    // Nothing has been queued yet, so this loss does not show in dropped_.
    return;
  }
  queue(ctx, [own, associated_uid, associated, meeting_id, typ, described](
                 const UserID& uid, halcyxd::v1::PostEventRequest* r) {
    *r->mutable_unexpected_error_event() = telemetry::MakeUnexpectedErrorEvent(
        uid, own, associated_uid, associated, meeting_id, typ, described);
  });
}

// The user passed in is ignored: the event names the context's user, which post hands to the
// filler.
void Telemetry::QueueGuestRetrySuccess(const std::shared_ptr<Context>& ctx, const UserID&) {
  queue(ctx, [](const UserID& uid, halcyxd::v1::PostEventRequest* r) {
    *r->mutable_guest_retry_success() = telemetry::MakeGuestRetrySuccessEvent(uid);
  });
}

}  // namespace halcyx
