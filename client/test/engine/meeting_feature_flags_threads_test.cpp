// The meeting's feature flags between participants on the test host: the
// first leader of a master meeting publishes "ff", everyone adopts it, and
// the key manager follows the ratchet flag; breakout and green rooms keep
// their own choice; an "ff" that is garbled or at odds with the leader's
// boxes gives way to the boxes.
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

// newestHeld is the newest generation the seat holds in the store of its
// scheme, 0 for none.
uint32_t newestHeld(const Seat& seat) {
  try {
    if (MeetingTestAccess::Flags(*seat.meeting).ratchet) {
      return MeetingTestAccess::SeedBag(*seat.meeting).GetLatest()->Generation();
    }
    return MeetingTestAccess::LegacySeeds(*seat.meeting).GetLatestGeneration();
  } catch (const std::exception&) {
    return 0;
  }
}

// sameKey tells whether two seats hold the same seed for `generation`.
bool sameKey(const Seat& a, const Seat& b, uint32_t generation) {
  const auto ctx = Context::NewWorkerThreadContext(Context::SourceApplication::kDefault);
  try {
    return a.meeting->GetMeetingKey(ctx, generation) == b.meeting->GetMeetingKey(ctx, generation);
  } catch (const std::exception&) {
    return false;
  }
}

// Anyone may write "ff". One that does not parse used to abort every later
// joiner's meeting; now no one aborts: the leader keeps its own flags (and
// offers them in place of the junk), and a follower goes by the scheme of
// the leader's boxes, in either scheme. The offer is dropped here, so the
// follower reads only junk.
TEST(MeetingFeatureFlagsThreadsTest, AGarbledValueLeavesTheFollowerToTheLeadersBoxes) {
  for (const bool ratchet : {true, false}) {
    SCOPED_TRACE(ratchet ? "ratchet leader" : "legacy leader");
    MeetingBench bench;
    Member& alice = bench.Add("alice");
    Member& bob = bench.Add("bob");
    const MeetingDesc desc = TestHost::Meeting("m1");
    const std::vector<uint8_t> junk = test::Versioned({0xff, 0xff});
    bench.Host().Server().Set(desc, "ff", junk);
    bench.Host().Server().SetWriteFilter(
        [](const std::string&, const std::string& key) { return key != "ff"; });
    const Seat leader = join(bench, alice, desc, ratchet);
    const Seat follower = join(bench, bob, desc, !ratchet);
    bench.Host().Server().SetLeader("m1", alice.p->Record());
    // The first generation, or a newcomer's seed after it.
    ASSERT_TRUE(bench.Host().PumpUntil(
        [&] { return ready(leader) && ready(follower) && newestHeld(follower) != 0; }));
    const uint32_t held = newestHeld(follower);
    EXPECT_EQ(held >= 256, ratchet);
    EXPECT_EQ(bench.Host().Server().Stored("m1", "ff"), junk);
    for (const Seat& s : {leader, follower}) {
      SCOPED_TRACE(s.member->p->Name());
      EXPECT_EQ(static_cast<bool>(MeetingTestAccess::Flags(*s.meeting).ratchet), ratchet);
      EXPECT_EQ(ratchetKeyManager(s), ratchet);
      EXPECT_EQ(bench.Host().Journal().Count(s.member->p->Name(), "OnMeetingAborted"), 0u);
      EXPECT_TRUE(bench.Errors(*s.member).empty());
    }
    EXPECT_TRUE(sameKey(leader, follower, held));
    // The leader offered its own flags, on condition of the junk.
    const std::string offered = ffLine("m1", ratchet);
    EXPECT_EQ(
        bench.Count(alice, offered.substr(0, offered.size() - 1) + "," + hexEncode(junk) + ")"),
        1u);
    EXPECT_EQ(ffWrites(bench, bob, "m1"), 0u);
    bench.Host().Server().SetWriteFilter(nullptr);
    for (const Seat& s : {leader, follower}) {
      bench.Main(*s.member,
                 [&](Halcyx&, const std::shared_ptr<Context>& ctx) { s.meeting->Leave(ctx); });
    }
  }
}

