/*
 * Checks the tasks that write, read and delete secrets in the host's secret store, by queueing
 * them in a task manager and comparing what a fake store recorded. The test thread plays the main
 * thread, so the order of store calls, the stored bytes, the reported errors and the log lines can
 * be matched exactly. Saving an ephemeral device key also maintains a protobuf list of key names
 * under UEDKS, and several tests follow that list through growth, pruning and failures. Reads
 * answer through RunSync or a promise, and the later tests check who learns of a failure, at
 * shutdown and on a time-out too.
 */
#include "core/secret_store_tasks.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "foundation/errors.h"
#include "protocol/client/client-types.pb.h"
#include "support/core/test_host.h"
#include "support/core/test_main_thread.h"

namespace halcyx {
namespace {

using test::FakeSecretStore;
using test::GetFault;
using test::TestMainThread;

// The context merely labels the caller as a worker. No thread starts, so a test can push with it
// and still drain the queue itself.
std::shared_ptr<Context> workerCtx() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
}

// Keeps the given order, which matters because pruning takes names from the front of the list.
std::vector<uint8_t> listOf(const std::vector<std::string>& names) {
  client::SavedEphemeralDeviceKeys list;
  for (const auto& n : names) list.add_secret_store_keys(n);
  const std::string s = list.SerializeAsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A parse failure is recorded as a non-fatal expectation, so the caller still gets whatever names
// were read and its own comparison fails as well.
std::vector<std::string> namesIn(const std::vector<uint8_t>& stored) {
  client::SavedEphemeralDeviceKeys list;
  EXPECT_TRUE(list.ParseFromArray(stored.data(), static_cast<int>(stored.size())));
  return std::vector<std::string>(list.secret_store_keys().begin(), list.secret_store_keys().end());
}

class SecretStoreTasksTest : public ::testing::Test {
 protected:
  // Draining the queue on the test thread means the task has succeeded or failed by the time run
  // returns, so a test can look at calls and errors right after it.
  void run(std::unique_ptr<Task> task) {
    main_.manager()->PushTask(main_.ctx(), std::move(task));
    main_.RunQueue();
  }
  // User, hardware id and the value 0x11, 0x22 stay fixed. Tests vary the key name and the
  // ephemeral flag, which decides whether the UEDKS list is touched.
  std::unique_ptr<Task> deviceKey(const std::string& key, bool ephemeral) {
    return std::make_unique<SecretStoreSetDeviceKeyTask>(
        key, UserID("u1"), "hw1", std::vector<uint8_t>{0x11, 0x22}, ephemeral);
  }

  // GoogleTest builds a new fixture for every test, so recorded calls, secrets and errors add up
  // within one test but do not carry over to the next.
  TestMainThread main_;
};

// --- the device key and the list of saved ephemeral keys ----------------------------

TEST_F(SecretStoreTasksTest, APlainDeviceKeyIsOneWriteAndNeverReadsTheList) {
  run(deviceKey("UDK2:a", false));
  // The whole call list is compared, so a stray Get of the list would fail the test as surely as a
  // missing Set.
  EXPECT_EQ(main_.app().Calls(), (std::vector<std::string>{"Set(UDK2:a)"}));
  EXPECT_EQ(main_.app().Secrets().at("UDK2:a"), (std::vector<uint8_t>{0x11, 0x22}));
}

TEST_F(SecretStoreTasksTest, AnEphemeralKeyIsListedOnceWithAndWithoutTheDevelopmentPrefix) {
  for (const bool dev : {false, true}) {
    SCOPED_TRACE(dev);
    // A separate host for each pass keeps the first pass's calls and stored list away from the
    // second, whose call count has to start from zero.
    TestMainThread main;
    main.manager()->SetIsDev(dev);
    const std::string p = dev ? "dev-" : "";
    // Hides the fixture's run, which would push into main_ instead of the host made for this pass.
    auto run = [&](std::unique_ptr<Task> task) {
      main.manager()->PushTask(main.ctx(), std::move(task));
      main.RunQueue();
    };
    run(deviceKey("UDK2:a", true));
    // The list's own name carries the prefix, its entries do not.
    EXPECT_EQ(main.app().Calls(),
              (std::vector<std::string>{"Set(" + p + "UDK2:a)", "Get(" + p + "UEDKS)",
                                        "Set(" + p + "UEDKS)"}));
    // Comparing with listOf proves that the entry is unprefixed: in the development pass the list
    // lives at dev-UEDKS but still holds plain UDK2:a.
    EXPECT_EQ(main.app().Secrets().at(p + "UEDKS"), listOf({"UDK2:a"}));
    // Stored again, the key is written but the list is not.
    run(deviceKey("UDK2:a", true));
    // Calls accumulate: three from the first save plus a Set of the key and a Get of the list make
    // five. A sixth would mean the unchanged list was written again.
    EXPECT_EQ(main.app().Calls().size(), 5u);
    EXPECT_EQ(main.app().Calls().back(), "Get(" + p + "UEDKS)");
    EXPECT_EQ(namesIn(main.app().Secrets().at(p + "UEDKS")), std::vector<std::string>{"UDK2:a"});
  }
}

TEST_F(SecretStoreTasksTest, FiftyListedKeysAndOneMoreDeleteTheTwentyFiveOldestInOrder) {
  std::vector<std::string> old;
  for (int i = 0; i < 50; ++i) old.push_back("k" + std::to_string(i));
  // Seeding does not show up in Calls, which is why the expected list below begins with the task's
  // own Set(new).
  main_.app().PutSecret("UEDKS", listOf(old));
  // The listed keys get real values too, so the counts at the end can tell a key that was deleted
  // from one that was kept.
  for (const auto& k : old) main_.app().PutSecret(k, {0x01});

  run(deviceKey("new", true));

  std::vector<std::string> expected = {"Set(new)", "Get(UEDKS)"};
  // The deletions fall between reading the list and writing it back. If one fails, the stored list
  // still names the keys that are left.
  for (int i = 0; i < 25; ++i) expected.push_back("Delete(k" + std::to_string(i) + ")");
  // k25 to k49 stay and the new name goes last, which gives 26 names. Appending keeps the list
  // ordered from oldest to newest.
  std::vector<std::string> kept(old.begin() + 25, old.end());
  kept.push_back("new");
  expected.push_back("Set(UEDKS)");
  EXPECT_EQ(main_.app().Calls(), expected);
  EXPECT_EQ(namesIn(main_.app().Secrets().at("UEDKS")), kept);
  // k24 and k25 are the two sides of the cut, so an off-by-one in the pruning shows up here.
  EXPECT_EQ(main_.app().Secrets().count("k24"), 0u);
  EXPECT_EQ(main_.app().Secrets().count("k25"), 1u);
}

TEST_F(SecretStoreTasksTest, AListThatCannotBeReadOrKeptIsLoggedAndTheKeyStaysStored) {
  // An unparsable list is logged and rebuilt from the new key.
  main_.app().PutSecret("UEDKS", {0x0a, 0x05, 0x61});
  run(deviceKey("UDK2:a", true));
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kError),
            (std::vector<std::string>{"failed to get saved ephemeral keys: 6001: parsing message "
                                      "error: client.SavedEphemeralDeviceKeys"}));
  EXPECT_EQ(namesIn(main_.app().Secrets().at("UEDKS")), std::vector<std::string>{"UDK2:a"});
  EXPECT_EQ(main_.app().Secrets().at("UDK2:a"), (std::vector<uint8_t>{0x11, 0x22}));
  // The unreadable list leaves an error line in the log but no reported error, so the task itself
  // counts as successful.
  EXPECT_TRUE(main_.app().Errors().empty());
}

