// The host adapter: the one gateway for the library's calls to the host's
// meeting callbacks and memory store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/clock.h"
#include "foundation/context.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host/vexo_app_events.h"

namespace halcyx {

class Manager;

// VexoAppAdapter carries the library's host calls to the host's main thread.
// Called with a main-thread context it calls the host at once (overtaking
// whatever is queued); otherwise it queues a VexoAppEvent, and a read makes
// the calling worker wait for the answer, at most the read time-out (20 s
// on the steady clock). The heartbeat pumps the queue on the main thread,
// oldest event first.
//
// It also remembers which meetings shut down: their pending reads and
// key-rotation notices are stopped (the waiting workers wake with
// VexoAppMeetingShutdownException) and later calls for them are refused,
// until a meeting with the same id is joined again. Shutdown does this for
// every meeting at once; afterwards only the memory-store read is refused
// for all, calls for a meeting only when that meeting itself shut down.
//
// Meeting values get the version byte 0x01 on the way to the host and have
// it checked and stripped on the way back.
//
// Locks: mutex_ is the only lock. It is never held while the host is called,
// an event runs or a log line is handed on. A stopped read stores its
// exception under mutex_, so the order is adapter lock, then the read's
// result lock, and nothing takes them the other way.
//
// The declaration order of the virtual operations is the order of their
// slots.
class VexoAppAdapter {
 public:
  // None of the pointers is owned; all must be set and outlive the adapter.
  // `manager` takes the adapter's log lines and the failures of pumped events.
  VexoAppAdapter(IVexoApp* app, IMemoryStore* memory_store, Manager* manager);
  VexoAppAdapter(const VexoAppAdapter&) = delete;
  VexoAppAdapter& operator=(const VexoAppAdapter&) = delete;

