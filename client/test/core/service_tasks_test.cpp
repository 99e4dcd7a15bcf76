/*
 * Checks the tasks that hand account-service answers and notifications to the host application. A
 * test wraps a ready-made result or error in a task, pushes it into a manager of its own and
 * drains the queue on the same thread. It then compares the debug line the task logged with the
 * callback recorded in the host's journal. Where the journal is too coarse, the application
 * subclass also keeps the answer itself. An error answer counts as ordinary data to deliver, so it
 * must not appear among the application's reported errors.
 */
#include "core/service_tasks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/manager.h"
#include "core/notification_tasks.h"
#include "foundation/errors.h"
#include "support/core/test_host.h"

namespace halcyx {
namespace {

using test::FakeServiceApp;
using test::TestHost;

// ServiceApp is the test host's account-service application that also keeps
// the answers the journal shows only as "ok" or "error <code>".
class ServiceApp : public FakeServiceApp {
 public:
  using FakeServiceApp::FakeServiceApp;

  void OnDeviceIsProvisioned(const std::string& request,
                             const ErrorOrResult<bool, ErrorDesc>& result) override {
    // The base class has to see the call as well, since it writes the journal line that Calls
    // returns.
    FakeServiceApp::OnDeviceIsProvisioned(request, result);
    // A result of false is kept as the text "false" and an error as its message, so both kinds of
    // answer fit in one list of strings.
    answers.push_back(result.HasResult() ? bool_text(result.GetResult())
                                         : result.GetError().message);
  }
  // The journal shows a delivered key as plain "ok", so the key is kept here to check that the
  // host received it unchanged.
  void OnGenerateBackupKey(const std::string& request,
                           const ErrorOrResult<std::string, ErrorDesc>& result) override {
    FakeServiceApp::OnGenerateBackupKey(request, result);
    answers.push_back(result.HasResult() ? result.GetResult() : result.GetError().message);
  }

  std::vector<std::string> answers;
};

// ServiceHost is an account-service application in the test host with a
// task manager made for it, driven from the test thread.
class ServiceHost {
 public:
  // Each initializer uses members built before it: alice_ comes from host_, app_ writes to its
  // journal, and manager_ points at app_ and alice_'s store.
  ServiceHost()
      : host_(options()),
        alice_(host_.Add("alice")),
        app_(&host_.Journal(), "alice.service", nullptr),
        manager_(&app_, &alice_.SecretStore()) {}

  // Push and drain share the main-thread context, so the callback has run by the time Run returns.
  void Run(std::unique_ptr<Task> task) {
    manager_.PushTask(ctx_, std::move(task));
    manager_.ExecuteQueue(ctx_);
  }
  ServiceApp& App() { return app_; }
  // Asks the shared journal for this application's calls by its name.
  std::vector<std::string> Calls() { return host_.Journal().Calls(App().Who()); }
  TestHost& Host() { return host_; }
  Manager& GetManager() { return manager_; }
  const std::shared_ptr<Context>& Ctx() const { return ctx_; }

 private:
  // Static because the constructor calls it before any member exists.
  static TestHost::Options options() {
    TestHost::Options o;
    o.start_driver = false;
    return o;
  }

