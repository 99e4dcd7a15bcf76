// A follower's checks of a leader's heartbeat before it applies it: the
// previous-heartbeat link, the annex and the signature, the counters, the
// leader's monotonic time, and that a refused heartbeat changes nothing, so
// the leader's next one still passes. Also the heartbeat a bootstrap starts
// from. The runner starts its worker thread, hence the suite's name; nothing
// here waits in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "follower_fixture.h"
#include "foundation/version_byte.h"
#include "lpl/runner.h"
#include "protocol/lpl/heartbeat.h"
#include "support/lpl/chain_writer.h"
#include "support/lpl/runner_access.h"

namespace halcyx {
namespace lpl {
namespace {

using test::Follower;
using test::Heartbeat;
using test::kMid;
using test::Main;
using test::Outcome;
using test::Worker;
using test::WriteLink;
using test::WrittenLink;

constexpr int64_t kSecond = 1'000'000'000;

// Unsigned is the next heartbeat of `f`'s leader before it is signed: its
// annex names the heartbeat the leader wrote last.
client::LPLHeartbeat Unsigned(Follower& f, uint32_t t, uint32_t mk_seqno,
                              int64_t monotonic_ns = 1000) {
  client::LPLHeartbeat hb;
  *hb.mutable_data() =
      MakeHeartbeatData("", 3, t, mk_seqno, MakeHeartbeatAnnex(monotonic_ns, f.writer->Previous()));
  return hb;
}

// Offer applies `hb` as the worker does, signed or not as it stands.
std::string Offer(
    Follower& f, const client::LPLHeartbeat& hb,
    Runner::MonotonicTimestampOptions options = Runner::MonotonicTimestampOptions::Check) {
  return Outcome([&] { RunnerTestAccess::Apply(*f.runner, Main(), f.leader, hb, options); });
}

std::vector<std::string> KeyRotationsTold(const Follower& f) {
  std::vector<std::string> told;
  for (const auto& call : f.app.Calls()) {
    if (call.rfind("OnKeyRotation", 0) == 0) told.push_back(call);
  }
  return told;
}

// Snapshot is what a refused heartbeat must leave as it was.
struct Snapshot {
  explicit Snapshot(Follower& f)
      : last_verified(RunnerTestAccess::LastVerified(*f.runner)),
        state(RunnerTestAccess::CurrentPtr(*f.runner)),
        users(RunnerTestAccess::Users(*f.runner).size()),
        tail(RunnerTestAccess::Tail(*f.runner)),
        pending(f.HasPending()) {}
  void ExpectSame(Follower& f) const {
    EXPECT_EQ(RunnerTestAccess::LastVerified(*f.runner), last_verified);
    EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner), state);
    EXPECT_EQ(RunnerTestAccess::Users(*f.runner).size(), users);
    EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), tail);
    EXPECT_EQ(f.HasPending(), pending);
  }
  std::optional<tarnik::Hash32> last_verified;
  std::shared_ptr<State> state;
  size_t users;
  std::string tail;
  bool pending;
};

