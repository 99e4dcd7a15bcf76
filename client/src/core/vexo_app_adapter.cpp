/*
 * Carries calls to the host either directly on the main thread or as events parked in events_,
 * which Pump later takes out and runs. Notices and writes go through callOrQueue and bring back no
 * answer. A read from a worker queues an event, keeps its future and blocks in await, so it
 * depends on the main thread pumping in the meantime. stop filters that same queue and sets the
 * marks that checkMeetingShutdown tests, which is why mutex_ covers queue and marks together. The
 * polls are built on the reads and add repetition and a deadline of their own.
 */
#include "core/vexo_app_adapter.h"

#include <condition_variable>
#include <exception>
#include <thread>
#include <utility>

#include "core/manager.h"
#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/version_byte.h"

namespace halcyx {

namespace {

// Reason code shared by the read time-out and the poll time-out; only the message text tells the
// two apart.
constexpr int32_t kTimedOut = 111;
constexpr auto kPollInterval = std::chrono::milliseconds(50);

// A null context counts as not being the main thread, so callOrQueue queues for it and never runs
// the event in place.
bool onMainThread(const std::shared_ptr<Context>& ctx) { return ctx && ctx->IsMainThread(); }

// pause waits `interval` on `clock`, with nothing to end it early.
void pause(IClock* clock, std::chrono::nanoseconds interval) {
  // Mutex and condition variable are local, so no other thread can notify them, and the constant
  // false predicate keeps a spurious wake-up from counting as the end of the wait.
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  clock->cond_wait_for(&cv, lock, interval.count(), [] { return false; });
}

// Pump calls this inside its catch handler. An exception escaping from here would leave Pump's
// loop and lose the rest of the batch, hence the fixed fallback text.
std::string describeForReport(VexoAppEvent* event) {
  try {
    return event->describe();
  } catch (...) {
    return "VexoAppEvent";
  }
}

}  // namespace

VexoAppAdapter::VexoAppAdapter(IVexoApp* app, IMemoryStore* memory_store, Manager* manager)
    : manager_(manager), app_(app), memory_store_(memory_store) {}

VexoAppAdapter::~VexoAppAdapter() = default;

// --- the queue ------------------------------------------------------------------------

void VexoAppAdapter::addEvent(const std::shared_ptr<VexoAppEvent>& event) {
  // Neither the context nor a shutdown mark is looked at here; callers that care test before
  // queuing, and some reads test again afterwards.
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

size_t VexoAppAdapter::NumQueued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

void VexoAppAdapter::Pump(const std::shared_ptr<Context>& ctx) {
  // The thread is checked before the queue is touched, so a wrong-thread
  // call loses nothing.
  RequireMainThread(ctx, "Pump", __LINE__);
  std::vector<std::shared_ptr<VexoAppEvent>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the queue in one step, and the lock ends with this block. Events then run
    // without mutex_, so one that calls back into the adapter can lock it, and what it adds lands
    // in the emptied events_.
    batch.swap(events_);
  }
  // A failing event is the host's business to hear about, not a reason to
  // drop the events behind it or the heartbeat's task queue.
  for (const auto& event : batch) {
    try {
      // The batch has already left events_, so a ClearOPICs, NumQueued or shutdown during this
      // loop sees only events queued since the swap.
      event->Pump();
    } catch (...) {
      // std::current_exception refers to the failure only while its handler is active, so the
      // report is built here and not after the loop.
      manager_->reportErr(
          ctx, ExceptionToErrorDesc(describeForReport(event.get()), std::current_exception()));
    }
  }
}

uint64_t VexoAppAdapter::ClearOPICs(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc) {
  RequireMainThread(ctx, "ClearOPICs", __LINE__);
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<VexoAppEvent>> kept;
  uint64_t removed = 0;
  for (auto& event : events_) {
    // Another meeting's notices are still news to the host: its own full
    // answer has not replaced them.
    const auto* notice = dynamic_cast<OnParticipantInfoChangedEvent*>(event.get());
    // The cast gives null for other kinds of event, which are kept. With a notice for A, a lock
    // change for A and a notice for B queued, clearing A returns 1 and leaves the last two in
    // their old order.
    if (notice != nullptr && notice->meeting().mid == desc.mid) {
      ++removed;
    } else {
      kept.push_back(std::move(event));
    }
  }
  // Moving entries into kept leaves null pointers behind in events_, so the swap must happen
  // before the lock is released, or Pump could meet a null event.
  events_.swap(kept);
  return removed;
}

// --- meeting shutdown ---------------------------------------------------------------------

void VexoAppAdapter::checkMeetingShutdown(const MeetingDesc& desc, const std::string& name) {
  bool shut;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Presence of the id is the whole test; the stored bool is not read. ReopenMeeting therefore
    // erases the entry instead of setting it to false. all_shut_down_ plays no part here.
    shut = shutdown_meetings_.count(desc.mid) != 0;
  }
  if (shut) throw VexoAppMeetingShutdownException(name);
}

