// The routing of the host's board posts and meeting-value changes, from the
// engine's notice to the handler on the meeting's pool: which notice reaches
// which handler in which state of the meeting, what a failing handler
// reports, and that notices are handled one at a time in delivery order.
//
// Most handlers behind the routes are not built yet; a route shows itself by
// what its handler's first steps do with a payload or value that does not
// parse: the board's handlers report the parse error (which names the
// message type) to telemetry, the value handlers to the host. The heartbeat
// route shows itself by the runner's queue of heartbeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/meeting_bench.h"
#include "meeting/report_limiter.h"
#include "support/foundation/manual_clock.h"

namespace halcyx {
namespace {

using test::MeetingBench;
using test::Member;
using test::TestHost;

const std::vector<uint8_t> kGarbled = {0xff, 0xff};
// kMappedPackKey is the meeting-value key of the pack hash 01 02 .. 20 that
// the mapping rows name.
const char kMappedPackKey[] = "0102030405060708090a";

// The three states a meeting is in for the table: no leader named, another
// participant (bob, who takes no part himself) leads, this client leads.
enum class State { kNoLeader, kFollower, kLeader };

struct Bench {
  MeetingBench bench;
  Member* alice = nullptr;
  MeetingParticipant bob;
  MeetingParticipant carol;
  std::shared_ptr<Meeting> meetings[3];

  Bench() {
    alice = &bench.Add("alice");
    // The pack the mapping row names is there but does not parse, so its
    // fetch fails at once instead of polling until the time-out. Stored
    // before anyone joins, it is echoed to no one.
    bench.Host().Server().Set(Desc(State::kLeader), kMappedPackKey, test::Versioned(kGarbled));
    bob = test::HostIdentity::FromName("bob", 8).Participant();
    carol = test::HostIdentity::FromName("carol", 9).Participant();
    for (State s : {State::kNoLeader, State::kFollower, State::kLeader}) {
      meetings[static_cast<int>(s)] = bench.Join(*alice, Desc(s));
    }
    bench.Host().Server().SetLeader(Desc(State::kFollower).mid, bob);
    bench.Host().Server().SetLeader(Desc(State::kLeader).mid, alice->p->Record());
    EXPECT_TRUE(bench.Host().PumpUntil(
        [&] { return MeetingTestAccess::KeyManagerReady(Of(State::kLeader)).IsResolved(); }));
    // The own packs are posted where a leader is named.
    EXPECT_TRUE(bench.Posted(Of(State::kFollower)));
    EXPECT_TRUE(bench.Posted(Of(State::kLeader)));
    for (auto& m : meetings) {
      bench.Settle(*m);
      // Every failure is reported here, so that the reports show what was
      // handled; the bound on them has a test of its own.
      MeetingTestAccess::Reports(*m).SetIntervalForTesting(0);
    }
  }

  static MeetingDesc Desc(State s) {
    const char* names[] = {"none", "follower", "leader"};
    return TestHost::Meeting(names[static_cast<int>(s)]);
  }
  Meeting& Of(State s) { return *meetings[static_cast<int>(s)]; }

