// The meeting's feature flags between participants on the test host: the
// first leader of a master meeting publishes "ff", everyone adopts it, and
// the key manager follows the ratchet flag; breakout and green rooms keep
// their own choice; a garbled "ff" aborts the meeting once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/meeting_bench.h"
#include "meeting/meeting_key_manager.h"

namespace halcyx {
namespace {

using test::MeetingBench;
using test::Member;
using test::TestHost;

// A participant of a meeting with the host's choice of the ratchet option
// (none: the option is never set).
struct Seat {
  Member* member;
  std::shared_ptr<Meeting> meeting;
};

Seat join(MeetingBench& bench, Member& member, const MeetingDesc& desc,
          std::optional<bool> ratchet) {
  std::shared_ptr<Meeting> meeting = bench.Join(member, desc);
  if (ratchet) {
    bench.Main(member, [&](Halcyx& engine, const std::shared_ptr<Context>&) {
      engine.SetMeetingOption(desc, MeetingOptionType_RATCHET, *ratchet);
    });
  }
  return Seat{&member, meeting};
}

bool ready(const Seat& seat) {
  return MeetingTestAccess::KeyManagerReady(*seat.meeting).IsResolved();
}

// ratchetKeyManager tells which key manager a settled meeting made.
bool ratchetKeyManager(const Seat& seat) {
  IMeetingKeyManager* manager = MeetingTestAccess::KeyManager(*seat.meeting);
  EXPECT_NE(manager, nullptr);
  EXPECT_EQ(dynamic_cast<MeetingKeyManager*>(manager) != nullptr,
            dynamic_cast<LegacyMeetingKeyManager*>(manager) == nullptr);
  return dynamic_cast<MeetingKeyManager*>(manager) != nullptr;
}

std::string ffLine(const std::string& mid, bool ratchet) {
  MeetingFeatureFlags flags;
  flags.ratchet.setWebVal(ratchet);
  const std::string bytes = flags.ExportToProto();
  return "SetMeetingValue(" + mid + ",ff," +
         hexEncode(test::Versioned(std::vector<uint8_t>(bytes.begin(), bytes.end()))) + ")";
}

size_t ffWrites(MeetingBench& bench, Member& m, const std::string& mid) {
  size_t n = 0;
  for (const auto& call : bench.Host().Journal().Calls(m.p->Name())) {
    n += call.rfind("SetMeetingValue(" + mid + ",ff,", 0) == 0;
  }
  return n;
}

// The first leader's choice, or off when its host chose nothing, is what
// every participant of the master meeting runs, whatever its own host chose.
TEST(MeetingFeatureFlagsThreadsTest, TheFirstLeadersChoiceReachesEveryone) {
  struct Case {
    const char* name;
    std::optional<bool> leader;
    std::optional<bool> follower;
    bool expected;
  } cases[] = {
      {"no choice", std::nullopt, true, false},
      {"on", true, false, true},
      {"off", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingBench bench;
    Member& alice = bench.Add("alice");
    Member& bob = bench.Add("bob");
    Member& carol = bench.Add("carol");
    const MeetingDesc desc = TestHost::Meeting("m1");
    const std::vector<Seat> seats = {join(bench, alice, desc, c.leader),
                                     join(bench, bob, desc, c.follower),
                                     join(bench, carol, desc, std::nullopt)};
    for (const Seat& s : seats) ASSERT_NE(s.meeting, nullptr);
    bench.Host().Server().SetLeader("m1", alice.p->Record());
    ASSERT_TRUE(bench.Host().PumpUntil([&] {
      for (const Seat& s : seats) {
        if (!ready(s)) return false;
      }
      return true;
    }));
    EXPECT_EQ(bench.Count(alice, ffLine("m1", c.expected)), 1u);
    EXPECT_EQ(ffWrites(bench, bob, "m1") + ffWrites(bench, carol, "m1"), 0u);
    for (const Seat& s : seats) {
      SCOPED_TRACE(s.member->p->Name());
      EXPECT_EQ(static_cast<bool>(MeetingTestAccess::Flags(*s.meeting).ratchet), c.expected);
      EXPECT_EQ(ratchetKeyManager(s), c.expected);
      EXPECT_TRUE(bench.Errors(*s.member).empty());
    }
  }
}

// A follower whose leader change runs before the leader has written finds
// no "ff"; it adopts the value when the change notice comes.
TEST(MeetingFeatureFlagsThreadsTest, AFollowerThatFindsNoValueAdoptsItAtTheNotice) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  Member& bob = bench.Add("bob");
  const MeetingDesc desc = TestHost::Meeting("m1");
  const Seat leader = join(bench, alice, desc, true);
  const Seat follower = join(bench, bob, desc, false);
  ASSERT_NE(leader.meeting, nullptr);
  ASSERT_NE(follower.meeting, nullptr);

  alice.p->Stall();
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  ASSERT_TRUE(
      bench.Host().PumpUntil([&] { return bench.Count(bob, "GetMeetingValues(m1,ff)") == 1; }));
  bench.Settle(*follower.meeting);
  EXPECT_FALSE(ready(follower));
  EXPECT_TRUE(bench.Host().Server().Stored("m1", "ff").empty());

  alice.p->Resume();
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(leader) && ready(follower); }));
  EXPECT_EQ(bench.Count(bob, "GetMeetingValues(m1,ff)"), 2u);
  EXPECT_TRUE(MeetingTestAccess::Flags(*follower.meeting).ratchet);
  EXPECT_TRUE(ratchetKeyManager(follower));
  EXPECT_TRUE(bench.Errors(bob).empty());
}

