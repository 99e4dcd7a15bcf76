#include "foundation/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyx {
namespace {

using ::testing::ElementsAre;

TEST(MeetingDescTest, PrintfShortShowsFiveCharactersOfTheMeetingId) {
  struct Case {
    std::string mid;
    int type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"abcdefgh", 0, "mid:abcde typ: master"}, {"abcde", 1, "mid:abcde typ: boroom"},
      {"ab", 2, "mid:ab typ: greenroom"},       {"", 3, "mid: typ: ???"},
      {"xyz12345", -1, "mid:xyz12 typ: ???"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MeetingDesc desc;
    desc.meeting_number = "98765";  // never part of the short form
    desc.mid = c.mid;
    desc.type = static_cast<MeetingType>(c.type);
    EXPECT_EQ(desc.printf_short(), c.text);
  }
}

TEST(JoinStringsTest, PutsTheSeparatorOnlyBetweenElements) {
  struct Case {
    std::vector<std::string> parts;
    const char* separator;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, ", ", ""},
      {{"a"}, ", ", "a"},
      {{"a", "b"}, ", ", "a, b"},
      {{"a", "", "c"}, ",", "a,,c"},
      {{"x", "y"}, "", "xy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(joinStrings(c.parts, c.separator), c.text);
  }
}

TEST(RecordsTest, ConstructorsAndDefaults) {
  MeetingParticipant sender;
  sender.u = MeetingUserID({0x00, 0x41});
  sender.hwid = "hw";
  const BulletinBoardItem item(sender, "pkp", {0x01, 0x02});
  EXPECT_EQ(item.sender.hwid, "hw");
  EXPECT_EQ(item.category, "pkp");
  EXPECT_THAT(item.payload, ElementsAre(0x01, 0x02));
  EXPECT_EQ(item.reserved, 0u);
  EXPECT_EQ(sender.u.toString(), std::string("\x00"
                                             "A",
                                             2));

  const InitUserPersistentAuthOptions options;
  EXPECT_FALSE(options.is_ephemeral || options.is_anonymous || options.is_guest_retry ||
               options.hide_email);
  EXPECT_TRUE(options.email_opts.empty());
  EXPECT_TRUE(options.device_name.empty());
  EXPECT_EQ(options.device_type, DeviceTypeNone);

  const UserID uid("u-1");
  EXPECT_EQ(uid, "u-1");
}

}  // namespace
}  // namespace halcyx
