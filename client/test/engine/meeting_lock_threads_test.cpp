// The meeting lock in the test host, with the hosts' roles: a host locking
// on the leader's client and on another one, the leader's checks of a
// request, the server's lock state, the newcomer turned away, and the
// rejections and refusals each client reports to its host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/meeting_bench.h"
#include "foundation/errors.h"
#include "foundation/proto_bytes.h"
#include "protocol/meeting_lock/lock_rejection.h"
#include "protocol/meeting_lock/lock_request.h"
#include "protocol/rejection/meeting_rejection.h"
#include "support/core/list_values.h"
#include "support/lpl/runner_access.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace test {
namespace {

// Role masks as the host reports them: bit r for role r.
constexpr uint64_t kAttendee = 1;
constexpr uint64_t kHost = 2;
constexpr uint64_t kCohost = 4;

constexpr char kLockedText[] = "Meeting is locked by host, unable to join.";
constexpr char kRejectedText[] = "Unable to join, rejected by host.";

class MeetingLockThreadsTest : public KeyedListTest {
 protected:
  // Start joins the members with their roles, makes the first the leader
  // and succeeds once every list keys them all.
  ::testing::AssertionResult Start(const std::vector<std::pair<std::string, uint64_t>>& who) {
    for (const auto& [name, roles] : who) {
      if (!JoinAll({name})) return ::testing::AssertionFailure() << "join failed: " << name;
      bench_.Host().Server().SetRoles(desc_.mid, members_.back()->p->Record(), roles);
      // Every refused message is reported here, so that each case's report
      // shows; the bound on reports has a test of its own.
      MeetingTestAccess::Reports(*meetings_.back()).SetIntervalForTesting(0);
    }
    Lead(0);
    if (!Posted(0, who.size())) return ::testing::AssertionFailure() << "a pack was not posted";
    return Agree(who.size(), Expected(who.size()));
  }

  // Lock is the host's lock change on member `i`, through the facade.
  void Lock(size_t i, bool locked) {
    bench_.Main(*members_[i], [&](Halcyx& engine, const std::shared_ptr<Context>&) {
      engine.SetMeetingLock(desc_, locked);
    });
  }

  bool ListLocked(size_t i) { return lpl::RunnerTestAccess::Current(Runner(i)).is_locked; }
  // AllShow waits until the lists of members [0, n) show `locked`.
  bool AllShow(size_t n, bool locked,
               std::chrono::milliseconds deadline = HeartbeatDriver::kDefaultDeadline) {
    return bench_.Host().PumpUntil(
        [&] {
          for (size_t i = 0; i < n; ++i) {
            if (ListLocked(i) != locked) return false;
          }
          return true;
        },
        deadline);
  }

  // PublishedLocked is whether the stored heartbeat is member `i`'s and the
  // newest link it names shows the list locked.
  bool PublishedLocked(size_t i) {
    const auto hb = StoredHeartbeat(bench_.Host().Server(), desc_.mid);
    if (!hb || hb->leader_pkp_hash() != PackHash(i)) return false;
    std::string missing;
    const auto chain =
        StoredChain(bench_.Host().Server(), desc_.mid, hb->data().tail().hash(), &missing);
    return !chain.empty() && chain.front().state().annex_1().is_locked();
  }

  // Posts are the board's posts of `category` in post order.
  std::vector<MeetingServer::Post> Posts(const std::string& category) {
    std::vector<MeetingServer::Post> out;
    for (const auto& post : bench_.Host().Server().Board(desc_.mid)) {
      if (post.item.category == category) out.push_back(post);
    }
    return out;
  }

  // Texts are the messages of the errors member `i`'s host received with
  // `code`.
  std::vector<std::string> Texts(size_t i, int code) {
    std::vector<std::string> out;
    for (const auto& e : bench_.Errors(*members_[i])) {
      if (e.code == code) out.push_back(e.message);
    }
    return out;
  }
  bool HasText(size_t i, int code, const std::string& text) {
    for (const auto& t : Texts(i, code)) {
      if (t == text) return true;
    }
    return false;
  }

  // LockEvents are member `i`'s lock-meeting telemetry events.
  std::vector<RecordingTelemetry::Event> LockEvents(size_t i) {
    std::vector<RecordingTelemetry::Event> out;
    for (const auto& e : members_[i]->telemetry->Events()) {
      if (e.kind == "LockMeeting") out.push_back(e);
    }
    return out;
  }

