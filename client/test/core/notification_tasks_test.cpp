/*
 * These tests push notification tasks through a Manager and compare what a recording host saw:
 * callback calls, secret deletions, log lines and reported errors. Tasks are queued with a context
 * first and run only when the queue is drained, so some tests do something between those two
 * steps. Others call Shutdown and let its flush decide which queued tasks still run. The table
 * test near the end bypasses the queue and calls Run with an empty TaskInput, so the exception
 * itself is visible rather than the error report made from it.
 */
#include "core/notification_tasks.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/board_tasks.h"
#include "core/manager.h"
#include "core/secret_store_tasks.h"
#include "core/service_tasks.h"
#include "foundation/errors.h"
#include "protocol/signed_material/storage_names.h"
#include "support/core/test_host.h"
#include "support/core/test_main_thread.h"

namespace halcyx {
namespace {

using test::GetFault;
using test::TestHost;
using test::TestMainThread;

// Callbacks are recorded with the plain id "m1", while log lines use printf_short(), so the
// expected log texts are built from this object instead of being spelled out.
const MeetingDesc kM1 = TestHost::Meeting("m1");

// Tests that need a gap between queueing and running push with this context themselves instead of
// using the fixture's run().
std::shared_ptr<Context> workerCtx() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
}

// GoogleTest builds a new fixture for each test, so recorded calls, logs, errors and stored
// secrets never carry over from one test to the next.
class NotificationTasksTest : public ::testing::Test {
 protected:
  // Takes ownership of the task, queues it and drains the queue before returning. A test can
  // therefore check the host straight afterwards, and locals the task points to only have to live
  // through this call.
  void run(std::unique_ptr<Task> task) {
    main_.manager()->PushTask(main_.ctx(), std::move(task));
    main_.RunQueue();
  }

  TestMainThread main_;
};

// --- meeting notices ------------------------------------------------------------------

TEST_F(NotificationTasksTest, SecurityCodeChangeIsLoggedAndPassedOnEvenAfterTheMeetingShutDown) {
  // The order of these three calls is the point of the test: the notice is already queued when the
  // meeting shuts down, and it runs only afterwards. Draining before the shutdown would prove
  // nothing.
  main_.manager()->PushTask(workerCtx(), std::make_unique<OnLeaderSecurityCodeChangedTask>(kM1));
  main_.manager()->ShutdownMeeting(kM1);
  main_.RunQueue();
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kDebug),
            std::vector<std::string>{"OnLeaderSecurityCodeChangedTask: meeting_desc: " +
                                     kM1.printf_short()});
  EXPECT_EQ(main_.app().Calls(), std::vector<std::string>{"OnLeaderSecurityCodeChanged(m1)"});
}

TEST_F(NotificationTasksTest, AttestationOutcomeReachesBothCallbacksInOrder) {
  using Result = OnIdentityAttestationPostResultTask::Result;
  ErrorDesc error;
  error.code = 5;
  error.message = "post refused";
  // A Result holds either the success value or an ErrorDesc, so the two runs cover both branches.
  run(std::make_unique<OnIdentityAttestationPostResultTask>(
      kM1, Result(IdentityAttestationPostResult{})));
  run(std::make_unique<OnIdentityAttestationPostResultTask>(kM1, Result(error)));

  const std::string head =
      "OnIdentityAttestationPostResultTask: meeting_desc: " + kM1.printf_short() + ": ";
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kDebug),
            (std::vector<std::string>{head + "success", head + "error: " + error.printf()}));
  // Each task makes two calls, first the one without a meeting and then the one that names it. Two
  // runs give four entries, and the error's code 5 shows up as "error 5" in both of its calls.
  EXPECT_EQ(main_.app().Calls(),
            (std::vector<std::string>{"OnIdentityAttestationPostResult(ok)",
                                      "OnIdentityAttestationPostResultForMeeting(m1,ok)",
                                      "OnIdentityAttestationPostResult(error 5)",
                                      "OnIdentityAttestationPostResultForMeeting(m1,error 5)"}));
}

