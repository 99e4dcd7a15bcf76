/*
 * Checks the tasks that post to and read from a meeting's bulletin board, against a test host that
 * records calls, log lines and errors. Posts must gain a leading 0x01 byte, and reads must strip
 * it again and drop items that are empty or carry another version. A pushed task does nothing
 * until the queue runs, so many tests push, call RunQueue() and then inspect the host. RunSync()
 * depends on the context it gets: with the main thread's it reads at once, with a worker's it
 * queues the read and waits.
 */
#include "core/board_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/manager.h"
#include "foundation/errors.h"
#include "support/core/test_host.h"
#include "support/core/test_main_thread.h"

namespace halcyx {
namespace {

using test::MeetingServer;
using test::TestMainThread;

const MeetingDesc kM1 = test::TestHost::Meeting("m1");

// The context alone makes a push count as a worker's; the tests use it from their own thread.
std::shared_ptr<Context> workerCtx() {
  return Context::NewWorkerThreadContext(Context::SourceApplication::kMeeting);
}

// The name ends up in the hwid, so "bob" appears as hw-bob in the host's recorded calls.
MeetingParticipant participant(const std::string& name, uint64_t uqid) {
  return test::HostIdentity::FromName(name, uqid).Participant();
}

// shortenReads gives the board and secret-store reads the time-out through
// the test host's knob.
void shortenReads(Manager* manager, std::chrono::nanoseconds timeout) {
  test::TimeoutOverrides timeouts;
  timeouts.host_reads = timeout;
  test::ApplyTimeouts(timeouts, nullptr, manager);
}

class BoardTasksTest : public ::testing::Test {
 protected:
  // Push and run happen on the calling thread, so the task has finished when this returns and its
  // effects can be checked straight away.
  void run(std::unique_ptr<Task> task) {
    main_.manager()->PushTask(main_.ctx(), std::move(task));
    main_.RunQueue();
  }
  MeetingServer& server() { return main_.app().Server(); }