  void Post(State s, const MeetingParticipant& author, const std::string& category,
            const std::vector<uint8_t>& payload) {
    const MeetingDesc desc = Desc(s);
    alice->p->Post("post", [=](IHalcyx& engine) {
      engine.OnBulletinBoardPost(desc,
                                 BulletinBoardItem(author, category, test::Versioned(payload)));
    });
  }
  void Value(State s, const std::string& key, const std::vector<uint8_t>& value) {
    const MeetingDesc desc = Desc(s);
    alice->p->Post("value", [=](IHalcyx& engine) {
      engine.OnMeetingValueChanged(desc, key, test::Versioned(value));
    });
  }
  size_t Heartbeats(State s) { return MeetingTestAccess::Runner(Of(s))->NumQueuedHeartbeats(); }
};

// One notice in one state, and what it must lead to: a telemetry event of a
// kind whose error names `text`, a host error naming it, a queued heartbeat,
// or nothing at all.
struct Row {
  const char* name;
  State state;
  bool post;  // a board post, else a meeting value
  std::string name_or_key;
  std::vector<uint8_t> bytes;
  enum class Author { kBob, kCarol, kAlice } author = Author::kBob;
  enum class Outcome { kNothing, kTelemetry, kHostError, kHeartbeat } outcome = Outcome::kNothing;
  halcyxd::v1::UnexpectedErrrorTyp typ = halcyxd::v1::UE_BBMSG_MISC;
  std::string text{};
  bool ratchet = false;  // the meeting's ratchet flag while the row runs
};

std::vector<Row> rows() {
  using A = Row::Author;
  using O = Row::Outcome;
  const auto misc = halcyxd::v1::UE_BBMSG_MISC;
  const auto rejectmk = halcyxd::v1::UE_REJECTMK;
  const std::vector<uint8_t> mapping = {0x0a, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                        11,   12,   13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                        23,   24,   25, 26, 27, 28, 29, 30, 31, 32};
  const std::string pack_key = "0123456789abcdef0123";
  return {
      // The meeting-seed post: every handler failure is reported and the
      // payload kept.
      {"mk without a leader", State::kNoLeader, true, "mk", kGarbled, A::kBob, O::kTelemetry,
       rejectmk, "3002: leader is null"},
      {"mk on a follower", State::kFollower, true, "mk", kGarbled, A::kBob, O::kTelemetry, rejectmk,
       "2: getPKPHashForMeetingParticipant: ParticipantKeyPackMapping empty"},
      // The leader's own pack is in the store once posted: the box gets as
      // far as its opening.
      {"mk on the leader", State::kLeader, true, "mk", kGarbled, A::kBob, O::kTelemetry, rejectmk,
       "Unexpected crypto error code 19"},
      {"MK", State::kFollower, true, "MK", kGarbled},
      {"mk with a trailing blank", State::kFollower, true, "mk ", kGarbled},
      {"mlr with a trailing blank", State::kFollower, true, "mlr ", kGarbled},
      {"an empty category", State::kFollower, true, "", kGarbled},
      {"an unknown category", State::kFollower, true, "wekr", kGarbled},
      // Key-pack mappings.
      {"pkp from a newcomer on the leader", State::kLeader, true, "pkp", kGarbled, A::kBob,
       O::kTelemetry, misc, "6001: parsing message error: client.ParticipantKeyPackMapping"},
      {"pkp mapping from a newcomer on the leader", State::kLeader, true, "pkp", mapping, A::kBob,
       O::kTelemetry, misc, "6001: parsing message error: client.ParticipantKeyPackP2"},
      {"pkp from the leader itself", State::kLeader, true, "pkp", kGarbled, A::kAlice},
      {"pkp from the leader on a follower", State::kFollower, true, "pkp", kGarbled, A::kBob},
      {"pkp from another on a follower", State::kFollower, true, "pkp", kGarbled, A::kCarol},
      {"pkp without a leader", State::kNoLeader, true, "pkp", kGarbled, A::kBob},
      // Lock requests go to the leader only, and not from itself.
      {"ml without a leader", State::kNoLeader, true, "ml", kGarbled, A::kCarol},
      {"ml on a follower", State::kFollower, true, "ml", kGarbled, A::kCarol},
      {"ml from the leader", State::kLeader, true, "ml", kGarbled, A::kAlice},
      {"ml on the leader", State::kLeader, true, "ml", kGarbled, A::kBob, O::kTelemetry, misc,
       "6001: parsing message error: client.MeetingLockRequest"},
      // Rejections reach every participant.
      {"mlr", State::kNoLeader, true, "mlr", kGarbled, A::kBob, O::kTelemetry, misc,
       "6001: parsing message error: client.MeetingLockRejection"},
      {"mr", State::kFollower, true, "mr", kGarbled, A::kBob, O::kTelemetry, misc,
       "6001: parsing message error: client.MeetingRejectionRequest"},
      {"ist", State::kFollower, true, "ist", kGarbled},
      // Heartbeats reach the runner in every state. Anyone may write "hb":
      // bytes that are no heartbeat are dropped unreported, and the next
      // one is taken.
      {"an unparsable hb", State::kFollower, false, "hb", kGarbled},
      {"the next hb", State::kFollower, false, "hb", {}, A::kBob, O::kHeartbeat},
      {"hb without a leader", State::kNoLeader, false, "hb", {}, A::kBob, O::kHeartbeat},
      // "mkg" is read only with the ratchet flag on.
      {"mkg, ratchet off", State::kFollower, false, "mkg", kGarbled},
      // Anyone may write "mkg": bytes that do not parse name no step, and
      // the host hears nothing of them.
      {"mkg, ratchet on", State::kFollower, false, "mkg", kGarbled, A::kBob, O::kNothing, misc, "",
       true},
      {"mkg 0x300, ratchet on",
       State::kFollower,
       false,
       "mkg",
       {0x08, 0x80, 0x06},
       A::kBob,
       O::kNothing,
       misc,
       "",
       true},
      {"mkg 0x301, ratchet on",
       State::kFollower,
       false,
       "mkg",
       {0x08, 0x81, 0x06},
       A::kBob,
       O::kNothing,
       misc,
       "",
       true},
      {"mkg 0x301, ratchet off", State::kFollower, false, "mkg", {0x08, 0x81, 0x06}},
      // Chain links are fetched by key, never taken from a notice.
      {"lpl_ and a link hash", State::kLeader, false, "lpl_0123456789abcdef0123", kGarbled},
      {"lpl_ alone", State::kLeader, false, "lpl_", kGarbled},
      // Key packs: on the leader, and only under the exact form of a pack key.
      {"a pack key on the leader, no pack", State::kLeader, false, pack_key, kGarbled},
      // The own post has verified the server keys, so a pack that fails
      // is reported; an empty pack names nobody.
      {"a pack on the leader",
       State::kLeader,
       false,
       pack_key,
       {},
       A::kBob,
       O::kTelemetry,
       halcyxd::v1::UE_PKPVERIFY,
       "from_string: PublicKey k size is 0, should be equal to 34"},
      {"a pack key on a follower", State::kFollower, false, pack_key, kGarbled},
      {"a pack key without a leader", State::kNoLeader, false, pack_key, kGarbled},
      {"pkp_ and hex", State::kLeader, false, "pkp_456789abcdef0123", kGarbled},
      {"the empty key", State::kLeader, false, "", kGarbled},
      {"upper-case hex", State::kLeader, false, "0123456789ABCDEF0123", kGarbled},
      {"19 hex digits", State::kLeader, false, "0123456789abcdef012", kGarbled},
      {"21 hex digits", State::kLeader, false, "0123456789abcdef01234", kGarbled},
      {"lpl_ inside a key", State::kLeader, false, "x lpl_", kGarbled},
  };
}

TEST(MeetingDispatchThreadsTest, EachNoticeReachesItsHandlerOrNothing) {
  Bench b;
  std::thread::id pool_threads[3];
  for (State s : {State::kNoLeader, State::kFollower, State::kLeader}) {
    MeetingTestAccess::OnPool(
        b.Of(s), [&] { pool_threads[static_cast<int>(s)] = std::this_thread::get_id(); });
  }
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Meeting& meeting = b.Of(row.state);
    MeetingTestAccess::Flags(meeting).ratchet.setForTest(row.ratchet);
    const size_t events = b.alice->telemetry->Events().size();
    const size_t errors = b.bench.Errors(*b.alice).size();
    const size_t heartbeats = b.Heartbeats(row.state);
    const MeetingParticipant author = row.author == Row::Author::kBob     ? b.bob
                                      : row.author == Row::Author::kCarol ? b.carol
                                                                          : b.alice->p->Record();
    if (row.post) {
      b.Post(row.state, author, row.name_or_key, row.bytes);
    } else {
      b.Value(row.state, row.name_or_key, row.bytes);
    }
    b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; });
    b.bench.Settle(meeting);