// An "ff" flipped to the ratchet in a meeting whose first leader keys the
// legacy way is at odds with the leader's boxes, whose generations the
// ratchet never makes: a later joiner follows the boxes and holds the
// leader's seed where the leader's scheme keeps it.
TEST(MeetingFeatureFlagsThreadsTest, AFlippedValueIsOverruledByTheLeadersBoxes) {
  MeetingBench bench;
  Member& alice = bench.Add("alice");
  Member& bob = bench.Add("bob");
  const MeetingDesc desc = TestHost::Meeting("m1");
  const Seat leader = join(bench, alice, desc, false);
  bench.Host().Server().SetLeader("m1", alice.p->Record());
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(leader) && newestHeld(leader) == 1; }));

  MeetingFeatureFlags flipped;
  flipped.ratchet.setWebVal(true);
  const std::string bytes = flipped.ExportToProto();
  bench.Host().Server().Set(desc, "ff",
                            test::Versioned(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  const Seat follower = join(bench, bob, desc, std::nullopt);
  ASSERT_NE(follower.meeting, nullptr);
  ASSERT_TRUE(bench.Host().PumpUntil([&] { return newestHeld(follower) != 0; }));
  EXPECT_FALSE(MeetingTestAccess::Flags(*follower.meeting).ratchet);
  EXPECT_FALSE(ratchetKeyManager(follower));
  const uint32_t held = newestHeld(follower);
  EXPECT_LT(held, 256u);
  EXPECT_TRUE(sameKey(leader, follower, held));
  EXPECT_EQ(bench.Host().Journal().Count(bob.p->Name(), "OnMeetingAborted"), 0u);
  EXPECT_TRUE(bench.Errors(bob).empty());
  for (const Seat& s : {leader, follower}) {
    bench.Main(*s.member,
               [&](Halcyx&, const std::shared_ptr<Context>& ctx) { s.meeting->Leave(ctx); });
  }
}

// Anyone may write "ff" while the meeting runs. The leader writes its own
// flags back over whatever else is written there, the other scheme's or
// junk, so that a participant joining afterwards runs the leader's scheme
// and holds the leader's seed, in either scheme.
TEST(MeetingFeatureFlagsThreadsTest, TheLeaderWritesItsFlagsBackOverAForeignValue) {
  struct Case {
    const char* name;
    bool ratchet;  // the leader's scheme
    bool junk;     // junk written, else the other scheme's flags
  };
  const Case cases[] = {
      {"ratchet meeting, flipped to legacy", true, false},
      {"legacy meeting, flipped to the ratchet", false, false},
      {"ratchet meeting, junk", true, true},
      {"legacy meeting, junk", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingBench bench;
    Member& alice = bench.Add("alice");
    Member& bob = bench.Add("bob");
    const MeetingDesc desc = TestHost::Meeting("m1");
    const Seat leader = join(bench, alice, desc, c.ratchet);
    bench.Host().Server().SetLeader("m1", alice.p->Record());
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(leader) && newestHeld(leader) != 0; }));
    const std::vector<uint8_t> own = bench.Host().Server().Stored("m1", "ff");

    MeetingFeatureFlags other;
    other.ratchet.setWebVal(!c.ratchet);
    const std::string bytes = other.ExportToProto();
    const std::vector<uint8_t> foreign =
        c.junk ? test::Versioned({0xff, 0xff})
               : test::Versioned(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    bench.Host().Server().Set(desc, "ff", foreign);
    EXPECT_TRUE(
        bench.Host().PumpUntil([&] { return bench.Host().Server().Stored("m1", "ff") == own; }))
        << "the leader did not write its flags back";

    const Seat follower = join(bench, bob, desc, std::nullopt);
    ASSERT_NE(follower.meeting, nullptr);
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(follower) && newestHeld(follower); }));
    EXPECT_EQ(static_cast<bool>(MeetingTestAccess::Flags(*follower.meeting).ratchet), c.ratchet);
    EXPECT_EQ(ratchetKeyManager(follower), c.ratchet);
    EXPECT_TRUE(sameKey(leader, follower, newestHeld(follower)));
    EXPECT_EQ(ffWrites(bench, bob, "m1"), 0u);
    for (const Seat& s : {leader, follower}) {
      EXPECT_EQ(bench.Host().Journal().Count(s.member->p->Name(), "OnMeetingAborted"), 0u);
      EXPECT_TRUE(bench.Errors(*s.member).empty());
      bench.Main(*s.member,
                 [&](Halcyx&, const std::shared_ptr<Context>& ctx) { s.meeting->Leave(ctx); });
    }
  }
}