void VexoAppAdapter::Shutdown(const std::shared_ptr<Context>& ctx) { stop(ctx, nullptr); }

void VexoAppAdapter::ShutdownMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc) {
  stop(ctx, &desc);
}

void VexoAppAdapter::stop(const std::shared_ptr<Context>& ctx, const MeetingDesc* desc) {
  // "All meetings" is the absence of a descriptor, not a descriptor the
  // host could also send.
  const bool all = desc == nullptr;
  // Gives the reference something to bind to when there is no descriptor; the events are told
  // through `all` that every meeting is meant.
  const MeetingDesc none;
  const MeetingDesc& target = all ? none : *desc;
  // Lines are gathered under the lock and posted after it. Three queued events give four lines:
  // the heading, whose count covers the whole queue and not just this meeting, and one per event.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back("VexoAppAdapter::ShutdownMeeting: shutting down meeting: " +
                    (all ? std::string("all meetings") : target.printf()) +
                    " events: " + std::to_string(events_.size()));
    std::vector<std::shared_ptr<VexoAppEvent>> kept;
    for (auto& event : events_) {
      // Each event decides for itself whether the shutdown applies to it. True means it has been
      // stopped and is left out of the new queue; false keeps it in its place.
      if (event->ShutdownMeeting(target, all)) {
        lines.push_back("VexoAppAdapter::ShutdownMeeting: stopped task " + event->describe());
      } else {
        lines.push_back("VexoAppAdapter::ShutdownMeeting: preserving task " + event->describe());
        // The move leaves `event` null, so the log line above has to call describe first.
        kept.push_back(std::move(event));
      }
    }
    events_.swap(kept);
    if (all) {
      all_shut_down_ = true;
    } else {
      // The mark is set under the same lock as the filtering. A read queued earlier is therefore
      // seen by the loop, and one queued later finds the mark when it checks again after addEvent.
      // Releasing the lock between the two steps would open a gap.
      shutdown_meetings_[target.mid] = true;
    }
  }
  for (const auto& line : lines) postLogTask(manager_, ctx, line, LogLevel::kDebug);
}

void VexoAppAdapter::ReopenMeeting(const MeetingDesc& desc) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing an id that was never marked does nothing. all_shut_down_ is left alone, so after
  // Shutdown the memory-store read stays refused even for a reopened meeting.
  shutdown_meetings_.erase(desc.mid);
}

// --- notices and writes ---------------------------------------------------------------------

void VexoAppAdapter::callOrQueue(const std::shared_ptr<Context>& ctx,
                                 const std::shared_ptr<VexoAppEvent>& event) {
  // The two paths differ on failure: an exception from an event run here goes straight to the
  // caller, while one from a queued event surfaces later through Pump's reportErr.
  if (onMainThread(ctx)) {
    event->Pump();
  } else {
    addEvent(event);
  }
}

void VexoAppAdapter::OnKeyRotation(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                   const uint32_t& generation, const uint64_t& milliseconds) {
  // Testing before the event is built means a refused notice neither reaches the host nor enters
  // the queue.
  checkMeetingShutdown(desc, "OnKeyRotation");
  callOrQueue(ctx, std::make_shared<OnKeyRotationEvent>(app_, desc, generation, milliseconds));
}