  // DropAt keeps from member `i`'s engine the posts of `category`
  // while `drop` answers true for the number of such posts seen so far.
  void DropAt(size_t i, const std::string& category, std::function<bool(int seen)> drop) {
    // The queue may copy the hook: the count lives outside it.
    auto seen = std::make_shared<std::atomic<int>>(0);
    members_[i]->p->Notices().SetHook([category, drop, seen](const Notice& n) {
      if (n.kind != NoticeKind::kBulletinBoardPost || n.item.category != category) {
        return NoticeVerdict::kDeliver;
      }
      return drop((*seen)++) ? NoticeVerdict::kDrop : NoticeVerdict::kDeliver;
    });
  }

  tarnik::signing::KeyPair DeviceKey(size_t i) {
    return members_[i]->gctx->GetDeviceKey().GetSigningKeyPair().GetKeyPair();
  }
};

TEST_F(MeetingLockThreadsTest, TheHostLocksOnTheLeadersClientAndANewcomerIsTurnedAway) {
  ASSERT_TRUE(Start({{"alice", kHost}, {"bob", kAttendee}, {"carol", kAttendee}}));
  const uint64_t v_before = lpl::RunnerTestAccess::Current(Runner(0)).v;

  Lock(0, true);
  // The followers learn it from a broadcast that changed nobody.
  ASSERT_TRUE(AllShow(3, true));
  EXPECT_TRUE(PublishedLocked(0));
  EXPECT_GT(lpl::RunnerTestAccess::Current(Runner(0)).v, v_before);
  EXPECT_TRUE(Agree(3, Expected(3)));
  EXPECT_TRUE(Posts(constants::kBoardCategoryMeetingLock).empty());
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return !LockEvents(0).empty(); }));
  const auto events = LockEvents(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].own, members_[0]->p->Record().u);
  EXPECT_EQ(events[0].meeting_id, desc_.mid);
  EXPECT_TRUE(events[0].locked);

  // A newcomer gets the leader's signed lock rejection and tells its host.
  ASSERT_TRUE(JoinAll({"dave"}));
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return HasText(3, 1, kLockedText); }));
  const auto refusals = Posts(constants::kBoardCategoryMeetingLockRejection);
  // Every later admission of dave, a full rekey's among them, refuses him
  // again.
  ASSERT_FALSE(refusals.empty());
  for (const auto& post : refusals) {
    EXPECT_EQ(post.item.sender, members_[0]->p->Record());
    EXPECT_EQ(post.target, members_[3]->p->Record());
  }
  EXPECT_EQ(KeyedOf(Runner(0)), Expected(3));
  // The others were told nothing.
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Texts(i, 1).empty()) << i;

  Lock(0, false);
  EXPECT_TRUE(AllShow(3, false));
}

// A co-host that does not lead asks the leader, which locks whatever its
// own role; a request lost on the way goes out again.
TEST_F(MeetingLockThreadsTest, ACohostsRequestReachesTheLeaderAndIsPostedAgainUntilTheListShowsIt) {
  ASSERT_TRUE(Start({{"alice", kAttendee}, {"bob", kCohost}, {"carol", kAttendee}}));
  DropAt(0, constants::kBoardCategoryMeetingLock, [](int seen) { return seen == 0; });

  Lock(1, true);
  // Two of bob's cycles, which an idle leader's heartbeats pace.
  ASSERT_TRUE(AllShow(3, true, std::chrono::seconds(90)));
  const auto requests = Posts(constants::kBoardCategoryMeetingLock);
  ASSERT_GE(requests.size(), 2u);
  for (const auto& post : requests) {
    EXPECT_EQ(post.item.sender, members_[1]->p->Record());
    EXPECT_TRUE(post.is_private);
    EXPECT_EQ(post.target, members_[0]->p->Record());
  }
  // Once the list shows it the request is dropped.
  EXPECT_TRUE(bench_.Host().PumpUntil(
      [&] { return !lpl::RunnerTestAccess::HasPendingLockRequest(Runner(1)); },
      std::chrono::seconds(60)));
  const size_t sent = Posts(constants::kBoardCategoryMeetingLock).size();

  // An attendee's lock change asks nobody and changes nothing.
  Lock(2, false);
  bench_.Settle(*meetings_[2]);
  EXPECT_EQ(Posts(constants::kBoardCategoryMeetingLock).size(), sent);
  EXPECT_TRUE(ListLocked(0));
  EXPECT_FALSE(lpl::RunnerTestAccess::HasPendingLockRequest(Runner(2)));
}