  // Must stay declared before me_, whose initializer reads the identity from it.
  TestMainThread main_;
  const MeetingParticipant me_ = main_.app().Identity().Participant();
  const MeetingParticipant bob_ = participant("bob", 2);
};

// --- posting --------------------------------------------------------------------------

TEST_F(BoardTasksTest, ParticipantPayloadsGetTheVersionByteAndLogTheCallersSize) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::string stored_hex;
    std::string size;
  };
  // Ten bytes are stored as eleven, 01 and then the payload, while the log still says 10. An empty
  // payload is posted all the same, as the lone byte 01 with logged size 0.
  const std::vector<Case> cases = {
      {"ten bytes", std::vector<uint8_t>(10, 0xab), "01abababababababababab", "10"},
      {"empty", {}, "01", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh host for each case keeps the calls and log lines of the previous case out of the
    // exact comparisons below.
    TestMainThread main;
    const MeetingParticipant me = main.app().Identity().Participant();
    main.manager()->PushTask(main.ctx(), std::make_unique<PostPKPTask>(kM1, me, c.payload));
    main.manager()->PushTask(main.ctx(), std::make_unique<PostISTTask>(kM1, me, c.payload));
    main.RunQueue();

    EXPECT_EQ(main.app().Calls(),
              (std::vector<std::string>{"PostPKP(m1,hw-app," + c.stored_hex + ")",
                                        "PostIST(m1,hw-app," + c.stored_hex + ")"}));
    const std::string tail = "meeting_desc: " + kM1.printf_short() +
                             ", author: " + me.printf_short() + ", size(bytes): " + c.size;
    EXPECT_EQ(main.app().LinesAt(LogLevel::kDebug),
              (std::vector<std::string>{"PostPKPTask: " + tail, "PostISTTask: " + tail}));
  }
}

TEST_F(BoardTasksTest, ItemsArePostedAsNewItemsWithTheVersionByteAndTheirOwnLabel) {
  BulletinBoardItem item(me_, "lock", {0x07, 0x08});
  // A nonzero value here lets the later check for 0 prove that the tasks build a new item instead
  // of forwarding this one.
  item.reserved = 99;
  run(std::make_unique<BroadcastToBoardTask>(kM1, item));
  run(std::make_unique<PostToUserTask>(kM1, item, bob_));

  const auto board = server().Board("m1");
  ASSERT_EQ(board.size(), 2u);
  for (const auto& post : board) {
    EXPECT_EQ(post.item.payload, (std::vector<uint8_t>{0x01, 0x07, 0x08}));
    EXPECT_EQ(post.item.category, "lock");
    EXPECT_EQ(post.item.reserved, 0u);
  }
  EXPECT_FALSE(board[0].is_private);
  EXPECT_TRUE(board[1].is_private);
  EXPECT_EQ(board[1].target, bob_);

  // The logged size is 2, the caller's payload, although three bytes reach the board.
  const std::string line = "meeting_desc_: " + kM1.printf_short() +
                           ", item author: " + me_.printf_short() +
                           ", item category: lock, item size(bytes): 2";
  EXPECT_EQ(
      main_.app().LinesAt(LogLevel::kDebug),
      (std::vector<std::string>{"BroadcastToBoardTask: " + line,
                                "PostToUserTask: " + line + ", target: " + bob_.printf_short()}));
}

TEST_F(BoardTasksTest, ARunOfPostsReachesEveryTargetInOrderAndReportsTheFirstRefusalOnce) {
  const MeetingParticipant carol = participant("carol", 3);
  const MeetingParticipant dave = participant("dave", 4);
  std::vector<PostToUsersTask::Post> posts;
  uint8_t n = 0;
  // The counter numbers the payloads: bob gets 1, carol 2, dave 3 and carol again 4. Naming carol
  // twice gives two refusals, with dave's post between them to show that the run goes on.
  for (const MeetingParticipant& target : {bob_, carol, dave, carol}) {
    posts.push_back({BulletinBoardItem(MeetingParticipant(), "mk", {++n}), target});
  }
  // The host refuses both posts to carol; the others still go out.
  main_.app().OnCall([&](const std::string& call) {
    // rfind with position 0 is a prefix test, and the comma ties the match to an argument of the
    // recorded call.
    if (call.rfind("PostToUser", 0) == 0 && call.find("," + carol.hwid) != std::string::npos) {
      throw std::runtime_error("refused");
    }
  });
  run(std::make_unique<PostToUsersTask>(kM1, std::move(posts)));
  // The hook refers to the local carol, while the host belongs to the fixture and outlives this
  // function, so the hook is removed here.
  main_.app().OnCall(nullptr);

  const auto board = server().Board("m1");
  ASSERT_EQ(board.size(), 2u);
  EXPECT_EQ(board[0].target, bob_);
  EXPECT_EQ(board[0].item.payload, (std::vector<uint8_t>{0x01, 0x01}));
  EXPECT_EQ(board[1].target, dave);
  EXPECT_EQ(board[1].item.payload, (std::vector<uint8_t>{0x01, 0x03}));
  for (const auto& post : board) {
    EXPECT_TRUE(post.is_private);
    EXPECT_EQ(post.item.category, "mk");
  }
  // Refused posts are recorded as calls too, hence four calls but two items on the board. The two
  // refusals give a single error.
  EXPECT_EQ(main_.app().Calls().size(), 4u);
  EXPECT_EQ(main_.app().Errors().size(), 1u);
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kDebug),
            (std::vector<std::string>{"PostToUsersTask: meeting_desc_: " + kM1.printf_short() +
                                      ", item category: mk, posts: 4"}));
}

TEST_F(BoardTasksTest, PostsQueuedBeforeTheirMeetingShutDownDoNothing) {
  const BulletinBoardItem item(me_, "lock", {0x07});
  Manager& manager = *main_.manager();
  manager.PushTask(workerCtx(), std::make_unique<PostPKPTask>(kM1, me_, std::vector<uint8_t>{1}));
  manager.PushTask(workerCtx(), std::make_unique<PostISTTask>(kM1, me_, std::vector<uint8_t>{1}));
  manager.PushTask(workerCtx(), std::make_unique<BroadcastToBoardTask>(kM1, item));
  manager.PushTask(workerCtx(), std::make_unique<PostToUserTask>(kM1, item, bob_));
  manager.PushTask(workerCtx(), std::make_unique<PostToUsersTask>(
                                    kM1, std::vector<PostToUsersTask::Post>{{item, bob_}}));
  // The pushes come first, while the meeting is still live, so the tasks are already queued at
  // shutdown and it is up to them to do nothing when they run.
  manager.ShutdownMeeting(kM1);
  EXPECT_TRUE(main_.RunQueue());
  EXPECT_TRUE(main_.app().Calls().empty());
  EXPECT_TRUE(main_.app().Logs().empty());
  EXPECT_TRUE(main_.app().Errors().empty());
}