    const auto all_events = b.alice->telemetry->Events();
    const auto all_errors = b.bench.Errors(*b.alice);
    const size_t new_events = all_events.size() - events;
    const size_t new_errors = all_errors.size() - errors;
    EXPECT_EQ(new_events, row.outcome == Row::Outcome::kTelemetry ? 1u : 0u);
    EXPECT_EQ(new_errors, row.outcome == Row::Outcome::kHostError ? 1u : 0u);
    EXPECT_EQ(b.Heartbeats(row.state) - heartbeats,
              row.outcome == Row::Outcome::kHeartbeat ? 1u : 0u);
    if (row.outcome == Row::Outcome::kTelemetry && new_events == 1) {
      const auto& e = all_events.back();
      EXPECT_EQ(e.typ, row.typ);
      EXPECT_EQ(e.error, row.text);
      // The store's report names only the pack's own participant.
      const bool pack_report = row.typ == halcyxd::v1::UE_PKPVERIFY;
      EXPECT_EQ(e.own, pack_report ? MeetingUserID() : b.alice->p->Record().u);
      EXPECT_EQ(e.associated_uid, UserID());
      EXPECT_EQ(e.meeting_id, b.Desc(row.state).mid);
      EXPECT_EQ(e.thread, pool_threads[static_cast<int>(row.state)]);
      // A failed seed post names the leader, any other the post's author.
      const MeetingParticipant named =
          row.typ == halcyxd::v1::UE_REJECTMK
              ? (row.state == State::kNoLeader   ? MeetingParticipant()
                 : row.state == State::kFollower ? b.bob
                                                 : b.alice->p->Record())
              : author;
      EXPECT_EQ(e.associated, pack_report ? MeetingUserID() : named.u);
    }
    if (row.outcome == Row::Outcome::kHostError && new_errors == 1) {
      EXPECT_EQ(all_errors.back().code, 6001);
      EXPECT_NE(all_errors.back().message.find(row.text), std::string::npos)
          << all_errors.back().message;
    }
  }
  // The items-ready notices only schedule and forward.
  for (const char* category : {"pkp", "ist", "mk", ""}) {
    b.alice->p->Post("ready", [&, category](IHalcyx& engine) {
      engine.OnBulletinBoardItemsReady(b.Desc(State::kLeader), category);
    });
  }
  b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; });
  b.bench.Settle(b.Of(State::kLeader));
  size_t host_error_rows = 0;
  for (const Row& row : rows()) host_error_rows += row.outcome == Row::Outcome::kHostError;
  EXPECT_EQ(b.bench.Errors(*b.alice).size(), host_error_rows);
}