// Each row offers one bent heartbeat after a genuine first one (t = 1,
// mk_seqno 0x100, a generation 0x101 waiting for confirmation). It is
// refused with the row's outcome before any link is read, it changes
// nothing and tells the host nothing, and the leader's next genuine
// heartbeat (which names the first) passes and confirms 0x101.
TEST(HeartbeatVerifyThreadsTest, EachTamperingIsRefusedAndTheNextGenuineHeartbeatPasses) {
  using Make = std::function<client::LPLHeartbeat(Follower&)>;
  struct Row {
    std::string name;
    Make make;
    std::string outcome;
    bool without_leader_key;
    // A heard heartbeat of the leader that names another one is taken after
    // lost notices; one a bootstrap applies must follow.
    Runner::MonotonicTimestampOptions options = Runner::MonotonicTimestampOptions::Check;
  };
  const auto sign = [](Follower& f, client::LPLHeartbeat hb) { return f.writer->Sign(hb); };
  const auto resign = [](Follower& f, const std::function<void(std::string&)>& bend) {
    client::LPLHeartbeat hb = f.writer->Sign(Unsigned(f, 2, 0x101));
    bend(*hb.mutable_signature());
    return hb;
  };
  const std::vector<Row> rows = {
      {"first-heartbeat flag after a record",
       [&](Follower& f) {
         client::LPLHeartbeat hb = Unsigned(f, 2, 0x101);
         *hb.mutable_data() = MakeHeartbeatData("", 3, 2, 0x101, MakeHeartbeatAnnex(1000, {}));
         return sign(f, hb);
       },
       "hb 23 HeartbeatException: first heartbeat received after other heartbeats", false},
      {"previous hash of another heartbeat",
       [&](Follower& f) {
         tarnik::Hash32 other{};
         other.fill(0x55);
         client::LPLHeartbeat hb;
         *hb.mutable_data() = MakeHeartbeatData("", 3, 2, 0x101, MakeHeartbeatAnnex(1000, other));
         return sign(f, hb);
       },
       "hb 23 HeartbeatException: invalid previous heartbeat hash", false,
       Runner::MonotonicTimestampOptions::Skip},
      {"previous hash right but 33 bytes long",
       [&](Follower& f) {
         client::LPLHeartbeat hb = Unsigned(f, 2, 0x101);
         client::LPLHeartbeatDataAnnex1 annex = hb.data().annex_1();
         annex.set_prev_heartbeat_hash(annex.prev_heartbeat_hash() + '\0');
         *hb.mutable_data() = MakeHeartbeatData("", 3, 2, 0x101, annex);
         return sign(f, hb);
       },
       "hb 23 HeartbeatException: invalid previous heartbeat hash", false,
       Runner::MonotonicTimestampOptions::Skip},
      {"annex changed under its hash",
       [&](Follower& f) {
         client::LPLHeartbeat hb = Unsigned(f, 2, 0x101);
         hb.mutable_data()->mutable_annex_1()->set_monotonic_timestamp(2000);
         return sign(f, hb);
       },
       "hb 6 HeartbeatException: hash mismatch on V1 annex of LPLHeartbeatData", false},
      {"annex hash without an annex",
       [&](Follower& f) {
         client::LPLHeartbeat hb = Unsigned(f, 2, 0x101);
         hb.mutable_data()->clear_annex_1();
         return sign(f, hb);
       },
       "hb 6 HeartbeatException: hash mismatch on V1 annex of LPLHeartbeatData", false},
      {"no signing key known for the leader",
       [&](Follower& f) { return sign(f, Unsigned(f, 2, 0x101)); },
       "hb 22 HeartbeatException: no leader signing key", true},
      {"unsigned", [&](Follower& f) { return Unsigned(f, 2, 0x101); }, "crypto 8", false},
      {"signature with a flipped bit",
       [&](Follower& f) { return resign(f, [](std::string& sig) { sig[10] ^= 0x01; }); },
       "crypto 8", false},
      {"signature one byte short",
       [&](Follower& f) { return resign(f, [](std::string& sig) { sig.pop_back(); }); }, "crypto 8",
       false},
      {"valid signature and one byte more",
       [&](Follower& f) { return resign(f, [](std::string& sig) { sig += '\0'; }); }, "crypto 8",
       false},
      {"signed by another key",
       [&](Follower& f) {
         test::HeartbeatWriter other(MeetingDesc{test::kMeetingNumber, kMid, MeetingTypeMaster},
                                     f.leader, tarnik::signing::generate_keypair());
         return other.Sign(Unsigned(f, 2, 0x101));
       },
       "crypto 8", false},
      {"counters changed after signing",
       [&](Follower& f) {
         client::LPLHeartbeat hb = sign(f, Unsigned(f, 2, 0x101));
         hb.mutable_data()->set_t(3);
         return hb;
       },
       "crypto 8", false},
      {"the recorded heartbeat again, heard: let go", [&](Follower& f) { return f.applied; }, "ok",
       false},
      {"the recorded heartbeat again, bootstrapping", [&](Follower& f) { return f.applied; },
       "hb 8 HeartbeatException: expected t > 1, found 1", false,
       Runner::MonotonicTimestampOptions::Skip},
      {"an equal t", [&](Follower& f) { return sign(f, Unsigned(f, 1, 0x101)); },
       "hb 8 HeartbeatException: expected t > 1, found 1", false},
      {"mk_seqno going back", [&](Follower& f) { return sign(f, Unsigned(f, 2, 0xff)); },
       "hb 10 HeartbeatException: expected mk_seqno >= 0x00000100, found 0x000000ff", false},
      {"the leader's clock 15 s and 1 ns ahead",
       [&](Follower& f) { return sign(f, Unsigned(f, 2, 0x101, 1000 + 15 * kSecond + 1)); },
       "1 monotonic duration diff is larger than max_elapsed_time_diff (15000.000000ms). "
       "remote_elapsed_duration=15000.000001ms; perceived_elapsed_duration=0.000000ms",
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Follower f;
    ASSERT_TRUE(f.ready);
    ASSERT_EQ(Outcome([&] { f.Apply(Heartbeat("", 1, 0x100)); }), "ok");
    f.runner->OnKeyRotation(Worker(), 0x101, std::chrono::milliseconds(2000));
    f.Edit([](Membership& m) { m.getNext(); });
    const Snapshot before(f);
    const size_t calls = f.app.Calls().size();

    LeaderInfo leader = f.leader;
    if (row.without_leader_key) leader.signing_key.reset();
    const client::LPLHeartbeat bent = row.make(f);
    EXPECT_EQ(Outcome([&] { RunnerTestAccess::Apply(*f.runner, Main(), leader, bent, row.options); }),
              row.outcome);
    before.ExpectSame(f);
    EXPECT_EQ(f.app.Calls().size(), calls) << "the host was asked or told something";

    EXPECT_EQ(Outcome([&] { f.Apply(Heartbeat("", 2, 0x101)); }), "ok");
    EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner)->t, 2);
    EXPECT_EQ(RunnerTestAccess::LastVerified(*f.runner), HeartbeatHash(f.applied));
    EXPECT_FALSE(f.HasPending());
    EXPECT_EQ(KeyRotationsTold(f),
              std::vector<std::string>{std::string("OnKeyRotation(") + kMid + ",257,2000)"});
  }
}

