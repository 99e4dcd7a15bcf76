// Meeting-value writes that wait until the host's store has taken them.
//
// The host performs a write later, on its main thread, and then tells every
// participant, the writer included, that the value changed. A writer that
// must know its value is in the store (a heartbeat, a key generation, the
// feature flags) waits for that echo of exactly its value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/meeting_value_setter_interface.h"
#include "foundation/context.h"
#include "foundation/logging.h"
#include "foundation/records.h"

namespace halcyx {

class VexoAppAdapter;

// SetterShutdownError is how Shutdown ends a write that waits for its echo:
// the meeting is being left, which a writer may tell apart from a failure
// of the write itself.
class SetterShutdownError : public std::runtime_error {
 public:
  SetterShutdownError() : std::runtime_error("AckingMeetingValueSetter::Shutdown called") {}
};

// AckingMeetingValueSetter makes blocking writes: it registers each value it
// expects, hands the writes to the host adapter, and waits until the host
// echoes exactly that value (same meeting, key and bytes) back through
// OnMeetingValueChanged. One per meeting.
//
// An awaited value is known by its pending key: the meeting id, the key and
// the lower-case hex SHA-256 of the value, run together. So a write of the
// same value to the same key of one meeting can be awaited by one writer at
// a time.
//
// Threads: acknowledged writes run on worker threads, several at once, each
// waiting on its own promises; the echo comes on the host's main thread;
// Shutdown on the thread that leaves the meeting. mutex_ guards the pending
// table and the shut-down flag and is never held while the host adapter is
// called or while a writer waits. Lock order: mutex_, then a promise's own
// lock (inside the promise operations); waiters take only the latter.
class AckingMeetingValueSetter : public IMeetingValueSetter, public LabelingLogger {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout = OutboundMeetingValue::kDefaultTimeout;

  // `va` (not owned) carries every write to the host and must outlive the
  // setter; `logger` may be null.
  AckingMeetingValueSetter(VexoAppAdapter* va, ILogger* logger);
  AckingMeetingValueSetter(const AckingMeetingValueSetter&) = delete;
  AckingMeetingValueSetter& operator=(const AckingMeetingValueSetter&) = delete;

  // SetMeetingValue writes one value (an empty `old_value`: unconditionally)
  // and waits for its echo, `timeout` at most (the plain form: 20 s). Fails
  // as SetMeetingValues.
  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const std::string& key, const std::vector<uint8_t>& value) override;
  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const std::string& key, const std::vector<uint8_t>& value,
                       const std::vector<uint8_t>& old_value,
                       std::chrono::seconds timeout) override;
  // SetMeetingValues registers every value, then writes them in order, then
  // waits for their echoes in order, each with its own time-out counted from
  // when its wait begins (an echo that came early ends its wait at once).
  // Returns true once every echo has come; an empty list is true at once.
  // Throws:
  // - InternalError 1 (reason 65) "setMeetingValues(<line>): must be called
  //   from a worker thread" for a context of another kind;
  // - SetMeetingValueException 1 (reason 13) "failed to SetMeetingValue"
  //   when the setter is shut down or an echo did not come in time (later
  //   values are then not waited for; the host may still store them);
  // - InternalError 1 (reason 89) "duplicate key found for setMeetingValues"
  //   when one of the values is already awaited, by this call or another;
  //   nothing of this call is written then;
  // - SetterShutdownError (a std::runtime_error) "AckingMeetingValueSetter::
  //   Shutdown called" when Shutdown ends the wait;
  // - what the host adapter throws (later values are then not written).
  // Whatever the outcome, nothing of the call stays registered.
  bool SetMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                        const std::vector<OutboundMeetingValue>& values) override;
  // The asynchronous forms hand each value to the host adapter, in order,
  // and neither register nor wait; they still write after Shutdown. What the
  // adapter throws passes out and leaves the later values unwritten.
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const std::string& key, const std::vector<uint8_t>& value,
                            const std::vector<uint8_t>& old_value) override;
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const std::string& key, const std::vector<uint8_t>& value) override;
  void SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const std::vector<OutboundMeetingValue>& values) override;
  // OnMeetingValueChanged releases the writer that awaits exactly this value
  // of this key in this meeting; any other notice changes nothing. With
  // nothing awaited it costs a size check; after Shutdown it is ignored, so
  // an echo that meets a wait Shutdown has already ended does not fail.
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const std::string& key, const std::vector<uint8_t>& value) override;
  // Shutdown ends every wait with SetterShutdownError "AckingMeetingValueSetter::
  // Shutdown called" and makes later acknowledged writes fail at once. A
  // second call does nothing.
  void Shutdown() override;

  // SetTimeoutUnitForTesting makes each second of a value's time-out last
  // `unit` instead, so tests reach a time-out without waiting 20 s.
  void SetTimeoutUnitForTesting(std::chrono::nanoseconds unit) { timeout_unit_ns_ = unit.count(); }

 private:
  // setMeetingValues is SetMeetingValues with false for "shut down" and
  // "time-out".
  bool setMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                        const std::vector<OutboundMeetingValue>& values);
  // makeSetCall hands each value to the host adapter, in order.
  void makeSetCall(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                   const std::vector<OutboundMeetingValue>& values);
  static std::string pendingKey(const MeetingDesc& desc, const std::string& key,
                                const std::vector<uint8_t>& value);

  std::mutex mutex_;
  VexoAppAdapter* va_;
  // Points to promises owned by the waiting calls, which remove their own
  // entries before they return.
  std::unordered_map<std::string, std::promise<bool>*> pending_;  // guarded by mutex_
  const std::chrono::seconds default_timeout_ = kDefaultTimeout;
  bool shut_down_ = false;  // guarded by mutex_
  std::atomic<int64_t> timeout_unit_ns_{1'000'000'000};
};

// DummyMeetingValueSetter hands every write straight to the host adapter, in
// order, and never waits: the acknowledged forms return once the writes are
// handed over (SetMeetingValues then answers true), whatever the store does
// with them. OnMeetingValueChanged and Shutdown do nothing, and writes go on
// after Shutdown. What the adapter throws passes out and leaves the later
// values unwritten. No meeting builds one; it is for callers that need no
// acknowledgement. Safe from any thread the adapter is.
class DummyMeetingValueSetter : public IMeetingValueSetter {
 public:
  // `va` (not owned) carries every write and must outlive the setter.
  explicit DummyMeetingValueSetter(VexoAppAdapter* va);
  DummyMeetingValueSetter(const DummyMeetingValueSetter&) = delete;
  DummyMeetingValueSetter& operator=(const DummyMeetingValueSetter&) = delete;

  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const std::string& key, const std::vector<uint8_t>& value) override;
  void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                       const std::string& key, const std::vector<uint8_t>& value,
                       const std::vector<uint8_t>& old_value,
                       std::chrono::seconds timeout) override;
  bool SetMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                        const std::vector<OutboundMeetingValue>& values) override;
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const std::string& key, const std::vector<uint8_t>& value,
                            const std::vector<uint8_t>& old_value) override;
  void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                            const std::string& key, const std::vector<uint8_t>& value) override;
  void SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const std::vector<OutboundMeetingValue>& values) override;
  void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                             const std::string& key, const std::vector<uint8_t>& value) override;
  void Shutdown() override;

 private:
  VexoAppAdapter* const va_;
};

}  // namespace halcyx