// Failed meeting-seed posts are kept in arrival order and handed over again
// at the next leader change, which takes them all.
TEST(MeetingDispatchThreadsTest, FailedSeedPostsAreKeptForTheNextLeader) {
  Bench b;
  Meeting& follower = b.Of(State::kFollower);
  const std::vector<std::vector<uint8_t>> boxes = {{1}, {2, 2}, {3, 3, 3}};
  for (const auto& box : boxes) b.Post(State::kFollower, b.bob, "mk", box);
  b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; });
  std::deque<std::vector<uint8_t>> kept;
  MeetingTestAccess::OnPool(follower,
                            [&] { kept = MeetingTestAccess::PendingSeedPosts(follower); });
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(kept.begin(), kept.end()), boxes);
  EXPECT_EQ(b.alice->telemetry->Count("UnexpectedError"), 3u);

  b.bench.Host().Server().SetLeader(b.Desc(State::kFollower).mid, b.carol);
  b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; });
  b.Post(State::kFollower, b.carol, "mk", {4});
  b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; });
  MeetingTestAccess::OnPool(follower,
                            [&] { kept = MeetingTestAccess::PendingSeedPosts(follower); });
  EXPECT_EQ(std::vector<std::vector<uint8_t>>(kept.begin(), kept.end()),
            (std::vector<std::vector<uint8_t>>{{4}}));
  // The replay reports nothing; the new post does, naming the new leader.
  ASSERT_EQ(b.alice->telemetry->Count("UnexpectedError"), 4u);
  EXPECT_EQ(b.alice->telemetry->Events().back().associated, b.carol.u);
  EXPECT_TRUE(b.bench.Errors(*b.alice).empty());
}