// What the previous-heartbeat step lets through: anything as the first
// heartbeat, and, after one, a heartbeat without an annex (older leaders
// write none) or without a previous hash.
TEST(HeartbeatVerifyThreadsTest, LinksThePreviousHeartbeatStepAccepts) {
  Follower f;
  ASSERT_TRUE(f.ready);
  // The first heartbeat this runner sees names one it never saw.
  f.writer->Next("", 1);
  EXPECT_EQ(Offer(f, f.writer->Next("", 2)), "ok");

  client::LPLHeartbeat no_annex;
  no_annex.mutable_data()->set_t(3);
  EXPECT_EQ(Offer(f, f.writer->Sign(no_annex)), "ok");

  client::LPLHeartbeatDataAnnex1 annex = MakeHeartbeatAnnex(1000, std::nullopt);
  annex.set_is_first_heartbeat(false);
  client::LPLHeartbeat no_previous;
  *no_previous.mutable_data() = MakeHeartbeatData("", 3, 4, 0, annex);
  EXPECT_EQ(Offer(f, f.writer->Sign(no_previous)), "ok");
  EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner)->t, 4);
}

// The counter checks, one fresh follower per row. The in-use generation is
// the one the runner was last told of; 0 stands for a generation numbering
// that starts low, where the lower bound must not wrap round.
TEST(HeartbeatVerifyThreadsTest, CountersMayNotGoBackNorLeaveTheGenerationInUse) {
  struct Row {
    std::string name;
    bool leader;
    bool ratchet;
    int64_t state_t;
    uint32_t state_mk;
    std::optional<uint32_t> in_use;
    uint32_t t;
    uint32_t mk;
    std::string outcome;
    uint32_t verified_mk = 0;                  // the highest generation verified before
    std::optional<uint32_t> own_rotation = {};  // a rotation made as leader before the check
  };
  const std::string behind = "hb 11 HeartbeatException: (in-use check, LPL behind) ";
  const std::string ahead = "hb 12 HeartbeatException: (in-use check, in-use behind) ";
  const std::vector<Row> rows = {
      {"follower, t equal",
       false,
       false,
       10,
       0,
       {},
       10,
       0,
       "hb 8 HeartbeatException: expected t > 10, found 10"},
      {"follower, t forward", false, false, 10, 0, {}, 11, 0, "ok"},
      {"leader, t equal", true, false, 10, 0, {}, 10, 0, "ok"},
      {"leader, t back",
       true,
       false,
       10,
       0,
       {},
       9,
       0,
       "hb 7 HeartbeatException: expected t >= 10, found 9"},
      {"follower, t compared unsigned", false, false, 10, 0, {}, 0x80000000u, 0, "ok"},
      {"follower, mk_seqno back",
       false,
       false,
       0,
       0x200,
       {},
       1,
       0x1ff,
       "hb 10 HeartbeatException: expected mk_seqno >= 0x00000200, found 0x000001ff"},
      {"leader, mk_seqno back",
       true,
       false,
       0,
       0x200,
       {},
       1,
       0x1ff,
       "hb 10 HeartbeatException: expected mk_seqno >= 0x00000200, found 0x000001ff",
       0x200},
      // A new leader's first rekey may come while it takes over: the
      // predecessor's last heartbeat names the generation before it.
      {"leader, its own rotation past the list", true, false, 0, 0x1ff, {}, 1, 0x1ff, "ok", 0x1ff,
       0x300},
      {"in use 5, one below", false, false, 0, 0, 5, 1, 4, "ok"},
      {"in use 5, equal", false, false, 0, 0, 5, 1, 5, "ok"},
      {"in use 5, two below", false, false, 0, 0, 5, 1, 3,
       behind + "expected mk_seqno >= 0x00000005, found 0x00000003"},
      {"in use 5, above", false, false, 0, 0, 5, 1, 6,
       ahead + "expected mk_seqno <= 0x00000005, found 0x00000006"},
      {"ratchet, in use 0x305, a full generation below", false, true, 0, 0, 0x305, 1, 0x200, "ok"},
      {"ratchet, in use 0x305, a later step of its own", false, true, 0, 0, 0x305, 1, 0x3ff, "ok"},
      {"ratchet, in use 0x305, two full generations below", false, true, 0, 0, 0x305, 1, 0x1ff,
       behind + "expected mk_seqno >= 0x00000300, found 0x00000100"},
      {"ratchet, in use 0x305, the next full generation", false, true, 0, 0, 0x305, 1, 0x401,
       ahead + "expected mk_seqno <= 0x00000300, found 0x00000400"},
      {"no ratchet, in use 0x305, its base", false, false, 0, 0, 0x305, 1, 0x300,
       behind + "expected mk_seqno >= 0x00000305, found 0x00000300"},
      {"in use 0, none yet", false, false, 0, 0, 0, 1, 0, "ok"},
      {"in use 0, above", false, false, 0, 0, 0, 1, 1,
       ahead + "expected mk_seqno <= 0x00000000, found 0x00000001"},
      {"ratchet, in use below one full generation", false, true, 0, 0, 0x05, 1, 0, "ok"},
      {"leader, in use not compared", true, false, 0, 0, 5, 1, 3, "ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Follower f;
    ASSERT_TRUE(f.ready);
    if (row.ratchet) f.runner->SetRatchetFlag([] { return true; });
    if (row.in_use) f.runner->OnKeyRotation(Worker(), *row.in_use, std::chrono::milliseconds(0));
    RunnerTestAccess::EditCurrent(*f.runner, [&](State& s) {
      s.t = row.state_t;
      s.mk_seqno = row.state_mk;
    });
    RunnerTestAccess::SetVerifiedGeneration(*f.runner, row.verified_mk);
    RunnerTestAccess::SetLeader(*f.runner, row.leader);
    if (row.own_rotation) {
      f.runner->OnKeyRotation(Worker(), *row.own_rotation, std::chrono::milliseconds(0));
    }
    const std::shared_ptr<State> before = RunnerTestAccess::CurrentPtr(*f.runner);
    EXPECT_EQ(Outcome([&] { f.Apply(Heartbeat("", row.t, row.mk)); }), row.outcome);
    const std::shared_ptr<State> after = RunnerTestAccess::CurrentPtr(*f.runner);
    if (row.outcome == "ok") {
      EXPECT_EQ(after->t, static_cast<int64_t>(row.t));
      EXPECT_EQ(after->mk_seqno, row.mk);
    } else {
      EXPECT_EQ(after, before);
      EXPECT_FALSE(RunnerTestAccess::LastVerified(*f.runner).has_value());
    }
  }
}

// The leader's monotonic time against the follower's: measured from the
// first heartbeat the follower applied, 15 s of difference pass and one
// more nanosecond does not. Heartbeats refused for any reason, also one
// whose chain fails after its own checks passed, set no start.
TEST(HeartbeatVerifyThreadsTest, ElapsedTimeIsMeasuredFromTheFirstAppliedHeartbeat) {
  Follower f;
  ASSERT_TRUE(f.ready);
  f.clock.Advance(99 * kSecond);  // local 100 s

  client::LPLHeartbeat forged = f.writer->Sign(Unsigned(f, 1, 0, 900 * kSecond));
  (*forged.mutable_signature())[0] ^= 0x01;
  EXPECT_EQ(Offer(f, forged), "crypto 8");
  client::LPLHeartbeat lost;
  *lost.mutable_data() = MakeHeartbeatData(std::string(64, 'a'), 3, 1, 0,
                                           MakeHeartbeatAnnex(800 * kSecond, std::nullopt));
  f.clock.SetAutoAdvance(true);  // through the pauses between the link's reads
  EXPECT_EQ(Offer(f, f.writer->Sign(lost)).substr(0, 6), "hb 15 ");
  f.clock.SetAutoAdvance(false);
  EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), "");

  // Start pair (remote 0, local now).
  EXPECT_EQ(Offer(f, f.writer->Next("", 1, 0, 0)), "ok");
  f.clock.Advance(5 * kSecond - 1);
  const client::LPLHeartbeat late = f.writer->Next("", 2, 0, 20 * kSecond);
  EXPECT_EQ(Offer(f, late),
            "1 monotonic duration diff is larger than max_elapsed_time_diff (15000.000000ms). "
            "remote_elapsed_duration=20000.000000ms; perceived_elapsed_duration=4999.999999ms");
  EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner)->t, 1);
  f.clock.Advance(1);
  EXPECT_EQ(Offer(f, late), "ok");
  // Bootstraps skip the check.
  EXPECT_EQ(
      Offer(f, f.writer->Next("", 3, 0, 1000 * kSecond), Runner::MonotonicTimestampOptions::Skip),
      "ok");
  // Still measured from the first applied heartbeat.
  EXPECT_EQ(Offer(f, f.writer->Next("", 4, 0, 20 * kSecond)), "ok");
}