// A leader that follows the first one adopts the stored flags and writes
// nothing, whether it was a follower before or joins as the new leader.
TEST(MeetingFeatureFlagsThreadsTest, ALaterLeaderImportsAndDoesNotWrite) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  Member& bob = bench.Add("bob");
  Member& carol = bench.Add("carol");
  const MeetingDesc desc = TestHost::Meeting("m1");
  const Seat first = join(bench, alice, desc, true);
  const Seat follower = join(bench, bob, desc, false);
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(first) && ready(follower); }));

  // The first leader leaves the meeting without a leader; a newcomer is
  // named its first leader, then the old follower is.
  ASSERT_TRUE(alice.p->Leave("m1"));
  const Seat newcomer = join(bench, carol, desc, false);
  ASSERT_NE(newcomer.meeting, nullptr);
  bench.Host().Server().SetLeader("m1", carol.p->Record());
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(newcomer); }));
  bench.Host().Server().SetLeader("m1", bob.p->Record());
  bench.Settle(*newcomer.meeting);
  bench.Settle(*follower.meeting);

  EXPECT_TRUE(ratchetKeyManager(newcomer));
  EXPECT_TRUE(ratchetKeyManager(follower));
  EXPECT_EQ(ffWrites(bench, bob, "m1") + ffWrites(bench, carol, "m1"), 0u);
  EXPECT_EQ(bench.Count(carol, "GetMeetingValues(m1,ff)"), 1u);
  EXPECT_TRUE(bench.Errors(bob).empty());
  EXPECT_TRUE(bench.Errors(carol).empty());
}

// A breakout or green room runs its own participant's choice: it neither
// reads nor writes "ff", and an "ff" notice there changes nothing.
TEST(MeetingFeatureFlagsThreadsTest, RoomsOtherThanTheMasterMeetingIgnoreFF) {
  for (const MeetingType type : {MeetingTypeBreakoutRoom, MeetingTypeGreenRoom}) {
    SCOPED_TRACE(meetingTypToStr(type));
    MeetingBench bench;
    Member& alice = bench.Add("alice");
    const MeetingDesc desc = TestHost::Meeting("r1", type);
    MeetingFeatureFlags on;
    on.ratchet.setWebVal(true);
    const std::string stored = on.ExportToProto();
    bench.Host().Server().Set(desc, "ff",
                              test::Versioned(std::vector<uint8_t>(stored.begin(), stored.end())));
    const Seat seat = join(bench, alice, desc, false);
    ASSERT_NE(seat.meeting, nullptr);
    bench.Host().Server().SetLeader("r1", alice.p->Record());
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(seat); }));
    bench.Main(alice, [&](Halcyx& engine, const std::shared_ptr<Context>&) {
      engine.OnMeetingValueChanged(desc, "ff", test::Versioned({0xff, 0xff}));
    });
    bench.Settle(*seat.meeting);
    EXPECT_FALSE(ratchetKeyManager(seat));
    EXPECT_EQ(bench.Count(alice, "GetMeetingValues(r1,ff)"), 0u);
    EXPECT_EQ(ffWrites(bench, alice, "r1"), 0u);
    EXPECT_EQ(bench.Host().Journal().Count(alice.p->Name(), "OnMeetingAborted"), 0u);
    EXPECT_TRUE(bench.Errors(alice).empty());
  }
}

// An "ff" that does not parse aborts the meeting once, with the parse
// error's text; later "ff" notices and leader changes exchange nothing.
TEST(MeetingFeatureFlagsThreadsTest, AGarbledValueAbortsTheMeetingOnce) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  Member& bob = bench.Add("bob");
  const MeetingDesc desc = TestHost::Meeting("m1");
  bench.Host().Server().Set(desc, "ff", test::Versioned({0xff, 0xff}));
  const std::vector<Seat> seats = {join(bench, alice, desc, std::nullopt),
                                   join(bench, bob, desc, std::nullopt)};
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  const std::string aborted =
      "OnMeetingAborted(m1,6001: parsing message error: client.FeatureFlags)";
  ASSERT_TRUE(bench.Host().PumpUntil(
      [&] { return bench.Count(alice, aborted) == 1 && bench.Count(bob, aborted) == 1; }));

  bench.Host().Server().Set(desc, "ff", test::Versioned({0xff, 0xfe}));
  bench.Host().Server().SetLeader("m1", bob.p->Record());
  for (const Seat& s : seats) bench.Settle(*s.meeting);
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  for (const Seat& s : seats) bench.Settle(*s.meeting);

  for (const Seat& s : seats) {
    Member& m = *s.member;
    SCOPED_TRACE(m.p->Name());
    EXPECT_EQ(bench.Host().Journal().Count(m.p->Name(), "OnMeetingAborted"), 1u);
    EXPECT_EQ(bench.Count(m, "GetMeetingValues(m1,ff)"), 1u);
    EXPECT_EQ(ffWrites(bench, m, "m1"), 0u);
    AsyncValueReader<Empty>& value = MeetingTestAccess::KeyManagerReady(*s.meeting);
    ASSERT_TRUE(value.IsResolved());
    EXPECT_THROW(value.waitForResolveAndGetWithTimeout(
                     Context::NewWorkerThreadContext(Context::SourceApplication::kDefault)),
                 ProtobufParseException);
    EXPECT_EQ(MeetingTestAccess::KeyManager(*s.meeting), nullptr);
    EXPECT_TRUE(bench.Errors(m).empty());
  }
}

}  // namespace
}  // namespace halcyx
