/*
 * Runs on the main thread to carry events and outcomes to the host. Most Run methods first take
 * their interface through RequireInput, so a missing one fails the task before any host call, and
 * then log if they have a line to write. Every Run returns an empty list, so no task here queues a
 * follow-up.
 */
#include "core/notification_tasks.h"

#include <cstddef>

#include "core/service_tasks.h"
#include "core/task_helpers.h"
#include "protocol/signed_material/storage_names.h"
#include "tarnik/cpp/secret_buffer.h"

namespace halcyx {

namespace {
// These names only label the interface in RequireInput's error; keep each matched to the pointer
// checked with it.
constexpr char kMeetingApp[] = "IVexoApp";
constexpr char kCommon[] = "IAppCommon";
}  // namespace

std::vector<std::unique_ptr<Task>> OnLeaderSecurityCodeChangedTask::Run(const TaskInput& input) {
  IVexoApp& app = RequireInput(input.app, Printf(), kMeetingApp);
  const MeetingDesc desc = GetMeetingDesc();
  log_task(Printf(), input, "meeting_desc: " + desc.printf_short());
  app.OnLeaderSecurityCodeChanged(desc);
  return {};
}

std::vector<std::unique_ptr<Task>> OnIdentityAttestationPostResultTask::Run(
    const TaskInput& input) {
  IVexoApp& app = RequireInput(input.app, Printf(), kMeetingApp);
  const MeetingDesc desc = GetMeetingDesc();
  // GetError is read only when there is no result, so the failure text is formed on that branch
  // alone.
  const std::string outcome =
      result_.HasResult() ? std::string("success") : "error: " + result_.GetError().printf();
  log_task(Printf(), input, "meeting_desc: " + desc.printf_short() + ": " + outcome);
  // Both callbacks receive the same result; if the first throws, the second is not made.
  app.OnIdentityAttestationPostResult(result_);
  app.OnIdentityAttestationPostResultForMeeting(desc, result_);
  return {};
}

OnInitUserPersistentAuthTask::OnInitUserPersistentAuthTask(const UserID& uid,
                                                           const std::string& hardware_id,
                                                           const std::string& access_token,
                                                           const std::string& address, bool ok,
                                                           const std::string& error_text)
    : uid_(uid),
      hardware_id_(hardware_id),
      access_token_(access_token),
      address_(address),
      ok_(ok),
      error_text_(error_text) {}

// Destruction is the end shared by tasks that ran, failed or were skipped at shutdown, so the wipe
// sits here rather than in Run. It clears this task's copy only.
OnInitUserPersistentAuthTask::~OnInitUserPersistentAuthTask() {
  tarnik::wipe_string(&access_token_);
}

std::vector<std::unique_ptr<Task>> OnInitUserPersistentAuthTask::Run(const TaskInput& input) {
  // A failed set-up takes the same path: ok_ and error_text_ are passed on without being examined.
  RequireInput(input.app_common, Printf(), kCommon)
      .OnInitUserPersistentAuthEx(uid_, hardware_id_, access_token_, address_, ok_, error_text_);
  return {};
}

RetryInitUserPersistentAuthAsGuestTask::RetryInitUserPersistentAuthAsGuestTask(
    IHalcyx* halcyx, const UserID& uid, const std::string& hardware_id,
    const std::string& access_token, const std::string& address,
    const InitUserPersistentAuthOptions& options)
    : halcyx_(halcyx),
      uid_(uid),
      hardware_id_(hardware_id),
      access_token_(access_token),
      address_(address),
      options_(options) {}

// Run leaves the token in the field, so this copy lasts until the task is destroyed, which may be
// after the task delay.
RetryInitUserPersistentAuthAsGuestTask::~RetryInitUserPersistentAuthAsGuestTask() {
  tarnik::wipe_string(&access_token_);
}

std::vector<std::unique_ptr<Task>> RetryInitUserPersistentAuthAsGuestTask::Run(
    const TaskInput& /*input*/) {
  halcyx_->InitUserPersistentAuth(uid_, hardware_id_, access_token_, address_, options_);
  return {};
}

std::vector<std::unique_ptr<Task>> OnLogoutAndDeprovisionTask::Run(const TaskInput& input) {
  // Both interfaces are checked before anything is deleted, so a missing one
  // leaves the store as it was.
  ISecretStore& store = RequireInput(input.secret_store, Printf(), "ISecretStore");
  IAppCommon& common = RequireInput(input.app_common, Printf(), kCommon);
  log_task(Printf(), input, "uid: " + uid_);
  const InitUserPersistentAuthOptions defaults;
  // The store is the manager's wrapper, which adds "dev-" itself when the flag is set, so the
  // names go in without a prefix.
  store.Delete(getLegacySecretStoreKeyForDeviceKey(uid_, hardware_id_, defaults));
  store.Delete(getSecretStoreKeyForDeviceKey(uid_, hardware_id_, defaults));
  store.Delete(getLegacySecretStoreKeyForDeviceID(uid_, hardware_id_));
  store.Delete(getSecretStoreKeyForIdpDetails(uid_, hardware_id_));
  // Reached only after all four deletions have returned without throwing.
  common.OnLogoutAndDeprovision(uid_);
  return {};
}

std::vector<std::unique_ptr<Task>> NotifyDeviceApprovedTask::Run(const TaskInput& input) {
  // With both applications present only mail is told, and info_ goes unused because its callback
  // takes no argument.
  if (input.mail_app != nullptr) {
    input.mail_app->NotifyDeviceApproved();
  } else if (input.voicemail_app != nullptr) {
    input.voicemail_app->NotifyDeviceApproved(info_);
  }
  return {};
}

std::vector<std::unique_ptr<Task>> NotifyNeedBackupKeyTask::Run(const TaskInput& input) {
  IVexoAppService& app = RequireInput(input.service_app, Printf(), "IVexoAppService");
  // There is no outcome to report, so a null result and a printer returning an empty string give
  // the success form with nothing after "result: ". It is logged before the host call, so the line
  // does not show that the call succeeded.
  log_task_result(Printf(), input, ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr),
                  [](std::nullptr_t) { return std::string(); });
  app.NotifyNeedBackupKey();
  return {};
}

}  // namespace halcyx