  // Declaration order is initialization order, and destruction runs backwards: manager_ goes
  // before the application and host it points to. Keep this order when adding members.
  TestHost host_;
  test::Participant& alice_;
  ServiceApp app_;
  Manager manager_;
  const std::shared_ptr<Context> ctx_ =
      Context::NewMainThreadContext(Context::SourceApplication::kService);
};

// Each part is checked in a different place: code 3 in the journal as "error 3", the message in
// answers, and the printf text in the log line.
ErrorDesc serviceError() {
  ErrorDesc e;
  e.code = 3;
  e.message = "no such device";
  return e;
}

constexpr char kBackupKey[] = "B0CKUPKEYB0CKUPKEY";

using Null = ErrorOrResult<std::nullptr_t, ErrorDesc>;
using Changes = ErrorOrResult<IdentityChanges, ErrorDesc>;

// The number 42 and "fp" appear in the expected log texts below, so a change here has to be made
// there too.
IdentityChanges changes() {
  IdentityChanges c;
  c.seqno = 42;
  c.fingerprint = "fp";
  return c;
}

TEST(ServiceResultTasks, EachLogsItsAnswerAndHandsItToTheHost) {
  const std::string error_text = "error: " + serviceError().printf();
  struct Case {
    std::string name;  // the task's name and the callback's after "On"
    // A factory and not a finished task, because running a task consumes it and every row runs
    // twice, once with a result and once with an error.
    std::function<std::unique_ptr<Task>(bool ok)> make;
    std::string result_text;  // after "result: " when the answer is a result
    std::string answer;       // what the host kept of a result, if it keeps one
  };
  // These answers carry no data on success, so the result is a nullptr and nothing follows
  // "result: " in the log.
  auto null = [](bool ok) { return ok ? Null(nullptr) : Null(serviceError()); };
  auto ch = [](bool ok) { return ok ? Changes(changes()) : Changes(serviceError()); };
  // The rows capture null and ch by reference, so those helpers have to live as long as the table
  // does.
  const std::vector<Case> cases = {
      {"DeviceIsProvisioned",
       [](bool ok) {
         // A result of false is not the same as having no result: the log must say is_result: true
         // and the host must be given false.
         return std::make_unique<OnDeviceIsProvisionedTask>(
             "r", ok ? ErrorOrResult<bool, ErrorDesc>(false)
                     : ErrorOrResult<bool, ErrorDesc>(serviceError()));
       },
       "not provisioned", "false"},
      {"GetProvisioningIdentityChanges",
       [&](bool ok) { return std::make_unique<OnGetProvisioningIdentityChangesTask>("r", ch(ok)); },
       "seqno: 42, fingerprint: fp", ""},
      {"ProvisioningReviewIdentityChanges",
       [&](bool ok) {
         return std::make_unique<OnProvisioningReviewIdentityChangesTask>("r", null(ok));
       },
       "", ""},
      {"ReviewIdentityChanges",
       [&](bool ok) { return std::make_unique<OnReviewIdentityChangesTask>("r", null(ok)); }, "",
       ""},
      {"RevokeDevice", [&](bool ok) { return std::make_unique<OnRevokeDeviceTask>("r", null(ok)); },
       "", ""},
      {"RotateDeviceKey",
       [&](bool ok) { return std::make_unique<OnRotateDeviceKeyTask>("r", null(ok)); }, "", ""},
      {"RenameDevice", [&](bool ok) { return std::make_unique<OnRenameDeviceTask>("r", null(ok)); },
       "", ""},
      {"RotatePUK", [&](bool ok) { return std::make_unique<OnRotatePUKTask>("r", null(ok)); }, "",
       ""},
      {"GenerateBackupKey",
       [](bool ok) {
         // The log text for this row is empty although the answer is not, so the debug line must
         // end at "result: " without the key.
         return std::make_unique<OnGenerateBackupKeyTask>(
             "r", ok ? ErrorOrResult<std::string, ErrorDesc>(std::string(kBackupKey))
                     : ErrorOrResult<std::string, ErrorDesc>(serviceError()));
       },
       "", kBackupKey},
      {"ApproveFromBackupKey",
       [&](bool ok) { return std::make_unique<OnApproveFromBackupKeyTask>("r", null(ok)); }, "",
       ""},
  };
  for (const Case& c : cases) {
    for (const bool ok : {true, false}) {
      SCOPED_TRACE(c.name + (ok ? " result" : " error"));
      // With a new host for each of the 20 runs, every comparison below expects exactly one line,
      // one call and at most one kept answer.
      ServiceHost host;
      // Registered before the task runs, so the canary knows the key by the time anything is
      // logged.
      host.Host().Canary().Register("backup key", std::string(kBackupKey));
      host.Run(c.make(ok));
      // One name gives both spellings: RotatePUK becomes the task OnRotatePUKTask and the callback
      // OnRotatePUK.
      const std::string task = "On" + c.name + "Task";
      // For the first row this reads "OnDeviceIsProvisionedTask; is_result: true result: not
      // provisioned". An error has "error: " and its printf text in place of the result.
      EXPECT_EQ(host.App().LinesAt(LogLevel::kDebug),
                std::vector<std::string>{task + "; is_result: " + (ok ? "true " : "false ") +
                                         (ok ? "result: " + c.result_text : error_text)});
      EXPECT_EQ(host.Calls(),
                std::vector<std::string>{"On" + c.name + "(r," + (ok ? "ok" : "error 3") + ")"});
      EXPECT_TRUE(host.App().Errors().empty());
      // Two rows set an answer. For the others the host keeps nothing, and the journal line is the
      // whole check.
      if (!c.answer.empty()) {
        EXPECT_EQ(host.App().answers,
                  std::vector<std::string>{ok ? c.answer : serviceError().message});
      }
    }
  }
}

TEST(ServiceResultTasks, IdentityChangesLogInTheirOwnForm) {
  ServiceHost host;
  // Kept out of the table above because this task punctuates its line differently, with
  // "is_result? true," after a colon.
  host.Run(std::make_unique<OnGetIdentityChangesTask>("r", Changes(changes())));
  host.Run(std::make_unique<OnGetIdentityChangesTask>("r", Changes(serviceError())));
  // Both runs share one host, so lines and calls are listed in the order the tasks were run.
  EXPECT_EQ(host.App().LinesAt(LogLevel::kDebug),
            (std::vector<std::string>{
                "OnGetIdentityChangesTask: is_result? true, seqno: 42, fingerprint: fp",
                "OnGetIdentityChangesTask: is_result? false, error: " + serviceError().printf()}));
  EXPECT_EQ(host.Calls(), (std::vector<std::string>{"OnGetIdentityChanges(r,ok)",
                                                    "OnGetIdentityChanges(r,error 3)"}));
}

TEST(ServiceNotificationTasks, ApprovalWarningAndBackupKeyReachTheServiceApplication) {
  ServiceHost host;
  host.Run(std::make_unique<OnApprovalModalTask>(changes()));
  // This task leaves no debug line: three tasks run, but the expected log below holds two entries.
  host.Run(std::make_unique<OnAccessLossWarningTask>("w1", AccessLossWarning{}));
  host.Run(std::make_unique<NotifyNeedBackupKeyTask>());
  // The backup key notice has no data, yet it logs in the form of a result with nothing after
  // "result: ".
  EXPECT_EQ(host.App().LinesAt(LogLevel::kDebug),
            (std::vector<std::string>{"OnApprovalModalTask: seqno: 42, fingerprint: fp",
                                      "NotifyNeedBackupKeyTask; is_result: true result: "}));
  EXPECT_EQ(host.Calls(),
            (std::vector<std::string>{"OnApprovalModal(42)", "OnAccessLossWarning(w1)",
                                      "NotifyNeedBackupKey()"}));
}

}  // namespace
}  // namespace halcyx
