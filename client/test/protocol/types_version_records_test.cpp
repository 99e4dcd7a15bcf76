// The version record and its export, and the participant, board-item,
// statistics and audit records.

#include <gtest/gtest.h>

#include <string>

#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/semver.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Unhex;
using types_test::Wire;

TEST(TypesSemVer, LibraryVersionExportsWithAllPartsPresent) {
  EXPECT_EQ(halcyx::g_semversion.printf(), "1.17.0");
  const SemVer v = halcyx::g_semversion.Export();
  // IsInitialized holds once major, minor and patch have all been set, so Export must set the
  // patch even though it is 0.
  EXPECT_TRUE(v.IsInitialized());
  EXPECT_TRUE(v.has_patch());
  EXPECT_FALSE(v.has_spare_fields());
  EXPECT_FALSE(v.has_spare_bytes());
  // The present patch 0 is on the wire but not in the hash.
  EXPECT_EQ(Wire(v), "080110111800");
  ExpectDizu(v, "a2 01 01 02 11");
}

// The rows step through the integer sizes of the hash: 22 fits in the head byte (16), 24 needs one
// more byte (18 18), 256 two (19 0100) and 65536 four (1a 00010000). In 0.0.0 the wire keeps three
// zeros while the hash is the empty map. The last row would print as a negative number if major
// were treated as signed.
TEST(TypesSemVer, PrintAndExport) {
  struct Case {
    halcyx::SemVer version;
    const char* text;
    const char* wire;
    const char* dizu;
  } cases[] = {
      {{0, 0, 0}, "0.0.0", "080010001800", "a0"},
      {{1, 22, 3}, "1.22.3", "080110161803", "a3 01 01 02 16 03 03"},
      {{24, 256, 65536},
       "24.256.65536",
       "0818108002188080 04",
       "a3 01 1818 02 190100 03 1a00010000"},
      {{4294967295u, 0, 1}, "4294967295.0.1", "08ffffffff0f10001801", "a2 01 1affffffff 03 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.version.printf(), c.text);
    const SemVer m = c.version.Export();
    EXPECT_TRUE(m.IsInitialized());
    EXPECT_EQ(Wire(m), types_test::Compact(c.wire));
    ExpectDizu(m, c.dizu);
  }
}

TEST(TypesRecords, ParticipantBoardItemAndAuditTexts) {
  Participant p;
  p.set_text_1("abc");
  ExpectDizu(p, "a1 01 63 616263");

  AuditableEvent e;
  e.set_text_2("abc");
  ExpectDizu(e, "a1 02 63 616263");

  // The hash separates text from bytes where the wire does not. text_2 "t" hashes as 61 74 and
  // data_3 "d" as 41 64, but both are written with wire type 2. A change of a field between string
  // and bytes would therefore leave the wire alone and alter the hash.
  BulletinBoardItem item;
  item.mutable_author();
  ExpectDizu(item, "a1 01 a0");
  item.set_text_2("t");
  item.set_data_3("d");
  item.mutable_author()->set_text_2("x");
  ExpectDizu(item, "a3 01 a1 02 6178 02 6174 03 4164");
  EXPECT_EQ(Wire(item),
            "0a03120178"
            "120174"
            "1a0164");
}

TEST(TypesRecords, StatisticsCounts) {
  ServerStatsKeyCounts c;
  // 2^32 is the first value that needs the eight-byte head 1b. Its varint is 80 80 80 80 10; the
  // second 10 in the expected wire is already the tag of count_2, whose value is the 00 on the
  // next line.
  c.set_count_1(uint64_t{1} << 32);
  ExpectDizu(c, "a1 01 1b 0000000100000000");
  c.set_count_2(0);
  ExpectDizu(c, "a1 01 1b 0000000100000000");  // explicit 0 adds nothing
  EXPECT_EQ(Wire(c),
            "08808080801010"
            "00");
}

TEST(TypesRecords, AuditEventFieldsInOrder) {
  AuditableEvent e;
  e.mutable_time()->set_unix_nanos(0);
  ExpectDizu(e, "a1 01 a0");

  // The fields are set from number 9 down to 1, so the ascending keys in the hash cannot come from
  // the order of the calls. a9 opens the map of nine pairs.
  AuditableEvent full;
  full.mutable_call_session_id()->set_value("c");
  full.mutable_device_key_revoked()->set_value("r");
  full.mutable_meeting_uuid()->set_value("u");
  full.mutable_meeting_id()->set_value("m");
  full.mutable_device_key()->set_value("k");
  full.mutable_device_id()->set_value("d");
  full.mutable_uid()->set_value("i");
  full.set_text_2("t");
  full.mutable_time()->set_unix_nanos(1);
  ExpectDizu(full,
             "a9 01 a10101 02 6174 03 a1016169 04 a1016164 05 a101416b 06 a101616d 07 a1016175"
             " 08 a1014172 09 a1016163");
  AuditableEvent back;
  ASSERT_TRUE(back.ParseFromString(full.SerializeAsString()));
  EXPECT_EQ(Encoding(back), Encoding(full));
  // Field 1 also comes first on the wire: 0a 02 is the time with two bytes, and 08 01 is its value
  // 1.
  EXPECT_EQ(Wire(full).substr(0, 8), "0a020801");
}

TEST(TypesRecords, UnknownFieldsAreKeptAndNotHashed) {
  ServerStatsKeyCounts c;
  // 58 01 is field 11 as a varint, placed between the two known counts. It moves behind them when
  // written and is missing from the hashed map, which has two pairs.
  ASSERT_TRUE(c.ParseFromString(Unhex("08 05 58 01 10 06")));
  EXPECT_EQ(Wire(c),
            "08051006"
            "5801");
  ExpectDizu(c, "a2 01 05 02 06");
}

}  // namespace