  // addEvent appends `event` to the queue. Any thread.
  virtual void addEvent(const std::shared_ptr<VexoAppEvent>& event);
  // SetMeetingValue writes 0x01 + `value`. An empty `expected_old_value`
  // makes the write unconditional (the host's three-argument form);
  // otherwise 0x01 + it is the expected value of the four-argument form.
  // Refused for a shut-down meeting.
  virtual void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                               const std::string& key, const std::vector<uint8_t>& value,
                               const std::vector<uint8_t>& expected_old_value);
  // Releases the queued events unrun.
  virtual ~VexoAppAdapter();
  // checkMeetingShutdown throws VexoAppMeetingShutdownException(name) when
  // `desc`'s meeting is shut down. Any thread.
  virtual void checkMeetingShutdown(const MeetingDesc& desc, const std::string& name);
  // Pump runs the queued events in order on the main thread. Events added
  // meanwhile wait for the next Pump. An event whose host call fails is
  // reported through the task manager's error report under its describe()
  // text, and the pump goes on. Off the main thread it throws InternalError
  // code 1, reason 64, and leaves every event queued.
  virtual void Pump(const std::shared_ptr<Context>& ctx);
  // ClearOPICs removes the queued participant-information notices of
  // `desc`'s meeting (same meeting id) and returns how many; other
  // meetings' notices stay queued. Main thread only (reason 64; the queue
  // is untouched).
  virtual uint64_t ClearOPICs(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc);
  virtual size_t NumQueued();
  // Shutdown shuts every meeting down at once: every pending read and
  // key-rotation notice is stopped, and the memory-store read is refused
  // from then on. Any thread.
  virtual void Shutdown(const std::shared_ptr<Context>& ctx);
  // ShutdownMeeting stops the pending reads and key-rotation notices of
  // `desc`'s meeting, refuses later calls for it, and logs each decision at
  // level 1 once the lock is released. Any thread.
  virtual void ShutdownMeeting(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc);
  virtual void MemoryStoreSet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              const std::vector<uint8_t>& value);
  // MemoryStoreGet reads `key` into `*value` and returns whether it was
  // found. A worker waits; `desc` ties the wait to a meeting whose shutdown
  // ends it. Refused after Shutdown; a context of kind any is refused
  // (reason 65); a time-out throws reason 111 "MemoryStoreGet timed out" and
  // leaves `*value` untouched; a failing host read reaches the caller.
  virtual bool MemoryStoreGet(const std::shared_ptr<Context>& ctx, const std::string& key,
                              std::vector<uint8_t>* value, const std::optional<MeetingDesc>& desc);
  virtual void MemoryStoreDelete(const std::shared_ptr<Context>& ctx, const std::string& key);
  virtual void OnKeyRotation(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const uint32_t& generation, const uint64_t& milliseconds);
  virtual void OnParticipantInfoChanged(const std::shared_ptr<Context>& ctx,
                                        const MeetingDesc& desc, const ParticipantInfo& info);
  virtual void OnMeetingLockChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                    bool locked);
  // OnInitUserPersistentAuth is OnInitUserPersistentAuthEx with an empty
  // error text.
  virtual void OnInitUserPersistentAuth(const std::shared_ptr<Context>& ctx, const UserID& user,
                                        const std::string& hardware_id,
                                        const std::string& access_token, const std::string& address,
                                        bool ok);
  virtual void OnInitUserPersistentAuthEx(const std::shared_ptr<Context>& ctx, const UserID& user,
                                          const std::string& hardware_id,
                                          const std::string& access_token,
                                          const std::string& address, bool ok,
                                          const std::string& error);
  virtual void OnMeetingAborted(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                const std::string& reason);
  virtual void OnParticipantRejected(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                     const MeetingParticipant& participant);
  // GetMeetingValue is GetMeetingValues of one key; an empty answer throws
  // InternalError reason 0.
  virtual std::vector<uint8_t> GetMeetingValue(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc, const std::string& key);
  // GetMeetingValues returns one value per key with the version byte
  // stripped; empty means none stored. A worker waits (reason 111 "GetMeetingValues
  // timed out"); kind any is refused (reason 65). An answer of the wrong
  // size throws reason 0, another version byte ProtoMessageVersionException,
  // and the host's own failure reaches the caller.
  virtual std::vector<std::vector<uint8_t>> GetMeetingValues(const std::shared_ptr<Context>& ctx,
                                                             const MeetingDesc& desc,
                                                             const std::vector<std::string>& keys);
  virtual std::vector<uint8_t> PollForMeetingValue(const std::shared_ptr<Context>& ctx,
                                                   const MeetingDesc& desc, const std::string& key,
                                                   const std::chrono::nanoseconds& timeout);
  // PollForMeetingValues reads until every value is present, every 50 ms,
  // until the monotonic clock passes now + `timeout` (reason 111 "polling
  // for meeting values timed out"). The first read is always made; on the
  // main thread it is the only one.
  virtual std::vector<std::vector<uint8_t>> PollForMeetingValues(
      const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
      const std::vector<std::string>& keys, const std::chrono::nanoseconds& timeout);
  virtual void DeleteMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                  const std::string& key);
  virtual void DeleteMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                   const std::vector<std::string>& keys);
  // GetParticipantRoles asks the host for a participant's roles. A worker
  // waits (reason 111 "GetParticipantRole timed out"); kind any is refused
  // (reason 65).
  virtual ParticipantRoles GetParticipantRoles(const std::shared_ptr<Context>& ctx,
                                               const MeetingDesc& desc,
                                               const MeetingParticipant& participant);
  // OnProxyAuthFailed tells the host that authentication at `server`
  // failed; never refused, like OnMeetingAborted.
  virtual void OnProxyAuthFailed(const std::shared_ptr<Context>& ctx,
                                 const VxObProxyServer& server);

  // ReopenMeeting takes a shut-down meeting id back into service when a
  // meeting with it is joined again. What the old meeting's shutdown stopped
  // stays stopped. Any thread.
  void ReopenMeeting(const MeetingDesc& desc);
  // SetReadTimeoutForTesting shortens the wait of the reads.
  void SetReadTimeoutForTesting(std::chrono::nanoseconds timeout) {
    read_timeout_ns_ = timeout.count();
  }
  // SetPollClockForTesting gives the polls another clock for their deadline
  // and pauses (not owned; it must outlive every poll).
  void SetPollClockForTesting(IClock* clock) { clock_ = clock; }

 private:
  // getMeetingValues checks the size of the host's answer and strips the
  // version bytes.
  std::vector<std::vector<uint8_t>> getMeetingValues(const std::vector<std::vector<uint8_t>>& raw,
                                                     const std::vector<std::string>& keys);
  // stop is ShutdownMeeting of one meeting (`desc`) or of all (null).
  void stop(const std::shared_ptr<Context>& ctx, const MeetingDesc* desc);
  // callOrQueue runs the host call of `event` at once on the main thread and
  // queues it otherwise.
  void callOrQueue(const std::shared_ptr<Context>& ctx, const std::shared_ptr<VexoAppEvent>& event);
  // await waits for a read's answer until the read time-out passes.
  template <typename T>
  T await(std::future<T>* future, const char* timeout_text) const;

  std::mutex mutex_;
  Manager* manager_;
  IVexoApp* app_;
  IMemoryStore* memory_store_;
  std::vector<std::shared_ptr<VexoAppEvent>> events_;        // guarded by mutex_
  std::unordered_map<std::string, bool> shutdown_meetings_;  // guarded by mutex_
  bool all_shut_down_ = false;                               // guarded by mutex_
  std::atomic<int64_t> read_timeout_ns_{20'000'000'000};
  std::atomic<IClock*> clock_{g_systemClock};
};

}  // namespace halcyx
