// The meeting's feature flags: which source a flag's value comes from, the
// "ff" record a first leader writes, what a participant adopts from one, and
// the text form.

#include "meeting/meeting_feature_flags.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"
#include "protocol/feature_flags/feature_flags_record.h"

namespace halcyx {
namespace {

using Flag = MeetingFeatureFlags::Flag;

std::string record(const std::vector<std::pair<std::string, bool>>& flags) {
  return feature_flags::ExportFeatureFlags(flags);
}

TEST(MeetingFeatureFlags, TheFirstSourcePresentDecides) {
  struct Case {
    const char* name;
    std::optional<bool> meeting, test, web;
    bool expected;
  } cases[] = {
      {"nothing set: the default", std::nullopt, std::nullopt, std::nullopt, false},
      {"web value", std::nullopt, std::nullopt, true, true},
      {"test value over web value", std::nullopt, false, true, false},
      {"meeting value over web value", false, std::nullopt, true, false},
      {"meeting value over test value", true, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingFeatureFlags flags;
    // setForTest also sets the meeting value and the default; reset takes
    // the meeting value back, leaving a pure test value.
    if (c.test) {
      flags.ratchet.setForTest(*c.test);
      flags.ratchet.reset();
    }
    if (c.web) flags.ratchet.setWebVal(*c.web);
    if (c.meeting) flags.ratchet.setMeetingVal(*c.meeting);
    EXPECT_EQ(static_cast<bool>(flags.ratchet), c.expected);
  }
}

TEST(MeetingFeatureFlags, OneRatchetFlagThatDefaultsToOff) {
  MeetingFeatureFlags flags;
  EXPECT_EQ(flags.ratchet.name(), "ratchet");
  EXPECT_FALSE(flags.ratchet);
  EXPECT_EQ(flags.desc(), "ratchet=false");
  flags.ratchet.setWebVal(true);
  EXPECT_EQ(flags.desc(), "ratchet=true");
}

// A first leader publishes its host's choice, or off when its host chose
// nothing: the record bytes are those of the "ff" value peers read.
TEST(MeetingFeatureFlags, ExportWritesTheCurrentValueOfEveryFlag) {
  MeetingFeatureFlags flags;
  // 0a 0b: the map entry; 0a 07 "ratchet"; 10 00 / 10 01: the value.
  EXPECT_EQ(hexEncode(flags.ExportToProto()), "0a0b0a07726174636865741000");
  flags.ratchet.setWebVal(true);
  EXPECT_EQ(hexEncode(flags.ExportToProto()), "0a0b0a07726174636865741001");
  flags.ratchet.setMeetingVal(false);
  EXPECT_EQ(hexEncode(flags.ExportToProto()), "0a0b0a07726174636865741000");
}

TEST(MeetingFeatureFlags, ImportAdoptsOnlyTheFlagsTheRecordNames) {
  struct Case {
    const char* name;
    std::string bytes;
    bool local_web;
    bool expected;
  } cases[] = {
      // A follower whose host chose off runs the leader's on, and the other
      // way round: the meeting value outranks the web value.
      {"leader on, follower off", record({{"ratchet", true}}), false, true},
      {"leader off, follower on", record({{"ratchet", false}}), true, false},
      {"no entry for ratchet", record({{"other", true}}), true, true},
      {"an unknown name beside ratchet", record({{"ratchet", false}, {"Ratchet", true}}), true,
       false},
      {"an empty record", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeetingFeatureFlags flags;
    flags.ratchet.setWebVal(c.local_web);
    flags.ImportFromProto(c.bytes);
    EXPECT_EQ(static_cast<bool>(flags.ratchet), c.expected);
  }
}

TEST(MeetingFeatureFlags, AGarbledRecordIsRefusedAndChangesNothing) {
  MeetingFeatureFlags flags;
  flags.ratchet.setMeetingVal(true);
  for (const std::string& bytes :
       {hexDecodeToString("0a"), hexDecodeToString("0a0b0a0772"), hexDecodeToString("ff")}) {
    SCOPED_TRACE(hexEncode(bytes));
    try {
      flags.ImportFromProto(bytes);
      ADD_FAILURE() << "imported";
    } catch (const ProtobufParseException& e) {
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(std::string(e.what()), "6001: parsing message error: client.FeatureFlags");
    }
    EXPECT_TRUE(flags.ratchet);
  }
}

// What a round trip carries: a follower that adopts the export of a leader
// ends with the leader's values.
TEST(MeetingFeatureFlags, AFollowerAdoptsWhatTheLeaderExports) {
  for (bool leader_web : {false, true}) {
    SCOPED_TRACE(leader_web);
    MeetingFeatureFlags leader, follower;
    leader.ratchet.setWebVal(leader_web);
    follower.ratchet.setWebVal(!leader_web);
    follower.ImportFromProto(leader.ExportToProto());
    EXPECT_EQ(static_cast<bool>(follower.ratchet), leader_web);
    EXPECT_EQ(follower.desc(), leader.desc());
  }
}

TEST(MeetingFeatureFlags, ResetDropsOnlyTheMeetingValue) {
  MeetingFeatureFlags flags;
  flags.ratchet.setWebVal(true);
  flags.ImportFromProto(record({{"ratchet", false}}));
  EXPECT_FALSE(flags.ratchet);
  flags.Reset();
  EXPECT_TRUE(flags.ratchet);  // the web value again
}

// setForTest outranks whatever was adopted, and a reset afterwards still
// leaves the test value above the web value.
TEST(MeetingFeatureFlags, SetForTestOutlastsAReset) {
  MeetingFeatureFlags flags;
  flags.ratchet.setWebVal(true);
  flags.ImportFromProto(record({{"ratchet", true}}));
  EXPECT_TRUE(flags.ratchet);
  flags.ratchet.setForTest(false);
  EXPECT_FALSE(flags.ratchet);
  flags.ratchet.reset();
  EXPECT_FALSE(flags.ratchet);
  flags.Reset();
  EXPECT_FALSE(flags.ratchet);
  EXPECT_EQ(flags.desc(), "ratchet=false");
}

TEST(MeetingFeatureFlags, AFlagJoinsTheRegistryItIsGiven) {
  std::vector<Flag*> registry;
  Flag a(&registry, "HALCYX_FF_A", "a", true);
  Flag b(&registry, "HALCYX_FF_B", "b", false);
  EXPECT_EQ(registry, (std::vector<Flag*>{&a, &b}));
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
}

// The flags are read on the media, heartbeat and rekey threads while the
// meeting's worker adopts the "ff" value; ThreadSanitizer checks the locks.
TEST(MeetingFeatureFlagsThreads, ReadersRunWhileTheValueIsAdopted) {
  MeetingFeatureFlags flags;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)static_cast<bool>(flags.ratchet);
        (void)flags.desc();
      }
    });
  }
  const std::string on = record({{"ratchet", true}});
  for (int i = 0; i < 200; ++i) {
    flags.ratchet.setWebVal(i % 2 == 0);
    flags.ImportFromProto(on);
    flags.Reset();
    (void)flags.ExportToProto();
  }
  flags.ImportFromProto(on);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_TRUE(flags.ratchet);
}

}  // namespace
}  // namespace halcyx
