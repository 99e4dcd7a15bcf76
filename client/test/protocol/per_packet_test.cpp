// The per-packet key seed's binding material and the schema-only box: exact
// encodings and digests, presence of set-but-empty fields, and the raw user
// id bytes hashed under a text-string head.

#include "protocol/per_packet/per_packet_key_seed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/types_test_util.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Hex;
using types_test::Unhex;
using types_test::Wire;

MeetingDesc Meeting(const std::string& number, const std::string& uuid) {
  MeetingDesc d;
  d.meeting_number = number;
  d.mid = uuid;
  d.type = MeetingTypeBreakoutRoom;  // the type takes no part
  return d;
}

MeetingUserID UserId(const std::string& hex) {
  const std::string bytes = Unhex(hex);
  return MeetingUserID(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

TEST(PerPacketKeySeedMeta, KnownAnswers) {
  struct Case {
    const char* name;
    MeetingDesc meeting;
    MeetingUserID user;
    const char* encoding;
  } cases[] = {
      {"all empty: set but absent", Meeting("", ""), UserId(""), "a0"},
      // Not UTF-8, hashed unchanged under a text-string head (62, not 42).
      {"user id ff 00 only", Meeting("", ""), UserId("ff00"), "a1 03 62 ff 00"},
      {"meeting number m only", Meeting("m", ""), UserId(""), "a1 01 61 6d"},
      {"all three", Meeting("1", "u"), UserId("ff"), "a3 01 61 31 02 61 75 03 61 ff"},
      {"24-character UUID", Meeting("", std::string(24, 'x')), UserId(""),
       "a1 02 78 18 787878787878787878787878787878787878787878787878"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectDizu(MakePerPacketKeySeedMetaMaterial(c.meeting, c.user), c.encoding);
    const auto hash = perPacketKeySeedMetaHash(c.meeting, c.user);
    EXPECT_EQ(Hex(std::string(hash.begin(), hash.end())),
              types_test::Sha256Hex(Unhex(Compact(c.encoding))));
  }
}

TEST(PerPacketKeySeedMeta, BuilderSetsAllThreeFieldsEvenWhenEmpty) {
  const auto material = MakePerPacketKeySeedMetaMaterial(Meeting("", ""), UserId(""));
  EXPECT_EQ(Wire(material), "0a0012001a00");
  EXPECT_FALSE(material.has_spare_fields_broken_do_not_use());
  EXPECT_FALSE(material.has_spare_bytes());
}

TEST(PerPacketKeySeedMeta, EachInputHasItsOwnPlace) {
  const auto base = perPacketKeySeedMetaHash(Meeting("12", "ab"), UserId("01"));
  // Number and UUID swapped, the user id moved into the UUID: all differ.
  EXPECT_NE(perPacketKeySeedMetaHash(Meeting("ab", "12"), UserId("01")), base);
  EXPECT_NE(perPacketKeySeedMetaHash(Meeting("12", "ab\x01"), UserId("")), base);
  EXPECT_NE(perPacketKeySeedMetaHash(Meeting("12", "ab"), UserId("02")), base);
  EXPECT_EQ(perPacketKeySeedMetaHash(Meeting("12", "ab"), UserId("01")), base);
}

TEST(PerPacketKeySeedBox, ZeroIsWrittenButNotHashed) {
  client::PerPacketKeySeedBox box;
  box.set_value_2(0);
  EXPECT_EQ(Wire(box), "1000");
  ExpectDizu(box, "a0");

  box.set_value_2(300);
  ExpectDizu(box, "a1 02 19 01 2c");
  box.set_value_2(0xffffffffu);  // a 32-bit value never takes the 8-byte head
  ExpectDizu(box, "a1 02 1a ff ff ff ff");

  box.set_data_1("\x05", 1);
  box.set_value_2(1);
  box.mutable_spare_fields_broken_do_not_use();
  box.set_spare_bytes("z");
  ExpectDizu(box, "a4 01 41 05 02 01 0e a0 0f 41 7a");
}

TEST(PerPacketKeySeedBox, UndefinedFieldsSurviveButAreNotHashed) {
  // Field 2 sent as length-delimited and a field 9 are both kept raw, after
  // the known field 1.
  const std::string in = Unhex("12 01 00 0a 01 07 48 01");
  client::PerPacketKeySeedBox box;
  ASSERT_TRUE(box.ParseFromString(in));
  EXPECT_FALSE(box.has_value_2());
  EXPECT_EQ(Wire(box),
            "0a0107"
            "120100"
            "4801");
  ExpectDizu(box, "a1 01 41 07");
}

}  // namespace
}  // namespace halcyx