TEST_F(SecretStoreTasksTest, FailuresAroundTheListEitherFailTheTaskOrAreOnlyLogged) {
  FakeSecretStore& store = main_.app().SecretStore();
  // The list's read failing fails the task; the key is already stored.
  store.FailGet(GetFault::kThrow, "UEDKS", 1);
  run(deviceKey("UDK2:a", true));
  // An ASSERT, because the next statement indexes the first error.
  ASSERT_EQ(main_.app().Errors().size(), 1u);
  EXPECT_EQ(main_.app().Errors()[0].message,
            "FakeSecretStore: injected failure of Get(UEDKS)");
  EXPECT_EQ(main_.app().Secrets().count("UDK2:a"), 1u);

  // A read that finds no list starts an empty one.
  store.FailGet(GetFault::kNotFound, "UEDKS", 1);
  run(deviceKey("UDK2:b", true));
  // UDK2:a is stored but missing here, because the task that saved it failed before it could write
  // the list.
  EXPECT_EQ(namesIn(main_.app().Secrets().at("UEDKS")), std::vector<std::string>{"UDK2:b"});

  // Deleting a pruned key or writing the list back failing is only logged.
  std::vector<std::string> full;
  // Fifty names make the next new key trigger pruning. The keys have no stored values, yet their
  // deletions are still attempted.
  for (int i = 0; i < 50; ++i) full.push_back("k" + std::to_string(i));
  store.Put("UEDKS", listOf(full));
  // With k3 failing, k0 to k2 are deleted, the pruning stops and the list is not written, so it
  // still holds all fifty names.
  store.FailDelete("k3", 1);
  run(deviceKey("UDK2:c", true));
  // The list is still full, so this save prunes from k0 again. This time the deletions pass and
  // the write of the list fails.
  store.FailSet("UEDKS", 1);
  run(deviceKey("UDK2:d", true));
  // Still the one error from the failed read at the top, so neither of the last two tasks failed.
  EXPECT_EQ(main_.app().Errors().size(), 1u);
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kError),
            (std::vector<std::string>{
                main_.app().Errors()[0].printf(),
                "failed to get saved ephemeral keys: FakeSecretStore: injected failure of "
                "Delete(k3)",
                "failed to get saved ephemeral keys: FakeSecretStore: injected failure of "
                "Set(UEDKS)"}));
  // The keys are stored, the deletions before the failure stay done, and
  // the list keeps its last written value.
  EXPECT_EQ(main_.app().Secrets().count("UDK2:c"), 1u);
  EXPECT_EQ(main_.app().Secrets().count("UDK2:d"), 1u);
  // Neither save got as far as replacing the list, so UDK2:c and UDK2:d are stored without being
  // listed.
  EXPECT_EQ(namesIn(main_.app().Secrets().at("UEDKS")), full);
}

