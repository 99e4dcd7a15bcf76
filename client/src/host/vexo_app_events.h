// The queued host calls of the host adapter: one event per call that a
// worker thread hands to the host's main thread.
//
// Each event holds copies of the call's arguments and a plain pointer to the
// host interface it calls. It is made by the adapter on a worker thread,
// shared between the adapter's queue and (for a read) the waiting worker,
// and run once by Pump on the host's main thread, or stopped when its meeting
// shuts down, or released unrun.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "host/host_interfaces.h"

namespace halcyx {

// VexoAppEvent is one queued host call. The declaration order is the order
// of the virtual slots.
class VexoAppEvent {
 public:
  VexoAppEvent() = default;
  VexoAppEvent(const VexoAppEvent&) = delete;
  VexoAppEvent& operator=(const VexoAppEvent&) = delete;
  virtual ~VexoAppEvent();

  // Pump makes the host call, on the host's main thread. The base throws
  // std::runtime_error "VexoAppEvent::Pump not implemented".
  virtual void Pump();
  // ShutdownMeeting is asked when the meeting `desc` shuts down (`all`: every
  // meeting; `desc` is then not looked at). True stops the event: it leaves
  // the queue unrun, and an event with a result has stored the meeting-shutdown
  // exception in it. The base answers false: the event still reaches the host.
  virtual bool ShutdownMeeting(const MeetingDesc& desc, bool all);
  // GetType is the event's class name. The base throws std::runtime_error
  // "VexoAppEvent::GetType not implemented".
  virtual std::string GetType() const;
  // describe is the event's text for log lines: GetType(), ": " and the
  // call's arguments in short form.
  virtual std::string describe();
};

// --- notices and writes ----------------------------------------------------------

// OnKeyRotationEvent tells the host of a new meeting-key generation.
class OnKeyRotationEvent : public VexoAppEvent {
 public:
  OnKeyRotationEvent(IVexoApp* app, const MeetingDesc& desc, uint32_t generation,
                     uint64_t milliseconds)
      : app_(app), desc_(desc), generation_(generation), milliseconds_(milliseconds) {}
  void Pump() override;
  // Stopped when its meeting shuts down.
  bool ShutdownMeeting(const MeetingDesc& desc, bool all) override;
  std::string GetType() const override { return "OnKeyRotationEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  uint32_t generation_;
  uint64_t milliseconds_;
};

// OnParticipantInfoChangedEvent hands the host a changed participant list.
class OnParticipantInfoChangedEvent : public VexoAppEvent {
 public:
  OnParticipantInfoChangedEvent(IVexoApp* app, const MeetingDesc& desc, const ParticipantInfo& info)
      : app_(app), desc_(desc), info_(info) {}
  void Pump() override;
  std::string GetType() const override { return "OnParticipantInfoChangedEvent"; }
  std::string describe() override;
  // meeting is the meeting the notice is about.
  const MeetingDesc& meeting() const { return desc_; }

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  ParticipantInfo info_;
};

// OnMeetingLockChangedEvent tells the host the meeting was locked or unlocked.
class OnMeetingLockChangedEvent : public VexoAppEvent {
 public:
  OnMeetingLockChangedEvent(IVexoApp* app, const MeetingDesc& desc, bool locked)
      : app_(app), desc_(desc), locked_(locked) {}
  void Pump() override;
  std::string GetType() const override { return "OnMeetingLockChangedEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  bool locked_;
};

// OnMeetingAbortedEvent tells the host the library gave the meeting up.
class OnMeetingAbortedEvent : public VexoAppEvent {
 public:
  OnMeetingAbortedEvent(IVexoApp* app, const MeetingDesc& desc, const std::string& reason)
      : app_(app), desc_(desc), reason_(reason) {}
  void Pump() override;
  std::string GetType() const override { return "OnMeetingAbortedEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  std::string reason_;
};

// OnProxyAuthFailedEvent tells the host that authentication at a proxy
// failed. Its description names the proxy by host and port only: the
// record's two texts may be the proxy's credentials.
class OnProxyAuthFailedEvent : public VexoAppEvent {
 public:
  OnProxyAuthFailedEvent(IVexoApp* app, const VxObProxyServer& server)
      : app_(app), server_(server) {}
  void Pump() override;
  std::string GetType() const override { return "OnProxyAuthFailedEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  VxObProxyServer server_;
};

// OnParticipantRejectedEvent tells the host a participant was refused.
class OnParticipantRejectedEvent : public VexoAppEvent {
 public:
  OnParticipantRejectedEvent(IVexoApp* app, const MeetingDesc& desc,
                             const MeetingParticipant& participant)
      : app_(app), desc_(desc), participant_(participant) {}
  void Pump() override;
  std::string GetType() const override { return "OnParticipantRejectedEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  MeetingParticipant participant_;
};

// OnInitUserPersistentAuthExEvent tells the host how a user's set-up ended.
class OnInitUserPersistentAuthExEvent : public VexoAppEvent {
 public:
  OnInitUserPersistentAuthExEvent(IVexoApp* app, const UserID& user, const std::string& hardware_id,
                                  const std::string& access_token, const std::string& address,
                                  bool ok, const std::string& error)
      : app_(app),
        user_(user),
        hardware_id_(hardware_id),
        access_token_(access_token),
        address_(address),
        ok_(ok),
        error_(error) {}
  void Pump() override;
  std::string GetType() const override { return "OnInitUserPersistentAuthExEvent"; }
  // The user and the hardware id; never the access token.
  std::string describe() override;