// --- reading --------------------------------------------------------------------------

TEST_F(BoardTasksTest, ReadDropsEmptyItemsSilentlyAndLogsBadVersionsLater) {
  // Of these five posts only 0xaa and 0xdd may come back: one is empty, one has version 2, and the
  // 0xcc item is in another category.
  server().PostPublic(kM1, BulletinBoardItem(bob_, "pkp", {0x01, 0xaa}));
  server().PostPublic(kM1, BulletinBoardItem(bob_, "pkp", {}));
  server().PostPublic(kM1, BulletinBoardItem(bob_, "pkp", {0x02, 0xbb}));
  BulletinBoardItem other_category(bob_, "ist", {0x01, 0xcc});
  server().PostPublic(kM1, other_category);
  // A good item after the dropped ones keeps its place.
  server().PostPublic(kM1, BulletinBoardItem(bob_, "pkp", {0x01, 0xdd}));

  const std::string pkp = "pkp";
  BulletinBoardFilter filter;
  // The filter holds a pointer, so the string has to outlive the read.
  filter.category = &pkp;
  const auto items = GetFromBoardTask::RunSync(*main_.manager(), main_.ctx(), kM1, filter);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].payload, std::vector<uint8_t>{0xaa});
  EXPECT_EQ(items[0].sender, bob_);
  EXPECT_EQ(items[0].category, "pkp");
  EXPECT_EQ(items[1].payload, std::vector<uint8_t>{0xdd});

  // The line is queued, also from the main thread, and the empty item left
  // no trace.
  EXPECT_TRUE(main_.app().LinesAt(LogLevel::kWarning).empty());
  EXPECT_TRUE(main_.RunQueue());
  EXPECT_EQ(main_.app().LinesAt(LogLevel::kWarning),
            (std::vector<std::string>{"Ignoring BB post from " + bob_.printf_short() +
                                      " because of bad version: 1: Received a message with an "
                                      "unknown version: 2"}));
  // RunQueue() returns false when it finds nothing to run, so the warning was the last thing
  // queued.
  EXPECT_FALSE(main_.RunQueue());
}

TEST_F(BoardTasksTest, TheReadKeepsItsOwnCopyOfTheFilter) {
  std::promise<std::vector<BulletinBoardItem>> promise;
  auto future = promise.get_future();
  {
    const std::string category = "ist";
    const MeetingParticipant author = bob_;
    BulletinBoardFilter filter;
    filter.category = &category;
    filter.sender = &author;
    main_.manager()->PushTask(workerCtx(),
                              std::make_unique<GetFromBoardTask>(kM1, filter, std::move(promise)));
  }
  main_.RunQueue();
  EXPECT_EQ(main_.app().Calls(), std::vector<std::string>{"GetFromBoard(m1,ist,hw-bob)"});
  EXPECT_TRUE(future.get().empty());
}

TEST_F(BoardTasksTest, OnTheMainThreadTheReadRunsAtOnceAndNeverWaits) {
  // With no time at all to wait, however fast the host answers, only a read
  // that does not wait can succeed.
  shortenReads(main_.manager(), std::chrono::nanoseconds(0));
  server().PostPublic(kM1, BulletinBoardItem(bob_, "pkp", {0x01, 0xaa}));
  EXPECT_EQ(GetFromBoardTask::RunSync(*main_.manager(), main_.ctx(), kM1, {}).size(), 1u);
  // Nothing was queued, so the read did not pass through the queue at all.
  EXPECT_FALSE(main_.RunQueue());
}