void VexoAppAdapter::OnParticipantInfoChanged(const std::shared_ptr<Context>& ctx,
                                              const MeetingDesc& desc,
                                              const ParticipantInfo& info) {
  checkMeetingShutdown(desc, "OnParticipantInfoChanged");
  callOrQueue(ctx, std::make_shared<OnParticipantInfoChangedEvent>(app_, desc, info));
}

void VexoAppAdapter::OnMeetingLockChanged(const std::shared_ptr<Context>& ctx,
                                          const MeetingDesc& desc, bool locked) {
  checkMeetingShutdown(desc, "OnMeetingLockChanged");
  callOrQueue(ctx, std::make_shared<OnMeetingLockChangedEvent>(app_, desc, locked));
}

void VexoAppAdapter::OnMeetingAborted(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                      const std::string& reason) {
  // No shutdown check, so an abort is still delivered for a meeting that has already been shut
  // down.
  callOrQueue(ctx, std::make_shared<OnMeetingAbortedEvent>(app_, desc, reason));
}

void VexoAppAdapter::OnParticipantRejected(const std::shared_ptr<Context>& ctx,
                                           const MeetingDesc& desc,
                                           const MeetingParticipant& participant) {
  // Like the abort notice, a rejection is passed on whatever the meeting's shutdown state.
  callOrQueue(ctx, std::make_shared<OnParticipantRejectedEvent>(app_, desc, participant));
}

void VexoAppAdapter::OnProxyAuthFailed(const std::shared_ptr<Context>& ctx,
                                       const VxObProxyServer& server) {
  callOrQueue(ctx, std::make_shared<OnProxyAuthFailedEvent>(app_, server));
}

void VexoAppAdapter::OnInitUserPersistentAuth(const std::shared_ptr<Context>& ctx,
                                              const UserID& user, const std::string& hardware_id,
                                              const std::string& access_token,
                                              const std::string& address, bool ok) {
  // Goes through the virtual Ex form, so a subclass that overrides only that one receives both
  // kinds of call.
  OnInitUserPersistentAuthEx(ctx, user, hardware_id, access_token, address, ok, std::string());
}

void VexoAppAdapter::OnInitUserPersistentAuthEx(const std::shared_ptr<Context>& ctx,
                                                const UserID& user, const std::string& hardware_id,
                                                const std::string& access_token,
                                                const std::string& address, bool ok,
                                                const std::string& error) {
  callOrQueue(ctx, std::make_shared<OnInitUserPersistentAuthExEvent>(
                       app_, user, hardware_id, access_token, address, ok, error));
}

void VexoAppAdapter::MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    const std::vector<uint8_t>& value) {
  // Memory-store writes and deletes test no shutdown mark, so they are still passed on after
  // Shutdown, when MemoryStoreGet is refused.
  callOrQueue(ctx, std::make_shared<MemoryStoreSetEvent>(memory_store_, key, value));
}

void VexoAppAdapter::MemoryStoreDelete(const std::shared_ptr<Context>& ctx,
                                       const std::string& key) {
  callOrQueue(ctx, std::make_shared<MemoryStoreDeleteEvent>(memory_store_, key));
}

void VexoAppAdapter::SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                     const std::string& key, const std::vector<uint8_t>& value,
                                     const std::vector<uint8_t>& expected_old_value) {
  checkMeetingShutdown(desc, "SetMeetingValue");
  // An empty expected value stays empty: it is what marks the write as
  // unconditional.
  std::vector<uint8_t> expected;
  // An expected value of 07 becomes 01 07. Prefixing an empty one would give 01, which is no
  // longer empty and would turn the write into a conditional one.
  if (!expected_old_value.empty()) expected = prependLatestVersion(expected_old_value);
  callOrQueue(ctx, std::make_shared<SetMeetingValueEvent>(app_, desc, key,
                                                          prependLatestVersion(value), expected));
}

void VexoAppAdapter::DeleteMeetingValue(const std::shared_ptr<Context>& ctx,
                                        const MeetingDesc& desc, const std::string& key) {
  checkMeetingShutdown(desc, "DeleteMeetingValue");
  callOrQueue(ctx, std::make_shared<DeleteMeetingValueEvent>(app_, desc, key));
}