// --- user-level steps -----------------------------------------------------------------

std::vector<std::string> deprovisionedNames(const UserID& uid, const std::string& hwid) {
  // The order of this list matters: the tests compare it with the order of deletions and pick
  // entries by index. The device-key names also depend on the options, and the default options
  // match the names the task deletes.
  const InitUserPersistentAuthOptions defaults;
  return {getLegacySecretStoreKeyForDeviceKey(uid, hwid, defaults),
          getSecretStoreKeyForDeviceKey(uid, hwid, defaults),
          getLegacySecretStoreKeyForDeviceID(uid, hwid), getSecretStoreKeyForIdpDetails(uid, hwid)};
}

TEST_F(NotificationTasksTest, DeprovisioningDeletesFourNamesInOrderThenTellsTheHost) {
  const auto names = deprovisionedNames(UserID("u1"), "hw1");
  // The secrets are stored first so that the empty store checked below shows real removal. Storing
  // them adds nothing to Calls(), which is why the expected list starts with the first Delete.
  for (const auto& n : names) main_.app().PutSecret(n, {0x01});
  run(std::make_unique<OnLogoutAndDeprovisionTask>(UserID("u1"), "hw1"));

  std::vector<std::string> expected;
  for (const auto& n : names) expected.push_back("Delete(" + n + ")");
  expected.push_back("OnLogoutAndDeprovision(u1)");
  EXPECT_EQ(main_.app().Calls(), expected);
  EXPECT_TRUE(main_.app().Secrets().empty());
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kDebug).front(), "OnLogoutAndDeprovisionTask: uid: u1");
}

TEST_F(NotificationTasksTest, DeprovisioningStopsAtTheFirstFailingDeletion) {
  const auto names = deprovisionedNames(UserID("u1"), "hw1");
  // Failing the second of four names shows both sides of the stop: names[0] is deleted, names[1]
  // is attempted and recorded, and names[2], names[3] and the host callback are never reached.
  // Nothing was stored here, so deleting an absent name does not end the task.
  main_.app().SecretStore().FailDelete(names[1]);
  run(std::make_unique<OnLogoutAndDeprovisionTask>(UserID("u1"), "hw1"));
  EXPECT_EQ(main_.app().Calls(),
            (std::vector<std::string>{"Delete(" + names[0] + ")", "Delete(" + names[1] + ")"}));
  // This has to be an ASSERT, because the next check indexes element 0.
  ASSERT_EQ(main_.app().Errors().size(), 1u);
  EXPECT_EQ(main_.app().Errors()[0].message,
            "FakeSecretStore: injected failure of Delete(" + names[1] + ")")
      << "the store's own words reach the host";
}

TEST_F(NotificationTasksTest, TheShutdownFlushRunsADeprovisionAndDropsASecurityCodeNotice) {
  main_.manager()->PushTask(workerCtx(), std::make_unique<OnLeaderSecurityCodeChangedTask>(kM1));
  main_.manager()->PushTask(workerCtx(),
                            std::make_unique<OnLogoutAndDeprovisionTask>(UserID("u1"), "hw1"));
  // Shutdown drains the queue itself, with no RunQueue call. Each queued task is either run or
  // skipped, depending on whether it is flushable.
  main_.manager()->Shutdown(main_.ctx());
  const auto calls = main_.app().Calls();
  // Four deletions plus the final callback make 5; a delivered security code notice would make 6.
  // The skipped task leaves only the info line checked below.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back(), "OnLogoutAndDeprovision(u1)");
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kInfo),
            std::vector<std::string>{
                "flushing queue, skipping non-flushable task: OnLeaderSecurityCodeChangedTask"});
}

