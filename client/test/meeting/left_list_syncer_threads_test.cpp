// The left-list syncer on a manual clock, over a real list runner whose
// keyed participants the tests set and the test host's board: which board
// contents force a rekey, and when the runs come.
#include "meeting/left_list_syncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/worker_pool.h"
#include "lpl/participant_key_packs.h"
#include "lpl/state.h"
#include "protocol/meeting_seed/key_pack.h"
#include "support/core/test_host.h"
#include "support/core/test_main_thread.h"
#include "support/foundation/manual_clock.h"
#include "support/lpl/quiet_listener.h"
#include "support/lpl/runner_access.h"
#include "support/meeting/meeting_access.h"

namespace halcyx {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kWallStart = 1'700'000'000 * kSecond;
constexpr auto kRealGuard = std::chrono::seconds(10);
// Thread names as the system keeps them: 15 characters.
constexpr char kDispatcher[] = "TimedDispatch w";

const MeetingDesc kMeeting = test::TestHost::Meeting("m1");

MeetingParticipant Participant(const std::string& name) {
  return test::HostIdentity::FromName(name, 1).Participant();
}

ParticipantInfoUser Keyed(const std::string& name) {
  return ParticipantInfoUser(UserID("uid-" + name), Participant(name), std::string(32, 'h'), "",
                             false, HXDeviceID(), ParticipantInfoUserIdentity());
}

// A "pkp" post as it lies on the board: the version byte, then a mapping.
std::vector<uint8_t> MappingPost() {
  const std::string post =
      "\x01" + meeting_seed::MakeKeyPackMapping(tarnik::Hash32{}).SerializeAsString();
  return std::vector<uint8_t>(post.begin(), post.end());
}

// IdleRekeyer is the meeting's part the controller would call; the
// controller's worker never starts here.
class IdleRekeyer : public IRekeyer {
 public:
  void Rekey(const std::shared_ptr<Context>& /*ctx*/) override {}
  void OnHalcyxError(const std::shared_ptr<Context>& /*ctx*/, const ErrorDesc& /*error*/) override {
  }
};

// The syncer with everything a meeting gives it. The host's main thread
// runs on its own, so board reads are answered as they come.
class LeftListSyncerThreadsTest : public ::testing::Test {
 protected:
  LeftListSyncerThreadsTest() : clock_(kWallStart, 500 * kSecond) {
    gctx_.setClock(&clock_);
    gctx_.setManager(main_.manager());
    main_.Start();
    me_ = Keyed("me");
    packs_ = std::make_unique<ParticipantKeyPacks>(&gctx_, kMeeting);
    runner_ = std::make_unique<lpl::Runner>(nullptr, &gctx_, packs_.get(), nullptr, &listener_,
                                            nullptr, nullptr, me_.get_participant(), kMeeting);
    rekey_ = std::make_shared<RekeyController>(&gctx_, &rekeyer_);
    pool_.Start("meeting_worker");
    syncer_ = std::make_unique<LeftListSyncer>(&gctx_, kMeeting, dispatch_, *runner_, *rekey_);
  }
  ~LeftListSyncerThreadsTest() override {
    dispatch_.Shutdown();
    pool_.Stop();
    syncer_.reset();
    rekey_->Shutdown(nullptr);
    runner_.reset();
    main_.Stop();
  }

  void SetKeyed(const std::vector<std::string>& names) {
    lpl::RunnerTestAccess::EditCurrent(*runner_, [&](lpl::State& state) {
      for (const std::string& name : names) state.addKeyedParticipant(Keyed(name), nullptr);
    });
  }
  void Post(const std::string& author, const std::vector<uint8_t>& post = MappingPost()) {
    main_.app().Server().PostPublic(kMeeting, BulletinBoardItem(Participant(author), "pkp", post));
  }
  int BoardReads() {
    const std::vector<std::string> calls = main_.app().Calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.rfind("GetFromBoard(", 0) == 0;
    }));
  }
  // Settle waits until `reads` board reads have been made, then until every
  // run handed to the pool has ended, then until the dispatcher waits for a
  // later run; the read count is then final. The last wait comes last: each
  // run schedules the next one, which wakes the dispatcher, and a time step
  // before it waits again would push that run back by the step.
  void Settle(int reads) {
    const auto guard = std::chrono::steady_clock::now() + kRealGuard;
    while (BoardReads() < reads) {
      clock_.WaitForWaiterOn(kDispatcher, std::chrono::milliseconds(20));
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "no run came";
    }
    std::promise<void> done;
    pool_.PushTask(nullptr, [&done](const std::shared_ptr<Context>&) { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kRealGuard), std::future_status::ready);
    ASSERT_TRUE(clock_.WaitForWaiterOn(kDispatcher, kRealGuard));
  }
  // Rekeyed tells whether the runs left a rekey due; the controller's
  // worker is never started, so the answer cannot change while it is read.
  bool Rekeyed() { return RekeyControllerTestAccess::RekeyDue(*rekey_); }

  test::ManualClock clock_;
  test::TestMainThread main_;
  GlobalContext gctx_;
  lpl::test::QuietListener listener_;
  ParticipantInfoUser me_;
  std::unique_ptr<ParticipantKeyPacks> packs_;
  std::unique_ptr<lpl::Runner> runner_;
  IdleRekeyer rekeyer_;
  std::shared_ptr<RekeyController> rekey_;
  WorkerThread pool_{nullptr, ReportErrorCallback(), Context::SourceApplication::kMeeting, 1};
  TimedDispatch dispatch_{pool_, &clock_, nullptr};
  std::unique_ptr<LeftListSyncer> syncer_;
};

