// The tasks that carry the account service's answers and notifications to
// the host's account-service application, and the one that hands a message
// to the host's inter-process channel. Nothing in the library builds them
// yet: no service engine stands behind the interface.
//
// None is flushable: all are dropped when the queue is flushed at shutdown.
// A task whose input lacks the interface it calls fails with InternalError
// code 1 naming the task and the interface, reported like any failed task;
// only OnApprovalModalTask returns silently then.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/task.h"
#include "core/task_helpers.h"
#include "foundation/enum_names.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "host/service_interfaces.h"

namespace halcyx {

// log_task_result hands the input's log callback, at level 1, the line
// "<name>; is_result: <true|false> " followed by "result: " and
// `result_text` of the result, or "error: " and the error's printed form.
template <typename T, typename ResultText>
void log_task_result(const std::string& name, const TaskInput& input,
                     const ErrorOrResult<T, ErrorDesc>& result, const ResultText& result_text) {
  if (input.app_common == nullptr) return;
  std::string line = name + "; is_result: " + bool_text(result.HasResult()) + " ";
  if (result.HasResult()) {
    line += "result: " + result_text(result.GetResult());
  } else {
    line += "error: " + result.GetError().printf();
  }
  input.app_common->OnHalcyxLog(line, LogLevel::kDebug);
}

// ServiceResultTask is the answer to one request of the account service:
// the request's identifier, handed back unchanged, and a result or an error.
// Its run logs the answer (log_task_result with resultText, unless the task
// logs otherwise) and calls the host's callback with both. An error in the
// answer is no failure of the task.
template <typename T>
class ServiceResultTask : public Task {
 public:
  using Answer = ErrorOrResult<T, ErrorDesc>;

  ServiceResultTask(const std::string& request_id, const Answer& result)
      : request_id_(request_id), result_(result) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override {
    IVexoAppService& app = RequireInput(input.service_app, Printf(), "IVexoAppService");
    logAnswer(input);
    callHost(app);
    return {};
  }

 protected:
  // resultText is the result's text in the log line; empty unless a task
  // says more.
  virtual std::string resultText(const T& /*result*/) const { return ""; }
  virtual void logAnswer(const TaskInput& input) const {
    log_task_result(Printf(), input, result_, [this](const T& r) { return resultText(r); });
  }
  virtual void callHost(IVexoAppService& app) = 0;

  std::string request_id_;
  Answer result_;
};

// OnDeviceIsProvisionedTask: "provisioned" or "not provisioned".
class OnDeviceIsProvisionedTask : public ServiceResultTask<bool> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnDeviceIsProvisionedTask"; }

 protected:
  std::string resultText(const bool& provisioned) const override;
  void callHost(IVexoAppService& app) override;
};

// OnGetProvisioningIdentityChangesTask: "seqno: <n>, fingerprint: <text>".
class OnGetProvisioningIdentityChangesTask : public ServiceResultTask<IdentityChanges> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnGetProvisioningIdentityChangesTask"; }

 protected:
  std::string resultText(const IdentityChanges& changes) const override;
  void callHost(IVexoAppService& app) override;
};

class OnProvisioningReviewIdentityChangesTask : public ServiceResultTask<std::nullptr_t> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnProvisioningReviewIdentityChangesTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

// OnGetIdentityChangesTask logs in a form of its own: "OnGetIdentityChangesTask:
// is_result? <flag>, " and "seqno: <n>, fingerprint: <text>" or "error: "
// and the printed error.
class OnGetIdentityChangesTask : public ServiceResultTask<IdentityChanges> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnGetIdentityChangesTask"; }

 protected:
  void logAnswer(const TaskInput& input) const override;
  void callHost(IVexoAppService& app) override;
};

class OnReviewIdentityChangesTask : public ServiceResultTask<std::nullptr_t> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnReviewIdentityChangesTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

class OnRevokeDeviceTask : public ServiceResultTask<std::nullptr_t> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnRevokeDeviceTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

class OnRotateDeviceKeyTask : public ServiceResultTask<std::nullptr_t> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnRotateDeviceKeyTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

class OnRenameDeviceTask : public ServiceResultTask<std::nullptr_t> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnRenameDeviceTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

class OnRotatePUKTask : public ServiceResultTask<std::nullptr_t> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnRotatePUKTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

// OnGenerateBackupKeyTask carries a new backup key. The key never reaches
// the log line (its result text is empty) and is wiped when the task is
// destroyed.
class OnGenerateBackupKeyTask : public ServiceResultTask<std::string> {
 public:
  using ServiceResultTask::ServiceResultTask;
  ~OnGenerateBackupKeyTask() override;
  std::string Printf() const override { return "OnGenerateBackupKeyTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

class OnApproveFromBackupKeyTask : public ServiceResultTask<std::nullptr_t> {
 public:
  using ServiceResultTask::ServiceResultTask;
  std::string Printf() const override { return "OnApproveFromBackupKeyTask"; }

 protected:
  void callHost(IVexoAppService& app) override;
};

// OnApprovalModalTask asks the host to show the approval dialog for
// `changes`, after the line "seqno: <n>, fingerprint: <text>". Without an
// account-service application it does nothing at all.
class OnApprovalModalTask : public Task {
 public:
  explicit OnApprovalModalTask(const IdentityChanges& changes) : changes_(changes) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnApprovalModalTask"; }

 private:
  IdentityChanges changes_;
};

// OnAccessLossWarningTask hands the host an access-loss warning; no log
// line.
class OnAccessLossWarningTask : public Task {
 public:
  OnAccessLossWarningTask(const std::string& id, const AccessLossWarning& warning)
      : id_(id), warning_(warning) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "OnAccessLossWarningTask"; }

 private:
  std::string id_;
  AccessLossWarning warning_;
};

// SendIPCMessageTask hands a message to the host's inter-process channel;
// no log line. It belongs to no particular meeting.
class SendIPCMessageTask : public MeetingTask {
 public:
  explicit SendIPCMessageTask(std::string&& message)
      : MeetingTask(NoParticularMeeting{}), message_(message) {}

  std::vector<std::unique_ptr<Task>> Run(const TaskInput& input) override;
  std::string Printf() const override { return "SendIPCMessageTask"; }

 private:
  std::string message_;
};

}  // namespace halcyx
