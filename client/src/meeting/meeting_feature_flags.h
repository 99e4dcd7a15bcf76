// The feature flags of one meeting: named booleans on which every participant
// of a master meeting agrees, because they all adopt what its first leader
// published under the meeting value "ff".
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halcyx {

// MeetingFeatureFlags holds a meeting's flags. The meeting owns one; its
// readers (key managers, media crypto, heartbeat checks) read the flags from
// any thread.
class MeetingFeatureFlags {
 public:
  // Flag is one named boolean with three optional sources and a default.
  // Every write takes the flag's own mutex and publishes the resulting value;
  // a read only loads that value, since media frames read the flag on every
  // frame from many threads. No operation calls out while holding the mutex.
  class Flag {
   public:
    // Flag appends itself to `registry`, which must outlive it. The
    // environment-style name is accepted for its callers' sake and not kept.
    Flag(std::vector<Flag*>* registry, const std::string& env_name, std::string name,
         bool default_value);
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

    // The flag's value: the meeting value when present, else the test value,
    // else the web value, else the default.
    explicit operator bool() const;

    // name is the key under which the flag is exchanged.
    const std::string& name() const { return name_; }

    // setMeetingVal sets the value adopted from the meeting.
    void setMeetingVal(bool value);
    // setWebVal sets the value this participant's host chose.
    void setWebVal(bool value);
    // setForTest sets the meeting value, the test value and the default.
    void setForTest(bool value);
    // reset drops the meeting value; the test value, web value and default
    // stay.
    void reset();

   private:
    const std::string name_;
    mutable std::mutex mutex_;
    std::optional<bool> meeting_value_;  // guarded by mutex_
    std::optional<bool> test_value_;     // guarded by mutex_
    std::optional<bool> web_value_;      // guarded by mutex_
    bool default_value_;                 // guarded by mutex_
    // The value of the sources above, stored under mutex_ after each write.
    std::atomic<bool> value_;
    // publishLocked stores the value of the sources into value_.
    void publishLocked();
  };

  MeetingFeatureFlags();
  MeetingFeatureFlags(const MeetingFeatureFlags&) = delete;
  MeetingFeatureFlags& operator=(const MeetingFeatureFlags&) = delete;

  // ExportToProto returns the serialised client.FeatureFlags that maps the
  // name of every flag to its current value: the "ff" value a first leader
  // writes (without the version byte). Throws ClientException 1
  // "SerializeToString failed" when the protobuf runtime fails.
  std::string ExportToProto() const;
  // ImportFromProto adopts a serialised client.FeatureFlags: each flag the
  // record names takes the record's value as its meeting value; flags it
  // does not name keep theirs, and names of no flag here are ignored.
  // Malformed bytes throw ProtobufParseException 6001 "parsing message
  // error: client.FeatureFlags" and change no flag.
  void ImportFromProto(const std::string& bytes);
  // Reset drops the meeting value of every flag.
  void Reset();
  // desc returns "<name>=<true|false>" of every flag, joined with "; ".
  std::string desc() const;

 private:
  // Declared before the flags, which register themselves in it as they are
  // built; in construction order, and fixed once the object is built.
  std::vector<Flag*> registry_;

 public:
  // ratchet on: the meeting uses ratcheting meeting keys; off: the legacy
  // scheme.
  Flag ratchet;
};

}  // namespace halcyx