void VexoAppAdapter::DeleteMeetingValues(const std::shared_ptr<Context>& ctx,
                                         const MeetingDesc& desc,
                                         const std::vector<std::string>& keys) {
  checkMeetingShutdown(desc, "DeleteMeetingValues");
  callOrQueue(ctx, std::make_shared<DeleteMeetingValuesEvent>(app_, desc, keys));
}

// --- reads --------------------------------------------------------------------------------------

template <typename T>
T VexoAppAdapter::await(std::future<T>* future, const char* timeout_text) const {
  // The deadline is fixed once, before waiting. The time-out is loaded afresh for each read, so a
  // changed setting affects later reads and not those already waiting.
  const auto deadline = SteadyDeadline(std::chrono::steady_clock::now(), read_timeout_ns_.load());
  if (future->wait_until(deadline) != std::future_status::ready) {
    throw InternalError(1, timeout_text, kTimedOut);
  }
  // get rethrows an exception stored in the event, which is how a shutdown or a failed host read
  // reaches the waiting worker. It also uses up the future, so it may be called only once.
  return future->get();
}

bool VexoAppAdapter::MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key,
                                    std::vector<uint8_t>* value,
                                    const std::optional<MeetingDesc>& desc) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the shutdown of all meetings refuses this read up front; `desc` is not tested here but
    // handed to the event, so that a meeting's shutdown can end the wait.
    if (all_shut_down_) throw VexoAppMeetingShutdownException("MemoryStoreGet");
  }
  // The main thread has to read directly: waiting for a queued event would block the very thread
  // that pumps it.
  if (onMainThread(ctx)) return memory_store_->GetMemoryKV(key, value);
  RequireWorkerThread(ctx, "MemoryStoreGet", __LINE__);
  // The answer goes into the event's own buffer and not into `*value`. After a time-out the event
  // may still be queued and run later, when the caller's vector could be gone.
  auto event = std::make_shared<MemoryStoreGetEvent>(memory_store_, key, desc);
  std::future<bool> future = event->Future();
  addEvent(event);
  // A time-out or stored exception leaves the method here, before `*value` is assigned. On a
  // normal return it is assigned even when the key was not found.
  const bool found = await(&future, "MemoryStoreGet timed out");
  *value = event->Buffer();
  return found;
}

std::vector<std::vector<uint8_t>> VexoAppAdapter::GetMeetingValues(
    const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
    const std::vector<std::string>& keys) {
  checkMeetingShutdown(desc, "GetMeetingValues");
  if (onMainThread(ctx)) return getMeetingValues(app_->GetMeetingValues(desc, keys), keys);
  RequireWorkerThread(ctx, "GetMeetingValues", __LINE__);
  auto event = std::make_shared<GetMeetingValuesEvent>(app_, desc, keys);
  auto future = event->Future();
  addEvent(event);
  // A shutdown between the first check and the queuing would not see the
  // event; the caller is told at once, and the event's answer goes nowhere.
  checkMeetingShutdown(desc, "GetMeetingValues");
  return getMeetingValues(await(&future, "GetMeetingValues timed out"), keys);
}

std::vector<std::vector<uint8_t>> VexoAppAdapter::getMeetingValues(
    const std::vector<std::vector<uint8_t>>& raw, const std::vector<std::string>& keys) {
  // Callers match values to keys by position, so an answer of another length, such as three values
  // for two keys, is rejected whole before anything is stripped.
  if (raw.size() != keys.size()) {
    throw InternalError(1,
                        "GetMeetingValues size mismatch: " + std::to_string(raw.size()) +
                            " != " + std::to_string(keys.size()),
                        error_reason::kNone);
  }
  std::vector<std::vector<uint8_t>> values;
  values.reserve(raw.size());
  // An empty entry is let through without a version byte because it stands for a missing value: 01
  // 07 becomes 07, and empty stays empty. One entry with a wrong version fails the whole read.
  for (const auto& value : raw) values.push_back(checkAndStripVersionAllowEmpty(value));
  return values;
}