TEST_F(BoardTasksTest, AfterItsMeetingShutDownTheReadIsRefused) {
  main_.manager()->ShutdownMeeting(kM1);
  const std::string text = "1: GetFromBoardTask aborted because the meeting has been shutdown";
  // A worker's push is refused; the main thread's read runs and fails.
  for (const auto& ctx : {workerCtx(), main_.ctx()}) {
    try {
      GetFromBoardTask::RunSync(*main_.manager(), ctx, kM1, {});
      ADD_FAILURE() << "not refused";
    } catch (const VexoAppMeetingShutdownException& e) {
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_EQ(e.reason(), 10);
    }
  }
  EXPECT_TRUE(main_.app().Calls().empty());
}

TEST_F(BoardTasksTest, ABadVersionLineRefusedByAShutDownManagerLeavesTheItems) {
  // The bad item comes first, so its warning is refused before the good item is reached; a failure
  // there that escaped would lose the good item as well.
  server().PostPublic(kM1, BulletinBoardItem(bob_, "pkp", {0x02}));
  server().PostPublic(kM1, BulletinBoardItem(bob_, "pkp", {0x01, 0xaa}));
  main_.manager()->Shutdown(main_.ctx());
  const auto items = GetFromBoardTask::RunSync(*main_.manager(), main_.ctx(), kM1, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, std::vector<uint8_t>{0xaa});
}

TEST_F(BoardTasksTest, AFailedQueuedReadReachesItsWaiterAndIsHeldForTheTaskDelay) {
  main_.app().OnCall([](const std::string& call) {
    if (call.rfind("GetFromBoard(", 0) == 0) throw std::runtime_error("board down");
  });
  std::promise<std::vector<BulletinBoardItem>> promise;
  auto future = promise.get_future();
  main_.manager()->PushTask(workerCtx(), std::make_unique<GetFromBoardTask>(
                                             kM1, BulletinBoardFilter{}, std::move(promise)));
  // The queue has to run before future.get(), since this same thread would otherwise wait for a
  // result that nothing produces.
  main_.RunQueue();
  EXPECT_THROW(future.get(), std::runtime_error);
  // The failure goes to the waiter through the promise instead of the host's error list, and the
  // finished task stays held as one delayed task.
  EXPECT_EQ(main_.manager()->NumDelayedTasks(), 1u);
  EXPECT_TRUE(main_.app().Errors().empty());
}

// --- waiting workers ------------------------------------------------------------------

TEST(BoardTasksThreads, AWorkerGetsTheItemsOnceTheMainThreadRanTheRead) {
  TestMainThread main;
  const MeetingParticipant bob = participant("bob", 2);
  main.app().Server().PostPublic(kM1, BulletinBoardItem(bob, "pkp", {0x01, 0xaa}));
  // RunSync() blocks this thread, so the queue has to be run elsewhere meanwhile; calling
  // RunQueue() afterwards would be too late.
  main.Start();
  const auto items = GetFromBoardTask::RunSync(*main.manager(), workerCtx(), kM1, {});
  main.Stop();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].payload, std::vector<uint8_t>{0xaa});
}

TEST(BoardTasksThreads, WithoutAHeartbeatTheWorkerTimesOutAndTheLateReadIsFreedAtOnce) {
  TestMainThread main;
  // Start() is not called here, so nothing can answer the worker and the wait of one millisecond
  // must run out.
  shortenReads(main.manager(), std::chrono::milliseconds(1));
  try {
    GetFromBoardTask::RunSync(*main.manager(), workerCtx(), kM1, {});
    ADD_FAILURE() << "no time-out";
  } catch (const InternalError& e) {
    EXPECT_EQ(std::string(e.what()), "1: GetFromBoard timed out");
    EXPECT_EQ(e.reason(), 86);
  }
  // The timed-out read is still in the queue and asks the host when it runs, with * standing for
  // each filter field left unset. Its waiter has gone, so it is not kept as a delayed task, unlike
  // the failed read above.
  EXPECT_TRUE(main.RunQueue());
  EXPECT_EQ(main.app().Calls(), std::vector<std::string>{"GetFromBoard(m1,*,*)"});
  EXPECT_EQ(main.manager()->NumDelayedTasks(), 0u);
}

}  // namespace
}  // namespace halcyx
