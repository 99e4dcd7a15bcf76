// The user's reporter of notable meeting events to the key server.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "core/global_context.h"
#include "foundation/logging.h"
#include "foundation/worker_pool.h"
#include "protocol/halcyxd/v1/halcyxd.pb.h"

namespace halcyx {

// Telemetry posts each event from its own one-thread pool, so a caller never
// waits for the network. Reporting is fire-and-forget: a Queue operation
// copies its arguments and returns; the event is built on the pool's thread
// (with the context's user as its own user) and posted with the user's
// key-server client; a failed post is dropped and the next event goes out
// all the same. Events go out one at a time, in the order they were queued.
// Made idle; GlobalContext::setTelemetry starts it and
// GlobalContext::Shutdown stops it.
//
// Posts run with a worker context of the reporter's own, not the pool's,
// which the pool's stop cancels: what is queued when Stop is called is still
// posted, until the drain deadline of the user's settings (2 s). Then the
// post in flight is cancelled and the rest is dropped, with one log line.
class Telemetry : public Contextified, public LabelingLogger, public ITelemetry {
 public:
  // The pool logs through the user's log sink (none: lines are dropped) and
  // reports failed tasks to the host through the user's Manager. Throws
  // what GlobalContext::GetManager throws without one.
  explicit Telemetry(GlobalContext* gctx);
  // A reporter destroyed while started cancels its posts and stops the
  // pool first.
  ~Telemetry() override;

  // Start starts the pool's thread, named "Telemetry"; queued events then
  // go out in order. After Stop it does nothing: the pool is never started
  // again. Throws what the pool's start throws.
  void Start(const std::shared_ptr<Context>& ctx) override;
  // Stop, when started, lets the thread post what is queued until the
  // drain deadline, stops the pool and returns once its thread has ended;
  // otherwise it does nothing. Events queued afterwards are dropped. Not to
  // be called from the reporter's own thread.
  void Stop(const std::shared_ptr<Context>& ctx) override;

  // The Queue operations never block and never throw, before Start, after
  // Stop and without a key-server client alike.
  void QueueHeartbeatFailure(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                             const std::string& meeting_id,
                             const std::vector<uint32_t>& reasons) override;
  void QueueLeaderChange(const std::shared_ptr<Context>& ctx, const MeetingUserID& new_leader,
                         const MeetingUserID& own, const std::string& meeting_id) override;
  void QueueLockMeeting(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                        const std::string& meeting_id, bool locked) override;
  void QueueRejectParticipant(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                              const MeetingUserID& rejected,
                              const std::string& meeting_id) override;
  // QueueUnexpectedError describes `error` (code and reason, never its
  // text) when the event is built; see telemetry::SerializeException.
  void QueueUnexpectedError(const std::shared_ptr<Context>& ctx, const MeetingUserID& own,
                            const UserID& associated_uid, const MeetingUserID& associated,
                            const std::string& meeting_id, halcyxd::v1::UnexpectedErrrorTyp typ,
                            std::exception_ptr error) override;
  void QueueGuestRetrySuccess(const std::shared_ptr<Context>& ctx, const UserID& uid) override;

 private:
  // EventFiller adds the one event to a request, given the own user.
  using EventFiller = std::function<void(const UserID& own_uid, halcyxd::v1::PostEventRequest*)>;

  void queue(const std::shared_ptr<Context>& ctx, EventFiller fill) noexcept;
  // post builds and sends one event on the pool's thread; never throws.
  void post(const EventFiller& fill) noexcept;
  // drain waits until what was queued before it has been handled or the
  // drain deadline has passed; past the deadline it cancels the posts.
  void drain(const std::shared_ptr<Context>& ctx);

  std::mutex mutex_;
  bool started_ = false;  // guarded by mutex_
  bool stopped_ = false;  // guarded by mutex_
  // The context every post runs with; cancelled only at the drain deadline
  // or when a started reporter is destroyed.
  const std::shared_ptr<Context> post_ctx_;
  std::atomic<bool> dropping_{false};
  std::atomic<size_t> dropped_{0};
  // Last, so that it is stopped and joined before the members its tasks use
  // go away.
  WorkerThreadPool pool_;
};

}  // namespace halcyx
