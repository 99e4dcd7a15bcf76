/*
 * Delivers the account service's answers and notifications to the host. For an answer, the base
 * class's Run checks the interface, logs and then calls callHost, so the methods here supply just
 * the log text and the matching callback. An error answer takes the same path, since the whole
 * answer is passed on. The last three tasks have a Run of their own.
 */
#include "core/service_tasks.h"

#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

namespace {

// Sequence number 7 with fingerprint "ab" gives "seqno: 7, fingerprint: ab".
std::string changesText(const IdentityChanges& changes) {
  return "seqno: " + std::to_string(changes.seqno) + ", fingerprint: " + changes.fingerprint;
}

}  // namespace

// Called only for an answer that holds a result; log_task_result prints an error itself.
std::string OnDeviceIsProvisionedTask::resultText(const bool& provisioned) const {
  return provisioned ? "provisioned" : "not provisioned";
}
void OnDeviceIsProvisionedTask::callHost(IVexoAppService& app) {
  app.OnDeviceIsProvisioned(request_id_, result_);
}

std::string OnGetProvisioningIdentityChangesTask::resultText(const IdentityChanges& changes) const {
  return changesText(changes);
}
void OnGetProvisioningIdentityChangesTask::callHost(IVexoAppService& app) {
  app.OnGetProvisioningIdentityChanges(request_id_, result_);
}

void OnProvisioningReviewIdentityChangesTask::callHost(IVexoAppService& app) {
  app.OnProvisioningReviewIdentityChanges(request_id_, result_);
}

void OnGetIdentityChangesTask::logAnswer(const TaskInput& input) const {
  // The flag picks which side is read, so GetResult is not called on an error nor GetError on a
  // result. A result logs as "OnGetIdentityChangesTask: is_result? true, seqno: 7, fingerprint:
  // ab".
  const std::string outcome = result_.HasResult() ? changesText(result_.GetResult())
                                                  : "error: " + result_.GetError().printf();
  log_task(Printf(), input, "is_result? " + bool_text(result_.HasResult()) + ", " + outcome);
}
void OnGetIdentityChangesTask::callHost(IVexoAppService& app) {
  app.OnGetIdentityChanges(request_id_, result_);
}

void OnReviewIdentityChangesTask::callHost(IVexoAppService& app) {
  app.OnReviewIdentityChanges(request_id_, result_);
}

void OnRevokeDeviceTask::callHost(IVexoAppService& app) {
  app.OnRevokeDevice(request_id_, result_);
}

void OnRotateDeviceKeyTask::callHost(IVexoAppService& app) {
  app.OnRotateDeviceKey(request_id_, result_);
}

void OnRenameDeviceTask::callHost(IVexoAppService& app) {
  app.OnRenameDevice(request_id_, result_);
}

void OnRotatePUKTask::callHost(IVexoAppService& app) { app.OnRotatePUK(request_id_, result_); }

OnGenerateBackupKeyTask::~OnGenerateBackupKeyTask() {
  // An error answer holds no key, hence the test. The constructor copied the answer, so this
  // clears the task's copy and leaves the caller's own untouched.
  if (result_.HasResult()) tarnik::wipe_string(&result_.GetResult());
}
void OnGenerateBackupKeyTask::callHost(IVexoAppService& app) {
  app.OnGenerateBackupKey(request_id_, result_);
}

void OnApproveFromBackupKeyTask::callHost(IVexoAppService& app) {
  app.OnApproveFromBackupKey(request_id_, result_);
}

std::vector<std::unique_ptr<Task>> OnApprovalModalTask::Run(const TaskInput& input) {
  // Tested before logging, so that no line announces a dialog the host cannot show.
  if (input.service_app == nullptr) return {};
  log_task(Printf(), input, changesText(changes_));
  input.service_app->OnApprovalModal(changes_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnAccessLossWarningTask::Run(const TaskInput& input) {
  // RequireInput throws when the interface is null, so a lost warning shows up as a failed task.
  RequireInput(input.service_app, Printf(), "IVexoAppService").OnAccessLossWarning(id_, warning_);
  return {};
}

std::vector<std::unique_ptr<Task>> SendIPCMessageTask::Run(const TaskInput& input) {
  // False for a task of no particular meeting, so the message goes out whichever meetings have
  // shut down.
  if (isMeetingShutDown(input)) return {};
  RequireInput(input.app_ipc, Printf(), "IAppIPC").SendIPCMessage(message_);
  return {};
}

}  // namespace halcyx