// A participant that joins between a foreign "ff" write and the leader's
// answer reads the foreign flags. It hears the leader's write-back before
// its first box and runs the leader's scheme from then on.
TEST(MeetingFeatureFlagsThreadsTest, AJoinerThatReadAForeignValueFollowsTheLeadersWriteBack) {
  for (const bool ratchet : {true, false}) {
    SCOPED_TRACE(ratchet ? "ratchet meeting" : "legacy meeting");
    MeetingBench bench;
    Member& alice = bench.Add("alice");
    Member& bob = bench.Add("bob");
    const MeetingDesc desc = TestHost::Meeting("m1");
    const Seat leader = join(bench, alice, desc, ratchet);
    bench.Host().Server().SetLeader("m1", alice.p->Record());
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(leader) && newestHeld(leader) != 0; }));
    const std::vector<uint8_t> own = bench.Host().Server().Stored("m1", "ff");

    // Alice hears of the foreign value only once bob has read it, and bob
    // takes no box before he has heard her answer.
    alice.p->SetNoticeHook([](const test::Notice& n) {
      return n.kind == test::NoticeKind::kMeetingValueChanged && n.key == "ff"
                 ? test::NoticeVerdict::kHold
                 : test::NoticeVerdict::kDeliver;
    });
    bob.p->SetNoticeHook([](const test::Notice& n) {
      return n.kind == test::NoticeKind::kBulletinBoardPost && n.item.category == "mk"
                 ? test::NoticeVerdict::kHold
                 : test::NoticeVerdict::kDeliver;
    });
    MeetingFeatureFlags other;
    other.ratchet.setWebVal(!ratchet);
    const std::string bytes = other.ExportToProto();
    bench.Host().Server().Set(desc, "ff",
                              test::Versioned(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    const Seat follower = join(bench, bob, desc, std::nullopt);
    ASSERT_NE(follower.meeting, nullptr);
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(follower); }));
    EXPECT_EQ(static_cast<bool>(MeetingTestAccess::Flags(*follower.meeting).ratchet), !ratchet);

    alice.p->SetNoticeHook(nullptr);
    alice.p->ReleaseHeld();
    EXPECT_TRUE(bench.Host().PumpUntil([&] {
      return bench.Host().Server().Stored("m1", "ff") == own &&
             static_cast<bool>(MeetingTestAccess::Flags(*follower.meeting).ratchet) == ratchet;
    })) << "bob did not follow the leader's flags";
    bob.p->SetNoticeHook(nullptr);
    bob.p->ReleaseHeld();
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return newestHeld(follower) != 0; }));
    EXPECT_EQ(static_cast<bool>(MeetingTestAccess::Flags(*follower.meeting).ratchet), ratchet);
    EXPECT_EQ(ratchetKeyManager(follower), ratchet);
    EXPECT_TRUE(sameKey(leader, follower, newestHeld(follower)));
    for (const Seat& s : {leader, follower}) {
      EXPECT_EQ(bench.Host().Journal().Count(s.member->p->Name(), "OnMeetingAborted"), 0u);
      EXPECT_TRUE(bench.Errors(*s.member).empty());
      bench.Main(*s.member,
                 [&](Halcyx&, const std::shared_ptr<Context>& ctx) { s.meeting->Leave(ctx); });
    }
  }
}

// An "ff" written while its leader is leaving has nobody to answer it:
// the new leader writes its flags back as it takes the lead, and a
// participant joining afterwards runs the meeting's scheme.
TEST(MeetingFeatureFlagsThreadsTest, ANewLeaderAnswersAForeignValueWrittenAsTheLeadChanged) {
  for (const bool ratchet : {true, false}) {
    SCOPED_TRACE(ratchet ? "ratchet meeting" : "legacy meeting");
    MeetingBench bench;
    Member& alice = bench.Add("alice");
    Member& bob = bench.Add("bob");
    Member& carol = bench.Add("carol");
    const MeetingDesc desc = TestHost::Meeting("m1");
    const Seat first = join(bench, alice, desc, ratchet);
    bench.Host().Server().SetLeader("m1", alice.p->Record());
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(first) && newestHeld(first) != 0; }));
    const Seat second = join(bench, bob, desc, std::nullopt);
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(second) && newestHeld(second) != 0; }));
    const std::vector<uint8_t> own = bench.Host().Server().Stored("m1", "ff");

    // Alice is on her way out and answers nothing more.
    alice.p->SetNoticeHook([](const test::Notice& n) {
      return n.kind == test::NoticeKind::kMeetingValueChanged && n.key == "ff"
                 ? test::NoticeVerdict::kHold
                 : test::NoticeVerdict::kDeliver;
    });
    MeetingFeatureFlags other;
    other.ratchet.setWebVal(!ratchet);
    const std::string bytes = other.ExportToProto();
    bench.Host().Server().Set(desc, "ff",
                              test::Versioned(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    bench.Settle(*second.meeting);
    ASSERT_TRUE(alice.p->Leave("m1"));
    bench.Host().Server().SetLeader("m1", bob.p->Record());
    EXPECT_TRUE(
        bench.Host().PumpUntil([&] { return bench.Host().Server().Stored("m1", "ff") == own; }))
        << "the new leader did not write its flags back";

    const Seat third = join(bench, carol, desc, std::nullopt);
    ASSERT_NE(third.meeting, nullptr);
    ASSERT_TRUE(bench.Host().PumpUntil([&] { return ready(third) && newestHeld(third) != 0; }));
    EXPECT_EQ(static_cast<bool>(MeetingTestAccess::Flags(*third.meeting).ratchet), ratchet);
    EXPECT_TRUE(sameKey(second, third, newestHeld(third)));
    for (const Seat& s : {second, third}) {
      EXPECT_TRUE(bench.Errors(*s.member).empty());
      bench.Main(*s.member,
                 [&](Halcyx&, const std::shared_ptr<Context>& ctx) { s.meeting->Leave(ctx); });
    }
  }
}

}  // namespace
}  // namespace halcyx