// A genuine heartbeat refused for a cause of this follower's own (its link
// cannot be read yet, its generation is not yet in use here) changes
// nothing, the heartbeat held included, and a forgery that names it is
// refused too. Once the cause is gone, the leader's next heartbeat (which
// names the refused one, not the one held) applies, and so does the
// refused one offered again; the chain goes on from either.
TEST(HeartbeatVerifyThreadsTest, AGenuineHeartbeatRefusedHereDoesNotLockTheFollowerOut) {
  client::LPLState state;
  state.set_v(3);
  const WrittenLink link = WriteLink(state, "");
  struct Row {
    std::string name;
    std::string tail;      // of the refused heartbeat and the ones after it
    uint32_t mk_seqno;     // of the refused heartbeat and the ones after it
    std::string refusal;   // the outcome's first characters
    std::function<void(Follower&)> mend;
    bool successor;  // the leader's next heartbeat, or the refused one again
  };
  const auto store = [&](Follower& f) { f.Store(link); };
  const auto use_generation_2 = [](Follower& f) {
    f.runner->OnKeyRotation(Worker(), 2, std::chrono::milliseconds(0));
  };
  const std::vector<Row> rows = {
      {"link unreadable, then the leader's next", link.hash, 1, "hb 15 ", store, true},
      {"link unreadable, then the same again", link.hash, 1, "hb 15 ", store, false},
      {"generation not in use, then the leader's next", "", 2, "hb 12 ", use_generation_2, true},
  };
  // The clock runs on by itself through the link's read pauses, and with it
  // every other wait of the runner's: the leader's time is not judged here.
  const auto skip = Runner::MonotonicTimestampOptions::Skip;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Follower f;
    ASSERT_TRUE(f.ready);
    f.runner->OnKeyRotation(Worker(), 1, std::chrono::milliseconds(0));
    ASSERT_EQ(Offer(f, f.writer->Next("", 1, 1)), "ok");
    const client::LPLHeartbeat refused = f.writer->Next(row.tail, 2, row.mk_seqno);
    const Snapshot before(f);
    f.clock.SetAutoAdvance(true);  // through the pauses between the link's reads
    EXPECT_EQ(Offer(f, refused, skip).substr(0, row.refusal.size()), row.refusal);
    f.clock.SetAutoAdvance(false);
    before.ExpectSame(f);

    row.mend(f);
    client::LPLHeartbeat forged;
    *forged.mutable_data() = MakeHeartbeatData(row.tail, 3, 3, row.mk_seqno,
                                               MakeHeartbeatAnnex(0, f.writer->Previous()));
    forged = f.writer->Sign(forged);
    (*forged.mutable_signature())[0] ^= 0x01;
    EXPECT_EQ(Offer(f, forged, skip), "crypto 8");
    before.ExpectSame(f);

    const client::LPLHeartbeat next =
        row.successor ? f.writer->Next(row.tail, 3, row.mk_seqno) : refused;
    EXPECT_EQ(Offer(f, next, skip), "ok");
    EXPECT_EQ(RunnerTestAccess::Tail(*f.runner), row.tail);
    EXPECT_EQ(RunnerTestAccess::CurrentPtr(*f.runner)->t, next.data().t());
    EXPECT_EQ(RunnerTestAccess::LastVerified(*f.runner), HeartbeatHash(next));
    EXPECT_EQ(Offer(f, f.writer->Next(row.tail, 4, row.mk_seqno), skip), "ok");
  }
}