std::vector<uint8_t> VexoAppAdapter::GetMeetingValue(const std::shared_ptr<Context>& ctx,
                                                     const MeetingDesc& desc,
                                                     const std::string& key) {
  auto values = GetMeetingValues(ctx, desc, {key});
  // Guards front(), which is undefined on an empty vector. It tests the list and not the value, so
  // a key with nothing stored returns empty bytes and does not throw.
  if (values.empty()) {
    throw InternalError(1, "failed to get a value from GetMeetingValues in GetMeetingValue",
                        error_reason::kNone);
  }
  return std::move(values.front());
}

std::vector<std::vector<uint8_t>> VexoAppAdapter::PollForMeetingValues(
    const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
    const std::vector<std::string>& keys, const std::chrono::nanoseconds& timeout) {
  if (onMainThread(ctx)) {
    postLogTask(manager_, ctx,
                "PollForMeetingValues(): calling once instead of polling because we are on the "
                "main thread",
                LogLevel::kDebug);
    // Missing values come back as empty entries here, whereas a worker's poll returns only
    // complete answers. `timeout` is not used on this path.
    return GetMeetingValues(ctx, desc, keys);
  }
  RequireWorkerThread(ctx, "PollForMeetingValues", __LINE__);
  // The deadline is monotonic, so that a step of the wall clock neither
  // cuts a poll short nor keeps it polling for ever. It is tested only after
  // a read and a pause, so the first read is always made.
  IClock* clock = clock_.load();
  // The clock pointer is loaded once, so the deadline, the pauses and the later comparisons all
  // use the same clock even if it is replaced during the poll.
  const int64_t deadline = DeadlineAfter(clock->MonotonicTime(), timeout.count());
  for (;;) {
    // Every round reads all keys again, including those already present. A shutdown or read
    // time-out throws from here and ends the poll, and because the deadline is not tested during a
    // read, a slow one can carry the poll past `timeout`.
    auto values = GetMeetingValues(ctx, desc, keys);
    bool complete = true;
    // With no keys, `complete` stays true and the first read returns an empty list at once.
    for (const auto& value : values) complete = complete && !value.empty();
    if (complete) return values;
    pause(clock, kPollInterval);
    // With a timeout of 120 ms and instant reads, reads happen at 0, 50 and 100 ms, and the test
    // at 150 ms throws. A zero timeout still gives one read and one pause.
    if (clock->MonotonicTime() >= deadline) {
      throw InternalError(1, "polling for meeting values timed out", kTimedOut);
    }
  }
}

std::vector<uint8_t> VexoAppAdapter::PollForMeetingValue(const std::shared_ptr<Context>& ctx,
                                                         const MeetingDesc& desc,
                                                         const std::string& key,
                                                         const std::chrono::nanoseconds& timeout) {
  auto values = PollForMeetingValues(ctx, desc, {key}, timeout);
  // Tests only that the list has an entry. On the main thread that entry may itself be empty,
  // because nothing was polled there.
  if (values.empty()) {
    throw InternalError(1, "failed to get a value from PollForMeetingValues in PollForMeetingValue",
                        error_reason::kNone);
  }
  return std::move(values.front());
}

ParticipantRoles VexoAppAdapter::GetParticipantRoles(const std::shared_ptr<Context>& ctx,
                                                     const MeetingDesc& desc,
                                                     const MeetingParticipant& participant) {
  checkMeetingShutdown(desc, "GetParticipantRoles");
  if (onMainThread(ctx)) return app_->GetParticipantRoles(desc, participant);
  // Kind any is refused like the other reads: such a context may be the
  // main thread itself, which would wait for its own pump.
  RequireWorkerThread(ctx, "GetParticipantRoles", __LINE__);
  auto event = std::make_shared<GetParticipantRolesEvent>(app_, desc, participant);
  auto future = event->Future();
  addEvent(event);
  // Catches a shutdown that came after the first check but before addEvent, whose filtering could
  // not have seen this event. The abandoned event stays in the queue and holds its own result, so
  // running it later does no harm to this caller.
  checkMeetingShutdown(desc, "GetParticipantRoles");
  return await(&future, "GetParticipantRole timed out");
}

}  // namespace halcyx