TEST_F(MeetingLockThreadsTest, ACohostThatBecomesLeaderAppliesItsPendingRequest) {
  ASSERT_TRUE(Start({{"alice", kAttendee}, {"bob", kCohost}}));
  DropAt(0, constants::kBoardCategoryMeetingLock, [](int) { return true; });
  Lock(1, true);
  ASSERT_TRUE(bench_.Host().PumpUntil(
      [&] { return !Posts(constants::kBoardCategoryMeetingLock).empty(); }));
  EXPECT_FALSE(ListLocked(0));

  EXPECT_TRUE(bench_.Host().PumpUntil(
      [&] { return lpl::RunnerTestAccess::HasPendingLockRequest(Runner(1)); }));

  Lead(1);
  // Its first cycle after the bootstrap, which an idle leader times, locks
  // the list and publishes it. Whether the old leader follows the new chain
  // is the leader change's own matter.
  EXPECT_TRUE(bench_.Host().PumpUntil(
      [&] {
        return PublishedLocked(1) && !lpl::RunnerTestAccess::HasPendingLockRequest(Runner(1));
      },
      std::chrono::seconds(90)));
}

// The leader's checks of a request, each on a fresh unlocked list.
TEST_F(MeetingLockThreadsTest, TheLeaderTakesOnlyKeyedHostsRequestsSignedOverItsTail) {
  ASSERT_TRUE(Start({{"alice", kAttendee}, {"bob", kCohost}, {"carol", kAttendee}}));
  // Dave hosts, but the leader never sees his key pack's post.
  DropAt(0, constants::kBoardCategoryParticipantKeyPack, [](int) { return true; });
  ASSERT_TRUE(JoinAll({"dave"}));
  bench_.Host().Server().SetRoles(desc_.mid, members_[3]->p->Record(), kHost);
  ASSERT_TRUE(Posted(3, 4));

  const std::string tail = lpl::RunnerTestAccess::Tail(Runner(0));
  ASSERT_FALSE(tail.empty());
  const std::string older(tail.size(), '0');
  struct Case {
    const char* what;
    size_t author;
    size_t at;  // whose list handles it
    std::string signed_tail;
    const char* outcome;  // "" when it locks
  };
  const Case cases[] = {
      {"an attendee", 2, 0, tail, "82"},
      {"a host not keyed", 3, 0, tail, "82"},
      {"a co-host over an older tail", 1, 0, older, "crypto 8"},
      {"on a client that does not lead", 1, 2, tail, "ignored"},
      {"a keyed co-host over the leader's tail", 1, 0, tail, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const client::MeetingLockRequest request =
        meeting_lock::SignLockRequest(DeviceKey(c.author), true, c.signed_tail);
    std::string outcome = "ignored";
    const std::string error = OffMain([&] {
      const ParticipantInfoUser author = MeetingTestAccess::ToParticipantInfoUser(
          *meetings_[c.at], WorkerContext(), members_[c.author]->p->Record());
      try {
        Runner(c.at).HandleMeetingLockRequest(WorkerContext(), author, request);
        if (ListLocked(0)) outcome = "";
      } catch (const InternalError& e) {
        outcome =
            std::to_string(std::dynamic_pointer_cast<InternalErrorExceptionInfo>(e.info())->reason);
        EXPECT_EQ(e.message().rfind("rejecting request, author is not a co-host ", 0), 0u)
            << e.message();
      } catch (const tarnik::CryptoException& e) {
        outcome = "crypto " + std::to_string(e.code());
      }
    });
    EXPECT_EQ(error, "");
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(ListLocked(0), std::string(c.outcome).empty());
  }
  EXPECT_TRUE(AllShow(3, true));
}

// The server's lock state: locked locks the list; unlocked leaves it
// locked, and the client that may lock and speaks for the meeting reminds
// its host on every cycle until the server agrees.
struct ServerCase {
  const char* what;
  uint64_t leader_roles;
  size_t reminder;  // the one member whose host is reminded
};

class ServerLockThreadsTest : public MeetingLockThreadsTest,
                              public ::testing::WithParamInterface<ServerCase> {};

TEST_P(ServerLockThreadsTest, TheServerLocksTheListButNeverUnlocksIt) {
  const ServerCase& c = GetParam();
  ASSERT_TRUE(Start({{"alice", c.leader_roles}, {"bob", kCohost}, {"carol", kAttendee}}));
  bench_.Host().Server().SetLocked(desc_.mid, true);
  ASSERT_TRUE(AllShow(3, true));

  bench_.Host().Server().SetLocked(desc_.mid, false);
  const std::string reminder = "OnMeetingLockChanged(" + desc_.mid + ",true)";
  EXPECT_TRUE(
      bench_.Host().PumpUntil([&] { return bench_.Count(*members_[c.reminder], reminder) >= 2; },
                              std::chrono::seconds(60)));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(ListLocked(i)) << i;
    if (i == c.reminder) continue;
    EXPECT_EQ(bench_.Count(*members_[i], reminder), 0u) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Leaders, ServerLockThreadsTest,
                         ::testing::Values(ServerCase{"HostLeads", kHost, 0},
                                           ServerCase{"AttendeeLeads", kAttendee, 1}),
                         [](const auto& info) { return std::string(info.param.what); });

// Rejections posted to bob, each taken only from his current leader and
// only under its own label.
TEST_F(MeetingLockThreadsTest, ARejectionCountsOnlyFromTheCurrentLeader) {
  ASSERT_TRUE(Start({{"alice", kHost}, {"bob", kAttendee}, {"carol", kAttendee}}));
  const auto lock_rejection = [&](size_t signer) {
    return meeting_lock::SignLockRejection(DeviceKey(signer)).SerializeAsString();
  };
  const auto meeting_rejection = [&](size_t signer) {
    return rejection::SignMeetingRejection(DeviceKey(signer)).SerializeAsString();
  };
  struct Case {
    const char* what;
    size_t author;
    size_t to;
    const char* category;
    std::string payload;
    const char* reported;  // null: refused
    const char* refusal;
  };
  const Case cases[] = {
      {"lock rejection from the leader", 0, 1, constants::kBoardCategoryMeetingLockRejection,
       lock_rejection(0), kLockedText, nullptr},
      {"meeting rejection from the leader", 0, 1, constants::kBoardCategoryMeetingRejection,
       meeting_rejection(0), kRejectedText, nullptr},
      {"lock rejection from a follower", 2, 1, constants::kBoardCategoryMeetingLockRejection,
       lock_rejection(2), nullptr, "rejection message not from leader"},
      {"meeting rejection from a follower", 2, 1, constants::kBoardCategoryMeetingRejection,
       meeting_rejection(2), nullptr, "rejection message not from leader"},
      {"lock rejection received by the leader", 0, 0, constants::kBoardCategoryMeetingLockRejection,
       lock_rejection(0), nullptr, "rejection message not from leader"},
      {"meeting rejection under the lock label", 0, 1, constants::kBoardCategoryMeetingRejection,
       lock_rejection(0), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t errors = bench_.Errors(*members_[c.to]).size();
    const size_t misc = members_[c.to]->telemetry->Count("UnexpectedError");
    bench_.Host().Server().PostPrivate(desc_,
                                       BulletinBoardItem(members_[c.author]->p->Record(),
                                                         c.category, Versioned(BytesOf(c.payload))),
                                       members_[c.to]->p->Record());
    if (c.reported != nullptr) {
      EXPECT_TRUE(
          bench_.Host().PumpUntil([&] { return bench_.Errors(*members_[c.to]).size() > errors; }));
      EXPECT_EQ(Texts(c.to, 1).back(), c.reported);
      continue;
    }
    ASSERT_TRUE(bench_.Host().PumpUntil(
        [&] { return members_[c.to]->telemetry->Count("UnexpectedError") > misc; }));
    const auto event = members_[c.to]->telemetry->Events().back();
    EXPECT_EQ(event.typ, halcyxd::v1::UE_BBMSG_MISC);
    EXPECT_NE(event.error.find(c.refusal), std::string::npos) << event.error;
    bench_.Settle(*meetings_[c.to]);
    EXPECT_EQ(bench_.Errors(*members_[c.to]).size(), errors);
  }
}

// A lock task that fails is reported as an unexpected error of the lock
// task, with no lock event: here bob's host does not answer his role
// question in time.
TEST_F(MeetingLockThreadsTest, AFailedLockTaskIsReportedToTelemetry) {
  ASSERT_TRUE(Start({{"alice", kAttendee}, {"bob", kCohost}}));
  TimeoutOverrides quick;
  quick.adapter_reads = std::chrono::milliseconds(500);
  bench_.Main(*members_[1], [&](Halcyx& engine, const std::shared_ptr<Context>&) {
    bench_.Host().GetOptions().engine.apply_timeouts(&engine, quick);
  });
  members_[1]->p->Stall();
  Lock(1, true);
  auto failures = [&] {
    std::vector<RecordingTelemetry::Event> out;
    for (const auto& e : members_[1]->telemetry->Events()) {
      if (e.kind == "UnexpectedError" && e.typ == halcyxd::v1::UE_LTM) out.push_back(e);
    }
    return out;
  };
  const bool reported = bench_.Host().PumpUntil([&] { return !failures().empty(); });
  members_[1]->p->Resume();
  ASSERT_TRUE(reported);
  const auto event = failures().front();
  EXPECT_EQ(event.own, members_[1]->p->Record().u);
  EXPECT_EQ(event.associated, MeetingUserID());
  EXPECT_EQ(event.associated_uid, UserID());
  EXPECT_EQ(event.meeting_id, desc_.mid);
  EXPECT_NE(event.error.find("timed out"), std::string::npos) << event.error;
  EXPECT_TRUE(LockEvents(1).empty());
  EXPECT_TRUE(Posts(constants::kBoardCategoryMeetingLock).empty());
}

// A kicked user refused by the leader's list is reported to the leader's
// host.
TEST_F(MeetingLockThreadsTest, ARefusedKickedUserIsReportedToTheLeadersHost) {
  ASSERT_TRUE(Start({{"alice", kHost}, {"bob", kAttendee}}));
  const MeetingParticipant kim = HostIdentity::FromName("kim", 7).Participant();
  const ParticipantInfoUser kicked(UserID("uid-kim"), kim, "", "key-kim", false, HXDeviceID(),
                                   ParticipantInfoUserIdentity());
  lpl::RunnerTestAccess::WithMembership(
      Runner(0), [&](lpl::Membership& m) { m.getNext().kickParticipant(kicked, &m.users()); });
  const std::string error = OffMain([&] {
    const MeetingParticipant again = HostIdentity::FromName("kim", 8).Participant();
    Runner(0).AddKeyedParticipant(
        WorkerContext(), ParticipantInfoUser(UserID("uid-kim"), again, "", "key-new", false,
                                             HXDeviceID(), ParticipantInfoUserIdentity()));
  });
  EXPECT_NE(error.find("Kicked user rejected from meeting."), std::string::npos) << error;
  const std::string told = "OnParticipantRejected(" + desc_.mid + ",hw-kim)";
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return bench_.Count(*members_[0], told) == 1; }));
  EXPECT_EQ(Texts(0, 7004), std::vector<std::string>{"participant rejected from joining meeting"});
}