// A follower bootstraps from the stored "hb" unless the newest heartbeat
// queued meanwhile is newer; the queue is emptied either way.
TEST(HeartbeatVerifyThreadsTest, BootstrapTakesTheNewestQueuedHeartbeatOnlyWhenItIsNewer) {
  struct Row {
    uint32_t stored_t;
    uint32_t expected_t;
  };
  for (const Row row : {Row{8, 8}, Row{7, 8}}) {
    SCOPED_TRACE(row.stored_t);
    Follower f;
    ASSERT_TRUE(f.ready);
    const std::string stored = f.writer->Next("", row.stored_t).SerializeAsString();
    f.app.PutMeetingValue(kMid, "hb",
                          prependLatestVersion(std::vector<uint8_t>(stored.begin(), stored.end())));
    for (uint32_t t : {7u, 9u, 8u}) f.runner->OnLPLHeartbeat(Worker(), f.writer->Next("", t));
    const client::LPLHeartbeat chosen =
        RunnerTestAccess::LastHeartbeatForBootstrap(*f.runner, Main());
    EXPECT_EQ(chosen.data().t(), row.expected_t);
    EXPECT_EQ(f.runner->NumQueuedHeartbeats(), 0u);
  }
}

}  // namespace
}  // namespace lpl
}  // namespace halcyx