// --- one value --------------------------------------------------------------------------

TEST_F(SecretStoreTasksTest, SetAndDeleteReachTheStoreAndTheirFailuresAreReported) {
  run(std::make_unique<SecretStoreSetTask>("UIDPD:a", std::vector<uint8_t>{0x05}));
  run(std::make_unique<SecretStoreDeleteTask>("UIDPD:a"));
  EXPECT_EQ(main_.app().Calls(), (std::vector<std::string>{"Set(UIDPD:a)", "Delete(UIDPD:a)"}));

  main_.app().SecretStore().FailDelete();
  main_.app().SecretStore().FailSet();
  run(std::make_unique<SecretStoreDeleteTask>("x"));
  run(std::make_unique<SecretStoreSetTask>("x", std::vector<uint8_t>{0x05}));
  // One report for each failing task. The two successful tasks before them added none.
  EXPECT_EQ(main_.app().Errors().size(), 2u);
}

TEST_F(SecretStoreTasksTest, RunSyncOnTheMainThreadReadsAtOnce) {
  main_.app().PutSecret("full", {0x0a, 0x0b});
  main_.app().SecretStore().FailGet(GetFault::kNotFound, "missing");
  main_.app().SecretStore().FailGet(GetFault::kThrow, "broken");
  struct Case {
    const char* key;
    bool found;
    std::vector<uint8_t> value;
    std::string error;  // what RunSync throws, if anything
  };
  // "missing" is turned into an InternalError by the task, while "broken" must arrive as the
  // exception the fake store threw.
  const std::vector<Case> cases = {
      {"full", true, {0x0a, 0x0b}, ""},
      {"empty", false, {}, ""},  // the host answers true with nothing
      {"missing", false, {}, "1: failed to access secret store"},
      {"broken", false, {}, "FakeSecretStore: injected failure of Get(broken)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The 0xff marker shows whether RunSync wrote to the output: a successful call must replace
    // it, even with nothing for "empty", and a throwing call must leave it.
    std::vector<uint8_t> value = {0xff};
    try {
      const bool found = SecretStoreGetTask::RunSync(*main_.manager(), main_.ctx(), c.key, value);
      // Reached when nothing was thrown, so a row that expects an error text fails on this
      // comparison.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(value, c.value);
    } catch (const InternalError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      // Tells this failure from the time-out at the end of the file, which has the same code 1 but
      // reason 87.
      EXPECT_EQ(e.reason(), 88);
      EXPECT_EQ(value, std::vector<uint8_t>{0xff});
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_EQ(value, std::vector<uint8_t>{0xff});
    }
  }
  // Nothing was queued and nothing reported: the failures went to the caller.
  EXPECT_FALSE(main_.RunQueue());
  EXPECT_TRUE(main_.app().Errors().empty());
}

TEST_F(SecretStoreTasksTest, AFailedQueuedReadGoesToItsWaiterAndIsHeldForTheTaskDelay) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    TestMainThread main;
    main.app().PutSecret("k", {0x01});
    if (fails) main.app().SecretStore().FailGet(GetFault::kNotFound, "k");
    std::promise<SecretStoreGetTask::Result> promise;
    // The future has to be taken before the promise is moved into the task.
    auto future = promise.get_future();
    main.manager()->PushTask(workerCtx(),
                             std::make_unique<SecretStoreGetTask>("k", std::move(promise)));
    main.RunQueue();
    if (fails) {
      // The task stores its exception in the promise, and get rethrows it here on the waiter's
      // side.
      EXPECT_THROW(future.get(), InternalError);
    } else {
      EXPECT_TRUE(future.get().found);
    }
    // The failed task is counted as delayed even though its waiter already has the answer. A
    // successful read leaves nothing behind.
    EXPECT_EQ(main.manager()->NumDelayedTasks(), fails ? 1u : 0u);
    EXPECT_TRUE(main.app().Errors().empty());
  }
}