struct BoardCase {
  const char* name;
  std::vector<std::string> keyed;
  std::vector<std::string> authors;
  bool rekeyed;
};

class LeftListSyncerBoardThreadsTest : public LeftListSyncerThreadsTest,
                                       public ::testing::WithParamInterface<BoardCase> {};

TEST_P(LeftListSyncerBoardThreadsTest, AKeyedParticipantWithoutAPostForcesARekey) {
  const BoardCase& c = GetParam();
  SetKeyed(c.keyed);
  for (const std::string& author : c.authors) Post(author);
  syncer_->OnBulletinBoardPKPsReady();
  Settle(1);
  EXPECT_EQ(Rekeyed(), c.rekeyed);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, LeftListSyncerBoardThreadsTest,
    ::testing::Values(BoardCase{"AllPresent", {"a", "b", "c"}, {"c", "a", "b"}, false},
                      BoardCase{"OneMissing", {"a", "b", "c"}, {"a", "c"}, true},
                      BoardCase{"SeveralMissing", {"a", "b", "c"}, {"b"}, true},
                      BoardCase{"AnAuthorNotKeyed", {"a"}, {"a", "stranger"}, false},
                      // Counting posts instead of authors would take a's second post for
                      // b's.
                      BoardCase{"TwoPostsFromOneAuthor", {"a", "b"}, {"a", "a"}, true},
                      BoardCase{"NoListStateYet", {}, {"a"}, false}),
    [](const ::testing::TestParamInfo<BoardCase>& info) { return info.param.name; });

TEST_F(LeftListSyncerThreadsTest, APostThatDoesNotParseDoesNotCount) {
  SetKeyed({"a", "b"});
  Post("a");
  Post("b", {0x01, 0xFF, 0xFF, 0xFF});
  syncer_->OnBulletinBoardPKPsReady();
  Settle(1);
  EXPECT_TRUE(Rekeyed());
}

// A size the parser's int cannot carry is refused before any cast: cast, 4 GiB
// more than a good mapping's length would wrap to that length, and the
// mapping's bytes alone would be read and taken.
TEST(LeftListSyncerSizeTest, ASizePastTheParsersIntIsNoMapping) {
  const std::string mapping =
      meeting_seed::MakeKeyPackMapping(tarnik::Hash32{}).SerializeAsString();
  const auto* data = reinterpret_cast<const uint8_t*>(mapping.data());
  ASSERT_TRUE(IsKeyPackMapping(data, mapping.size()));
  EXPECT_FALSE(IsKeyPackMapping(data, mapping.size() + (size_t{1} << 32)));
}

TEST_F(LeftListSyncerThreadsTest, WithoutTheItemsNoticeTheFirstRunComesAfterAMinute) {
  SetKeyed({"a"});
  clock_.Advance(60 * kSecond - 1);
  Settle(0);
  EXPECT_EQ(BoardReads(), 0);
  clock_.Advance(1);
  Settle(1);
  EXPECT_EQ(BoardReads(), 1);
  EXPECT_TRUE(Rekeyed());
}

TEST_F(LeftListSyncerThreadsTest, TheItemsNoticeStartsASecondSequenceOnce) {
  // The notice at 30 s runs at once and then every minute from there; the
  // join's sequence runs at 60 s, 120 s, ...
  clock_.Advance(30 * kSecond);
  syncer_->OnBulletinBoardPKPsReady();
  syncer_->OnBulletinBoardPKPsReady();
  Settle(1);
  EXPECT_EQ(BoardReads(), 1);
  for (int reads = 2; reads <= 5; ++reads) {
    SCOPED_TRACE(reads);
    clock_.Advance(30 * kSecond);
    Settle(reads);
    EXPECT_EQ(BoardReads(), reads);
  }
  syncer_->OnBulletinBoardPKPsReady();
  Settle(5);
  EXPECT_EQ(BoardReads(), 5);
}

TEST_F(LeftListSyncerThreadsTest, ABoardReadThatThrowsForcesNothingAndTheNextRunStillComes) {
  // Were the failed read taken for an empty board, a would count as gone.
  SetKeyed({"a"});
  Post("a");
  main_.app().OnCall([](const std::string& call) {
    if (call.rfind("GetFromBoard(", 0) == 0) throw std::runtime_error("board down");
  });
  syncer_->OnBulletinBoardPKPsReady();
  Settle(1);
  clock_.Advance(60 * kSecond);
  Settle(3);  // the join's first run and the notice's second
  EXPECT_EQ(BoardReads(), 3);
  EXPECT_FALSE(Rekeyed());
}

}  // namespace
}  // namespace halcyx