TEST_F(NotificationTasksTest, SetUpOutcomeReachesTheHostWithItsSixValues) {
  // The token "tok12" has five characters and is recorded only as "<token:5 bytes>", so the
  // expectation checks its length and not its text.
  run(std::make_unique<OnInitUserPersistentAuthTask>(UserID("u1"), "hw1", "tok12", "addr", false,
                                                     "error code: 7"));
  EXPECT_EQ(main_.app().Calls(),
            std::vector<std::string>{"OnInitUserPersistentAuthEx(u1,hw1,<token:5 bytes>,addr,"
                                     "false,error code: 7)"});
}

// RetryRecorder is an engine that only records the set-ups it is asked for.
class RetryRecorder : public IHalcyx {
 public:
  void InitUserPersistentAuth(const UserID& uid, const std::string& hardware_id,
                              const std::string& access_token, const std::string& address,
                              const InitUserPersistentAuthOptions& options) override {
    // The fields are joined in parameter order, with the two option flags last, so one string
    // comparison catches swapped arguments as well as wrong ones.
    calls.push_back(uid + "," + hardware_id + "," + access_token + "," + address + "," +
                    bool_text(options.is_anonymous) + "," + bool_text(options.is_guest_retry));
  }
  std::vector<std::string> calls;
};

TEST_F(NotificationTasksTest, GuestRetryEntersTheNamedEngineWithItsFiveValues) {
  RetryRecorder engine;
  InitUserPersistentAuthOptions options;
  options.is_anonymous = true;
  options.is_guest_retry = true;
  // The task gets a plain pointer to the engine, which stays valid because run() drains the queue
  // before the local engine goes out of scope.
  run(std::make_unique<RetryInitUserPersistentAuthAsGuestTask>(&engine, UserID("anon_x"), "hw1",
                                                               "tok", "addr", options));
  EXPECT_EQ(engine.calls, std::vector<std::string>{"anon_x,hw1,tok,addr,true,true"});
  EXPECT_TRUE(main_.app().Calls().empty());
}

// --- device approval ------------------------------------------------------------------

TEST(NotifyDeviceApprovedTask, MailComesBeforeVoicemailAndWithoutEitherNothingHappens) {
  TestHost::Options options;
  options.start_driver = false;
  TestHost host(options);
  test::Participant& alice = host.Add("alice");
  const auto ctx = Context::NewMainThreadContext(Context::SourceApplication::kDefault);
  // The manager is a parameter because two different managers are driven with the same context.
  auto run = [&](Manager& manager) {
    manager.PushTask(ctx, std::make_unique<NotifyDeviceApprovedTask>());
    manager.ExecuteQueue(ctx);
  };

  // This manager has both a mail and a voicemail application, and only mail may be told.
  Manager mail(&alice.MailApp(), &alice.SecretStore());
  mail.SetVoicemailApp(&alice.VoicemailApp());
  run(mail);
  EXPECT_EQ(host.Journal().Calls("alice.mail"), std::vector<std::string>{"NotifyDeviceApproved()"});
  EXPECT_TRUE(host.Journal().Calls("alice.voicemail").empty());

  // The same manager is run twice. With neither application set the task does nothing, and once
  // voicemail is set it is told. The journal accumulates, so the single entry at the end also
  // confirms that the earlier runs added none.
  Manager meeting(&alice.App(), &alice.SecretStore());
  run(meeting);
  EXPECT_TRUE(host.Journal().Calls("alice.voicemail").empty());
  meeting.SetVoicemailApp(&alice.VoicemailApp());
  run(meeting);
  EXPECT_EQ(host.Journal().Calls("alice.voicemail"),
            std::vector<std::string>{"NotifyDeviceApproved()"});
}

// --- a task whose input lacks its host interface --------------------------------------

