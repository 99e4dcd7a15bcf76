// The interface of meeting-value writes that wait until the host's store has
// taken them. It lies below the areas that write such values (the
// participant list and the meeting); the meeting area holds the setter that
// implements it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/context.h"
#include "foundation/records.h"

namespace halcyx {

// OutboundMeetingValue is one meeting value to write: its key, its bytes
// without the version byte (the host adapter adds it), the value expected in
// the store for a conditional write (empty: a plain write), and how long the
// writer waits for the echo.
class OutboundMeetingValue {
 public:
  static constexpr std::chrono::seconds kDefaultTimeout{20};

  // A plain write, awaited for 20 s.
  OutboundMeetingValue(std::string key, std::vector<uint8_t> value);
  OutboundMeetingValue(std::string key, std::vector<uint8_t> value, std::vector<uint8_t> old_value,
                       std::chrono::seconds timeout);

  std::string get_key() const { return key_; }
  std::vector<uint8_t> get_value() const { return value_; }
  std::vector<uint8_t> get_old_value() const { return old_value_; }
  std::chrono::seconds get_timeout() const { return timeout_; }

 private:
  std::string key_;
  std::vector<uint8_t> value_;
  std::vector<uint8_t> old_value_;
  std::chrono::seconds timeout_;
};

// IMeetingValueSetter writes a meeting's values through the host. The
// declaration order of the virtual operations is the order of their slots.
class IMeetingValueSetter {
 public:
  virtual ~IMeetingValueSetter() = default;

  // SetMeetingValue writes `value` under `key` and returns once it is
  // acknowledged; the plain form waits the default time-out.
  virtual void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                               const std::string& key, const std::vector<uint8_t>& value) = 0;
  virtual void SetMeetingValue(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                               const std::string& key, const std::vector<uint8_t>& value,
                               const std::vector<uint8_t>& old_value,
                               std::chrono::seconds timeout) = 0;
  // SetMeetingValues writes every value, in order, and returns once all are
  // acknowledged.
  virtual bool SetMeetingValues(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                const std::vector<OutboundMeetingValue>& values) = 0;
  // The asynchronous forms hand the writes to the host and return at once.
  virtual void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                    const std::string& key, const std::vector<uint8_t>& value,
                                    const std::vector<uint8_t>& old_value) = 0;
  virtual void SetMeetingValueAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                    const std::string& key, const std::vector<uint8_t>& value) = 0;
  virtual void SetMeetingValuesAsync(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                     const std::vector<OutboundMeetingValue>& values) = 0;
  // OnMeetingValueChanged takes every meeting-value notice (value without
  // its version byte), so that the write it acknowledges can return.
  virtual void OnMeetingValueChanged(const std::shared_ptr<Context>& ctx, const MeetingDesc& desc,
                                     const std::string& key, const std::vector<uint8_t>& value) = 0;
  // Shutdown ends the waits and refuses later acknowledged writes.
  virtual void Shutdown() = 0;
};

}  // namespace halcyx