// A new leader that its own list names as kicked refuses to lead and tells
// its host only that.
TEST_F(MeetingLockThreadsTest, ANewLeaderThatFindsItselfKickedReportsOnlyThat) {
  ASSERT_TRUE(Start({{"alice", kHost}, {"bob", kAttendee}}));
  ParticipantInfoUser bob;
  for (const auto& record : Runner(0).GetKeyedParticipants()) {
    if (record.get_participant() == members_[1]->p->Record()) bob = record;
  }
  ASSERT_FALSE(bob.IsEmpty());
  lpl::RunnerTestAccess::WithMembership(
      Runner(0), [&](lpl::Membership& m) { m.getNext().kickParticipant(bob, &m.users()); });
  ASSERT_TRUE(bench_.Host().PumpUntil(
      [&] { return lpl::RunnerTestAccess::Current(Runner(1)).isKicked(bob); }));

  Lead(1);
  ASSERT_TRUE(bench_.Host().PumpUntil([&] { return !Texts(1, 1).empty(); }));
  EXPECT_EQ(Texts(1, 1), std::vector<std::string>{
                             "we have been previously kicked from this meeting, unable to rejoin"});
  bench_.Settle(*meetings_[1]);
  EXPECT_TRUE(Texts(1, 7004).empty());
  EXPECT_EQ(bench_.Count(*members_[1], "OnParticipantRejected(" + desc_.mid + "," +
                                           members_[1]->p->Record().hwid + ")"),
            0u);
}

}  // namespace
}  // namespace test
}  // namespace halcyx
