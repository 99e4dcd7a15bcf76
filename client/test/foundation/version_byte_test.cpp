/*
 * Checks the single version byte that goes in front of a message: the writer adds 0x01, and the
 * readers accept only that value and remove it. The readers differ in what they do with the input:
 * some return a stripped copy, one strips through a pointer, and one rebuilds a board item.
 * Refusals share one exception type, whose version and text are checked through a table.
 */
#include "foundation/version_byte.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/errors.h"

namespace halcyx {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

const char kEmpty[] = "Received an empty message with no version";
const char kUnknown2[] = "Received a message with an unknown version: 2";

TEST(VersionByteTest, PrependAndStripRoundTrip) {
  EXPECT_THAT(prependLatestVersion({}), ElementsAre(0x01));
  EXPECT_THAT(prependLatestVersion({0xAA, 0xBB}), ElementsAre(0x01, 0xAA, 0xBB));
  EXPECT_TRUE(checkAndStripVersion(Bytes{0x01}).empty());
  // Only one byte is removed: the payload itself starts with 0x01, which must survive the round
  // trip.
  EXPECT_THAT(checkAndStripVersion(prependLatestVersion({0x01, 0x02})), ElementsAre(0x01, 0x02));
  // This reader takes an empty message as an empty payload, where checkAndStripVersion throws.
  EXPECT_TRUE(checkAndStripVersionAllowEmpty({}).empty());
  EXPECT_THAT(checkAndStripVersionAllowEmpty({0x01, 0x07}), ElementsAre(0x07));

  const Bytes input = {0x01, 0x09};
  EXPECT_THAT(checkAndStripVersion(input), ElementsAre(0x09));
  EXPECT_THAT(input, ElementsAre(0x01, 0x09));  // the input is not touched
}

TEST(VersionByteTest, GetAndStripVersionStripsInPlaceOrLeavesUntouched) {
  Bytes blob = {0x01, 0x02, 0x03};
  EXPECT_EQ(getAndStripVersion(&blob), 1u);
  EXPECT_THAT(blob, ElementsAre(0x02, 0x03));

  Bytes bad = {0x02, 0x03};
  EXPECT_THROW(getAndStripVersion(&bad), ProtoMessageVersionException);
  // The version is checked before anything is erased, so a caller that catches the exception still
  // holds the full message.
  EXPECT_THAT(bad, ElementsAre(0x02, 0x03));
}

TEST(VersionByteTest, ReadersRefuseMissingOrUnknownVersions) {
  struct Case {
    const char* name;
    // The readers take different arguments, so each row wraps its call in a closure.
    std::function<void()> read;
    uint32_t version;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", [] { checkAndStripVersion(Bytes{}); }, 0, kEmpty},
      {"version 2",
       [] {
         checkAndStripVersion(Bytes{0x02, 0x00});
       },
       2, kUnknown2},
      // A zero first byte reads as "no version", the same text as empty.
      {"version 0",
       [] {
         checkAndStripVersion(Bytes{0x00, 0x01});
       },
       0, kEmpty},
      {"version 255", [] { checkAndStripVersion(Bytes{0xFF}); }, 255,
       "Received a message with an unknown version: 255"},
      {"allow empty, version 2", [] { checkAndStripVersionAllowEmpty(Bytes{0x02}); }, 2, kUnknown2},
      {"get and strip, empty",
       [] {
         Bytes b;
         getAndStripVersion(&b);
       },
       0, kEmpty},
      {"board item, empty", [] { checkAndStripVersion(BulletinBoardItem({}, "pkp", {})); }, 0,
       kEmpty},
      {"board item, version 2", [] { checkAndStripVersion(BulletinBoardItem({}, "pkp", {0x02})); },
       2, kUnknown2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "accepted";
    } catch (const ProtoMessageVersionException& e) {
      // The exception carries the byte as read, and 0 when the message was empty.
      EXPECT_EQ(e.version(), c.version);
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 1);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(VersionByteTest, BoardItemKeepsSenderAndCategory) {
  MeetingParticipant sender;
  sender.u = MeetingUserID({0x10, 0x20});
  sender.uqid = 77;
  sender.hwid = "hw";
  sender.profile.un = "name";
  BulletinBoardItem item(sender, "ist", {0x01, 0xAA});
  // A non-zero value here shows whether the result is a copy: sender and category are carried
  // over, this field is not.
  item.reserved = 9;

  const BulletinBoardItem out = checkAndStripVersion(item);
  EXPECT_THAT(out.payload, ElementsAre(0xAA));
  EXPECT_EQ(out.category, "ist");
  EXPECT_EQ(out.sender.u, sender.u);
  EXPECT_EQ(out.sender.uqid, 77u);
  EXPECT_EQ(out.sender.hwid, "hw");
  EXPECT_EQ(out.sender.profile.un, "name");
  EXPECT_EQ(out.reserved, 0u);  // a new item, not a copy
  EXPECT_THAT(item.payload, ElementsAre(0x01, 0xAA));
}

}  // namespace
}  // namespace halcyx