TEST_F(SecretStoreTasksTest, TheShutdownFlushWritesQueuedChangesAndBreaksAQueuedRead) {
  Manager& manager = *main_.manager();
  std::promise<SecretStoreGetTask::Result> promise;
  auto future = promise.get_future();
  manager.PushTask(workerCtx(),
                   std::make_unique<SecretStoreSetTask>("a", std::vector<uint8_t>{0x0a}));
  manager.PushTask(workerCtx(), deviceKey("UDK2:b", false));
  manager.PushTask(workerCtx(), std::make_unique<SecretStoreGetTask>("a", std::move(promise)));
  manager.PushTask(workerCtx(), std::make_unique<SecretStoreDeleteTask>("c"));
  // Shutdown drains the queue itself, with no RunQueue call. The three writes keep their order and
  // the read between them is passed over.
  manager.Shutdown(main_.ctx());

  EXPECT_EQ(main_.app().Calls(), (std::vector<std::string>{"Set(a)", "Set(UDK2:b)", "Delete(c)"}));
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kInfo),
            (std::vector<std::string>{
                "flushing queue, skipping non-flushable task: SecretStoreGetTask"}));
  // The skipped task is destroyed with its promise unset, so the waiter gets a broken promise
  // instead of blocking forever.
  EXPECT_THROW(future.get(), std::future_error);
}

// --- waiting workers ------------------------------------------------------------------

TEST(SecretStoreTasksThreads, AWorkerWaitsForTheMainThreadAndTimesOutWithoutIt) {
  TestMainThread main;
  main.app().PutSecret("k", {0x0c});
  // RunSync with a worker context blocks until the queue is served, so something other than this
  // thread has to be running it.
  main.Start();
  std::vector<uint8_t> value;
  EXPECT_TRUE(SecretStoreGetTask::RunSync(*main.manager(), workerCtx(), "k", value));
  EXPECT_EQ(value, std::vector<uint8_t>{0x0c});
  main.Stop();

  // No heartbeat: the wait ends at the (shortened) time-out and the read
  // stays queued, to run later for nobody.
  test::TimeoutOverrides timeouts;
  timeouts.host_reads = std::chrono::milliseconds(1);
  test::ApplyTimeouts(timeouts, nullptr, main.manager());
  // Cleared so that the value left by the first read cannot be mistaken for an answer after the
  // time-out.
  value.clear();
  try {
    SecretStoreGetTask::RunSync(*main.manager(), workerCtx(), "k", value);
    ADD_FAILURE() << "no time-out";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "1: SecretStoreGet timed out");
    EXPECT_EQ(e.reason(), 87);
  }
  EXPECT_TRUE(value.empty());
  // Returns true because the abandoned read was still queued. It reaches the store now, and since
  // it succeeds it leaves no delayed task.
  EXPECT_TRUE(main.RunQueue());
  EXPECT_EQ(main.app().Calls().back(), "Get(k)");
  EXPECT_EQ(main.manager()->NumDelayedTasks(), 0u);
}

}  // namespace
}  // namespace halcyx