// Anyone may post "mk" to this client as often as it likes: of the posts
// that cannot be opened only the newest 16 are kept, and one report of each
// kind goes out per minute of the monotonic clock.
TEST(MeetingDispatchThreadsTest, AFloodOfSeedPostsIsBounded) {
  // Outlives the meeting that reads it.
  test::ManualClock clock;
  Bench b;
  Meeting& follower = b.Of(State::kFollower);
  ReportLimiter& reports = MeetingTestAccess::Reports(follower);
  reports.SetClockForTesting(&clock);
  reports.SetIntervalForTesting(ReportLimiter::kIntervalNs);
  auto settle = [&] {
    b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; });
    b.bench.Settle(follower);
  };
  auto kept = [&] {
    std::deque<std::vector<uint8_t>> out;
    MeetingTestAccess::OnPool(follower,
                              [&] { out = MeetingTestAccess::PendingSeedPosts(follower); });
    return std::vector<std::vector<uint8_t>>(out.begin(), out.end());
  };
  auto reported = [&](halcyxd::v1::UnexpectedErrrorTyp typ) {
    size_t n = 0;
    for (const auto& e : b.alice->telemetry->Events()) n += e.typ == typ;
    return n;
  };
  const auto rejectmk = halcyxd::v1::UE_REJECTMK;
  const auto misc = halcyxd::v1::UE_BBMSG_MISC;

  std::vector<std::vector<uint8_t>> posts;
  for (int i = 0; i < 40; ++i) posts.push_back({static_cast<uint8_t>(i), 0x5a});
  for (const auto& post : posts) b.Post(State::kFollower, b.bob, "mk", post);
  settle();
  ASSERT_EQ(MeetingTestAccess::MaxPendingSeedPosts(), 16u);
  EXPECT_EQ(kept(), std::vector<std::vector<uint8_t>>(posts.end() - 16, posts.end()));
  EXPECT_EQ(reported(rejectmk), 1u);
  // Another kind is not held back by the flood.
  b.Post(State::kFollower, b.bob, "mlr", kGarbled);
  settle();
  EXPECT_EQ(reported(misc), 1u);

  // A minute after the last report, and not before, the next one goes out.
  clock.Advance(ReportLimiter::kIntervalNs - 1);
  b.Post(State::kFollower, b.bob, "mk", {0xa0});
  b.Post(State::kFollower, b.bob, "mlr", kGarbled);
  settle();
  EXPECT_EQ(reported(rejectmk), 1u);
  EXPECT_EQ(reported(misc), 1u);
  clock.Advance(1);
  b.Post(State::kFollower, b.bob, "mk", {0xa1});
  settle();
  EXPECT_EQ(reported(rejectmk), 2u);
  EXPECT_EQ(reported(misc), 1u);
  const auto now_kept = kept();
  ASSERT_EQ(now_kept.size(), 16u);
  EXPECT_EQ(now_kept.back(), (std::vector<uint8_t>{0xa1}));
  EXPECT_EQ(now_kept[now_kept.size() - 2], (std::vector<uint8_t>{0xa0}));
  EXPECT_TRUE(b.bench.Errors(*b.alice).empty());
}