 private:
  IVexoApp* app_;
  UserID user_;
  std::string hardware_id_;
  std::string access_token_;
  std::string address_;
  bool ok_;
  std::string error_;
};

// MemoryStoreSetEvent and MemoryStoreDeleteEvent write the host's memory store.
class MemoryStoreSetEvent : public VexoAppEvent {
 public:
  MemoryStoreSetEvent(IMemoryStore* store, const std::string& key,
                      const std::vector<uint8_t>& value)
      : store_(store), key_(key), value_(value) {}
  void Pump() override;
  std::string GetType() const override { return "MemoryStoreSetEvent"; }
  // The key only; never the value.
  std::string describe() override;

 private:
  IMemoryStore* store_;
  std::string key_;
  std::vector<uint8_t> value_;
};

class MemoryStoreDeleteEvent : public VexoAppEvent {
 public:
  MemoryStoreDeleteEvent(IMemoryStore* store, const std::string& key) : store_(store), key_(key) {}
  void Pump() override;
  std::string GetType() const override { return "MemoryStoreDeleteEvent"; }
  std::string describe() override;

 private:
  IMemoryStore* store_;
  std::string key_;
};

// SetMeetingValueEvent writes an already versioned value. An empty expected
// old value makes an unconditional write (the host's three-argument form).
class SetMeetingValueEvent : public VexoAppEvent {
 public:
  SetMeetingValueEvent(IVexoApp* app, const MeetingDesc& desc, const std::string& key,
                       const std::vector<uint8_t>& value,
                       const std::vector<uint8_t>& expected_old_value)
      : app_(app), desc_(desc), key_(key), value_(value), expected_old_value_(expected_old_value) {}
  void Pump() override;
  std::string GetType() const override { return "SetMeetingValueEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  std::string key_;
  std::vector<uint8_t> value_;
  std::vector<uint8_t> expected_old_value_;
};

// DeleteMeetingValueEvent and DeleteMeetingValuesEvent delete meeting values.
class DeleteMeetingValueEvent : public VexoAppEvent {
 public:
  DeleteMeetingValueEvent(IVexoApp* app, const MeetingDesc& desc, const std::string& key)
      : app_(app), desc_(desc), key_(key) {}
  void Pump() override;
  std::string GetType() const override { return "DeleteMeetingValueEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  std::string key_;
};

class DeleteMeetingValuesEvent : public VexoAppEvent {
 public:
  DeleteMeetingValuesEvent(IVexoApp* app, const MeetingDesc& desc,
                           const std::vector<std::string>& keys)
      : app_(app), desc_(desc), keys_(keys) {}
  void Pump() override;
  std::string GetType() const override { return "DeleteMeetingValuesEvent"; }
  std::string describe() override;

 private:
  IVexoApp* app_;
  MeetingDesc desc_;
  std::vector<std::string> keys_;
};

// --- reads ---------------------------------------------------------------------------
//
// A read event keeps its answer, or whatever the host threw, in its result;
// Future() hands out the result's future once (a second call fails with
// std::future_error). An event is either pumped or stopped, so its result
// is set once.

// MemoryStoreGetEvent reads into a buffer of its own, never into the
// caller's storage: a caller that has given up waiting is never written to.
class MemoryStoreGetEvent : public VexoAppEvent {
 public:
  // `meeting` ties the read to a meeting whose shutdown releases it; none
  // means no particular meeting, released only when every meeting shuts down.
  MemoryStoreGetEvent(IMemoryStore* store, const std::string& key,
                      const std::optional<MeetingDesc>& meeting)
      : store_(store), key_(key), meeting_(meeting) {}
  void Pump() override;
  bool ShutdownMeeting(const MeetingDesc& desc, bool all) override;
  std::string GetType() const override { return "MemoryStoreGetEvent"; }
  std::string describe() override;

  std::future<bool> Future() { return result_.get_future(); }
  // Buffer is what the host wrote; read it only once the future is ready
  // with a value.
  const std::vector<uint8_t>& Buffer() const { return buffer_; }

 private:
  IMemoryStore* store_;
  std::string key_;
  std::vector<uint8_t> buffer_;
  std::promise<bool> result_;
  std::optional<MeetingDesc> meeting_;
};

// GetMeetingValuesEvent reads meeting values; GetParticipantRolesEvent a
// participant's roles. Both are stopped when their meeting shuts down.
class GetMeetingValuesEvent : public VexoAppEvent {
 public:
  GetMeetingValuesEvent(IVexoApp* app, const MeetingDesc& desc,
                        const std::vector<std::string>& keys)
      : app_(app), desc_(desc), keys_(keys) {}
  void Pump() override;
  bool ShutdownMeeting(const MeetingDesc& desc, bool all) override;
  std::string GetType() const override { return "GetMeetingValuesEvent"; }
  std::string describe() override;

  // The host's raw answer, version bytes and all.
  std::future<std::vector<std::vector<uint8_t>>> Future() { return result_.get_future(); }

 private:
  IVexoApp* app_;
  std::promise<std::vector<std::vector<uint8_t>>> result_;
  MeetingDesc desc_;
  std::vector<std::string> keys_;
};

class GetParticipantRolesEvent : public VexoAppEvent {
 public:
  GetParticipantRolesEvent(IVexoApp* app, const MeetingDesc& desc,
                           const MeetingParticipant& participant)
      : app_(app), desc_(desc), participant_(participant) {}
  void Pump() override;
  bool ShutdownMeeting(const MeetingDesc& desc, bool all) override;
  std::string GetType() const override { return "GetParticipantRolesEvent"; }
  std::string describe() override;

  std::future<ParticipantRoles> Future() { return result_.get_future(); }

 private:
  IVexoApp* app_;
  std::promise<ParticipantRoles> result_;
  MeetingDesc desc_;
  MeetingParticipant participant_;
};

}  // namespace halcyx
