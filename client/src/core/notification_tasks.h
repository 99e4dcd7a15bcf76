// The tasks that tell the host of meeting events and user-level outcomes,
// and the user-level steps that must run on the main thread: a new leader
// security code, the outcome of an identity-attestation post, the end of a
// user's set-up, a set-up retried as a guest, a user deprovisioned from the
// secret store, a device approved, a backup key needed.
//
// Only OnLogoutAndDeprovisionTask is flushable; the others are dropped when
// the queue is flushed at shutdown. A task whose input lacks the interface
// it calls fails with InternalError code 1 naming the task and the
// interface, reported like any failed task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/task.h"
#include "foundation/errors.h"
#include "foundation/records.h"
#include "host/host_interfaces.h"
#include "host/service_interfaces.h"

namespace halcyx {

// OnLeaderSecurityCodeChangedTask tells the meeting application that its
// meeting's leader security code changed, after the line "meeting_desc: "
// + the meeting's short form. It runs even when its meeting has shut down
// since it was queued.
class OnLeaderSecurityCodeChangedTask : public MeetingTask {
 public:
  explicit OnLeaderSecurityCodeChangedTask(const MeetingDesc& desc) : MeetingTask(desc) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnLeaderSecurityCodeChangedTask"; }
};

// OnIdentityAttestationPostResultTask hands the outcome of an attestation
// post to both of the meeting application's callbacks, the one without the
// meeting first, after the line "meeting_desc: <meeting>: " + "success" or
// "error: " and the printed error. It runs even when its meeting has shut
// down since it was queued.
class OnIdentityAttestationPostResultTask : public MeetingTask {
 public:
  using Result = ErrorOrResult<IdentityAttestationPostResult, ErrorDesc>;

  OnIdentityAttestationPostResultTask(const MeetingDesc& desc, const Result& result)
      : MeetingTask(desc), result_(result) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnIdentityAttestationPostResultTask"; }

 private:
  Result result_;
};

// OnInitUserPersistentAuthTask hands the outcome of a user's set-up to the
// host's OnInitUserPersistentAuthEx, the six values in their order.
class OnInitUserPersistentAuthTask : public Task {
 public:
  OnInitUserPersistentAuthTask(const UserID& uid, const std::string& hardware_id,
                               const std::string& access_token, const std::string& address, bool ok,
                               const std::string& error_text);
  ~OnInitUserPersistentAuthTask() override;

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnInitUserPersistentAuthTask"; }

 private:
  UserID uid_;
  std::string hardware_id_;
  std::string access_token_;
  std::string address_;
  bool ok_;
  std::string error_text_;
};

// RetryInitUserPersistentAuthAsGuestTask enters the engine's set-up again,
// on the main thread, with the five values it was made with; it uses
// nothing of its input. `halcyx` (not owned) is the library's main object,
// which outlives its manager and so every queued task. What the set-up
// lets out fails the task.
class RetryInitUserPersistentAuthAsGuestTask : public Task {
 public:
  RetryInitUserPersistentAuthAsGuestTask(IHalcyx* halcyx, const UserID& uid,
                                         const std::string& hardware_id,
                                         const std::string& access_token,
                                         const std::string& address,
                                         const InitUserPersistentAuthOptions& options);
  ~RetryInitUserPersistentAuthAsGuestTask() override;

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "RetryInitUserPersistentAuthAsGuestTask"; }

 private:
  IHalcyx* halcyx_;
  UserID uid_;
  std::string hardware_id_;
  std::string access_token_;
  std::string address_;
  InitUserPersistentAuthOptions options_;
};

// OnLogoutAndDeprovisionTask logs "uid: " + the user, deletes the user's
// legacy device key, device key, legacy device id and identity-provider
// details (names made with default options) in that order, then tells the
// host through OnLogoutAndDeprovision. The first failure ends the run: later
// deletions and the callback are not made. Flushable: a sign-out queued at
// shutdown still clears the store.
class OnLogoutAndDeprovisionTask : public Task {
 public:
  OnLogoutAndDeprovisionTask(const UserID& uid, const std::string& hardware_id)
      : uid_(uid), hardware_id_(hardware_id) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnLogoutAndDeprovisionTask"; }
  bool IsFlushable() const override { return true; }

 private:
  UserID uid_;
  std::string hardware_id_;
};

// NotifyDeviceApprovedTask tells the mail application that the device was
// approved; without one, the voicemail application, with `info`; without
// either it does nothing. No log line.
class NotifyDeviceApprovedTask : public Task {
 public:
  NotifyDeviceApprovedTask() = default;
  explicit NotifyDeviceApprovedTask(const DeviceApprovedInfo& info) : info_(info) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "NotifyDeviceApprovedTask"; }

 private:
  DeviceApprovedInfo info_;
};

// NotifyNeedBackupKeyTask tells the account-service application that a
// backup key is needed, after the line "NotifyNeedBackupKeyTask; is_result:
// true result: ".
class NotifyNeedBackupKeyTask : public Task {
 public:
  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "NotifyNeedBackupKeyTask"; }
};

}  // namespace halcyx