// While the pool waits (on the host, here on a task of the test's), anyone
// may post and write without end: the queue of notices stays at its bound.
// Past it posts and changes of new keys are dropped, a change of a key
// already queued takes that change's place, and a heartbeat still gets
// through.
TEST(MeetingDispatchThreadsTest, AFloodWhileThePoolWaitsIsBounded) {
  Bench b;
  Meeting& follower = b.Of(State::kFollower);
  const size_t max = MeetingTestAccess::MaxQueuedNotices();
  const size_t heartbeats_before = b.Heartbeats(State::kFollower);
  const size_t events_before = b.alice->telemetry->Count("UnexpectedError");
  auto delivered = [&] {
    return b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; });
  };

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> held = MeetingTestAccess::Pool(follower).PushTask(
      nullptr, [released](const std::shared_ptr<Context>&) { released.wait(); });
  bool let_go = false;
  auto let_pool_go = [&] {
    if (!let_go) release.set_value();
    let_go = true;
  };
  // Released whatever the test finds, so that the meeting can leave.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } guard{let_pool_go};

  const std::string link_key = "lpl_0123456789abcdef0123";
  b.Value(State::kFollower, link_key, kGarbled);
  for (size_t i = 1; i < max + 500; ++i) b.Post(State::kFollower, b.bob, "mlr", kGarbled);
  for (int i = 0; i < 100; ++i) b.Value(State::kFollower, link_key, {static_cast<uint8_t>(i)});
  b.Value(State::kFollower, "lpl_ffffffffffffffffffff", kGarbled);
  b.Value(State::kFollower, "hb", {});
  ASSERT_TRUE(delivered());
  EXPECT_EQ(MeetingTestAccess::QueuedNotices(follower), max + 1);

  let_pool_go();
  held.get();
  b.bench.Settle(follower);
  EXPECT_EQ(MeetingTestAccess::QueuedNotices(follower), 0u);
  // Every queued post was handled, none past the bound.
  EXPECT_EQ(b.alice->telemetry->Count("UnexpectedError") - events_before, max - 1);
  EXPECT_EQ(b.Heartbeats(State::kFollower), std::min<size_t>(heartbeats_before + 1, 8));
}

// A long burst of mixed notices reaches the handlers in delivery order: at
// each reported handler failure, exactly the heartbeats and seed posts
// delivered before it have been handled. The follower's queue keeps the
// newest 8 heartbeats.
TEST(MeetingDispatchThreadsTest, ABurstIsHandledInDeliveryOrder) {
  Bench b;
  Meeting& follower = b.Of(State::kFollower);
  b.alice->telemetry->SetProbe([&] {
    return std::to_string(MeetingTestAccess::Runner(follower)->NumQueuedHeartbeats()) + "," +
           std::to_string(MeetingTestAccess::PendingSeedPosts(follower).size());
  });
  const size_t heartbeats_before = b.Heartbeats(State::kFollower);
  const size_t events_before = b.alice->telemetry->Events().size();

  std::mt19937 random(19);
  std::vector<std::string> expected;  // one line per expected event
  size_t heartbeats = heartbeats_before;
  size_t kept = 0;
  constexpr size_t kQueued = 8;
  for (int i = 0; i < 400; ++i) {
    const std::string prefix =
        std::to_string(std::min(heartbeats, kQueued)) + "," + std::to_string(kept) + " ";
    switch (random() % 6) {
      case 0:
        b.Value(State::kFollower, "hb", {});
        ++heartbeats;
        break;
      case 1:
        b.Post(State::kFollower, b.bob, "mk", {static_cast<uint8_t>(i)});
        expected.push_back(prefix + "mk");
        // Only the newest are kept.
        kept = std::min(kept + 1, MeetingTestAccess::MaxPendingSeedPosts());
        break;
      case 2:
        b.Post(State::kFollower, b.bob, "mlr", kGarbled);
        expected.push_back(prefix + "6001: parsing message error: client.MeetingLockRejection");
        break;
      case 3:
        b.Post(State::kFollower, b.bob, "mr", kGarbled);
        expected.push_back(prefix + "6001: parsing message error: client.MeetingRejectionRequest");
        break;
      case 4:
        b.Post(State::kFollower, b.bob, "MK", kGarbled);
        break;
      default:
        b.Value(State::kFollower, "lpl_0123456789abcdef0123", kGarbled);
        break;
    }
  }
  ASSERT_TRUE(b.bench.Host().PumpUntil([&] { return b.alice->p->Notices().Pending() == 0; }));
  b.bench.Settle(follower);

  std::vector<std::string> seen;
  const auto events = b.alice->telemetry->Events();
  for (size_t i = events_before; i < events.size(); ++i) {
    const auto& e = events[i];
    const bool seed = e.typ == halcyxd::v1::UE_REJECTMK;
    seen.push_back(e.probe + " " + (seed ? std::string("mk") : e.error));
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(b.Heartbeats(State::kFollower), std::min(heartbeats, kQueued));
  EXPECT_TRUE(b.bench.Errors(*b.alice).empty());
}

}  // namespace
}  // namespace halcyx