TEST(TasksWithoutTheirHostInterface, FailByNameInsteadOfCallingThroughNull) {
  const MeetingParticipant p;
  const BulletinBoardItem item;
  struct Case {
    // A factory is stored instead of a task because the initializer list copies its elements into
    // the vector, and a unique_ptr cannot be copied.
    std::function<std::unique_ptr<Task>()> make;
    std::string text;
  };
  // The first two factories capture p and item by reference, so those objects must outlive the
  // loop below. Each text names the interface the task finds missing; for the deprovisioning task
  // that is the secret store, which it needs before the host callback.
  const std::vector<Case> cases = {
      {[&] { return std::make_unique<PostPKPTask>(kM1, p, std::vector<uint8_t>{}); },
       "PostPKPTask: the task input has no IVexoApp"},
      {[&] { return std::make_unique<PostToUserTask>(kM1, item, p); },
       "PostToUserTask: the task input has no IVexoApp"},
      {[] { return std::make_unique<SecretStoreSetTask>("k", std::vector<uint8_t>{1}); },
       "SecretStoreSetTask: the task input has no ISecretStore"},
      {[] { return std::make_unique<SecretStoreDeleteTask>("k"); },
       "SecretStoreDeleteTask: the task input has no ISecretStore"},
      {[] {
         return std::make_unique<SecretStoreSetDeviceKeyTask>("k", UserID("u"), "h",
                                                              std::vector<uint8_t>{1}, true);
       },
       "SecretStoreSetDeviceKeyTask: the task input has no ISecretStore"},
      {[] {
         return std::make_unique<OnRevokeDeviceTask>(
             "r", ErrorOrResult<std::nullptr_t, ErrorDesc>(nullptr));
       },
       "OnRevokeDeviceTask: the task input has no IVexoAppService"},
      {[] { return std::make_unique<OnAccessLossWarningTask>("w", AccessLossWarning{}); },
       "OnAccessLossWarningTask: the task input has no IVexoAppService"},
      {[] { return std::make_unique<NotifyNeedBackupKeyTask>(); },
       "NotifyNeedBackupKeyTask: the task input has no IVexoAppService"},
      {[] { return std::make_unique<SendIPCMessageTask>(std::string("m")); },
       "SendIPCMessageTask: the task input has no IAppIPC"},
      {[] { return std::make_unique<OnLeaderSecurityCodeChangedTask>(kM1); },
       "OnLeaderSecurityCodeChangedTask: the task input has no IVexoApp"},
      {[] { return std::make_unique<OnLogoutAndDeprovisionTask>(UserID("u"), "h"); },
       "OnLogoutAndDeprovisionTask: the task input has no ISecretStore"},
      {[] {
         return std::make_unique<OnInitUserPersistentAuthTask>(UserID("u"), "h", "t", "a", true,
                                                               "");
       },
       "OnInitUserPersistentAuthTask: the task input has no IAppCommon"},
  };
  const TaskInput nothing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto task = c.make();
    try {
      task->Run(nothing);
      // ADD_FAILURE does not leave the function, so the remaining cases still run, and the trace
      // above tells which one failed.
      ADD_FAILURE() << "ran";
    } catch (const InternalError& e) {
      // what() puts "1: " in front of the message, whereas the message field checked in the next
      // test holds the text alone.
      EXPECT_EQ(std::string(e.what()), "1: " + c.text);
    }
  }
  // The approval dialog keeps its silent return.
  EXPECT_NO_THROW(OnApprovalModalTask(IdentityChanges{}).Run(nothing));
}

TEST(TasksWithoutTheirHostInterface, AreReportedLikeAnyFailedTask) {
  // A meeting manager has no account-service application.
  TestMainThread main;
  // Here the task goes through the queue, so the exception does not reach the test: it arrives at
  // the host as one reported error.
  main.manager()->PushTask(main.ctx(), std::make_unique<NotifyNeedBackupKeyTask>());
  main.RunQueue();
  ASSERT_EQ(main.app().Errors().size(), 1u);
  EXPECT_EQ(main.app().Errors()[0].message,
            "NotifyNeedBackupKeyTask: the task input has no IVexoAppService");
}

}  // namespace
}  // namespace halcyx
