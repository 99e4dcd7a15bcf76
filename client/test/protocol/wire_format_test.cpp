// The wire-format rules that signatures and hashes rely on, shown on messages
// of the shared value schema: presence by has-bit, field order, unpacked
// writing, unknown fields, wrong wire types, enum ranges and required fields.

#include <gtest/gtest.h>

#include <string>

#include "protocol/halcyxd/v1/types.pb.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using types_test::Encoding;
using types_test::Hex;
using types_test::Unhex;
using types_test::Wire;

TEST(WireFormat, HasBitAloneDecidesWhatIsWritten) {
  CloudID zero;
  zero.set_value(0);
  CloudID unset;
  EXPECT_EQ(Wire(zero), "0800");
  EXPECT_EQ(Wire(unset), "");
  // The canonical hash looks at the value, not the has-bit.
  EXPECT_EQ(Encoding(zero), Encoding(unset));

  UserID empty;
  empty.set_value("");
  EXPECT_EQ(Wire(empty), "0a00");

  // A value left behind by clear_ is not written.
  UserID cleared;
  cleared.set_value("abc");
  cleared.clear_value();
  EXPECT_EQ(Wire(cleared), "");
}

TEST(WireFormat, RepeatedScalarsAreWrittenUnpackedAndReadInBothForms) {
  // Spare fields of a record: uint64_values [5, 6] arrive packed (2A 02 05 06).
  Lifespan packed;
  ASSERT_TRUE(packed.ParseFromString(Unhex("72 04 2a 02 05 06")));
  ASSERT_EQ(packed.spare_fields_broken_do_not_use().uint64_values_size(), 2);
  EXPECT_EQ(packed.spare_fields_broken_do_not_use().uint64_values(0), 5u);
  EXPECT_EQ(packed.spare_fields_broken_do_not_use().uint64_values(1), 6u);
  EXPECT_EQ(Wire(packed), "720428052806");

  // The unpacked form reads the same and appends across both forms in order.
  Lifespan mixed;
  ASSERT_TRUE(mixed.ParseFromString(Unhex("72 06 28 05 2a 02 06 07")));
  EXPECT_EQ(Wire(mixed), "7206280528062807");
  EXPECT_EQ(Encoding(packed), "a10ea105820506");
}

TEST(WireFormat, NegativeIntegersTakeTenBytes) {
  Lifespan with_int32;
  with_int32.mutable_spare_fields_broken_do_not_use()->add_int32_values(-1);
  EXPECT_EQ(Wire(with_int32), "720b10ffffffffffffffffff01");
  Lifespan back;
  ASSERT_TRUE(back.ParseFromString(with_int32.SerializeAsString()));
  EXPECT_EQ(back.spare_fields_broken_do_not_use().int32_values(0), -1);

  UTCTime t;
  t.set_unix_nanos(-1);
  EXPECT_EQ(Wire(t), "08ffffffffffffffffff01");
}

TEST(WireFormat, KnownFieldsInNumberOrderThenUnknownFields) {
  // Field 2, an unknown field 9, field 1: known fields come out sorted, the
  // unknown bytes last and unchanged.
  Participant p;
  ASSERT_TRUE(p.ParseFromString(Unhex("12 01 62 48 05 0a 01 61")));
  EXPECT_EQ(p.text_1(), "a");
  EXPECT_EQ(p.text_2(), "b");
  EXPECT_EQ(Wire(p),
            "0a0161120162"
            "4805");

  // Sub-messages too: a bundle read with user_id first is written 1, 2, 3, 4.
  DeviceKeyAuthBundle b;
  ASSERT_TRUE(b.ParseFromString(Unhex("22 03 0a 01 75 1a 00 12 02 08 01 0a 00")));
  EXPECT_EQ(Wire(b),
            "0a00"
            "12020801"
            "1a00"
            "22030a0175");
}

TEST(WireFormat, MergeAppendsUnknownFieldsAndClearDropsThem) {
  Participant a;
  ASSERT_TRUE(a.ParseFromString(Unhex("0a 01 61 48 05")));
  Participant b;
  ASSERT_TRUE(b.ParseFromString(Unhex("12 01 62 50 06")));
  a.MergeFrom(b);
  EXPECT_EQ(Wire(a),
            "0a0161120162"
            "4805"
            "5006");
  // Unknown bytes never reach the hash.
  Participant plain;
  plain.set_text_1("a");
  plain.set_text_2("b");
  EXPECT_EQ(Encoding(a), Encoding(plain));

  a.Clear();
  EXPECT_EQ(Wire(a), "");
}

TEST(WireFormat, MergeRules) {
  // Singular scalars and strings: the later value wins; sub-messages merge;
  // repeated fields append. Both inside one input and through MergeFrom.
  Participant p;
  ASSERT_TRUE(p.ParseFromString(Unhex("0a 01 61 0a 01 62")));
  EXPECT_EQ(p.text_1(), "b");

  Lifespan l;
  ASSERT_TRUE(l.ParseFromString(Unhex("0a 02 08 01 0a 00")));
  EXPECT_EQ(l.start().unix_nanos(), 1);

  CloudRegistry r;
  r.add_entries()->mutable_cloud_id()->set_value(2);
  CloudRegistry other;
  other.add_entries()->mutable_cloud_name()->set_name("x");
  r.MergeFrom(other);
  ASSERT_EQ(r.entries_size(), 2);
  EXPECT_EQ(r.entries(0).cloud_id().value(), 2u);
  EXPECT_EQ(r.entries(1).cloud_name().name(), "x");

  // CopyFrom onto itself keeps the message.
  r.CopyFrom(r);
  EXPECT_EQ(r.entries_size(), 2);
}

TEST(WireFormat, WrongWireTypeIsKeptAsUnknown) {
  struct Case {
    const char* name;
    google::protobuf::MessageLite* message;
    const char* input;
  };
  UserID user;        // field 1 is length-delimited; a varint arrives
  UTCTime time;       // field 1 is a varint; a length-delimited value arrives
  Lifespan lifespan;  // field 1 is a sub-message; a varint arrives
  Version version;    // field 1 is a varint; a fixed64 arrives
  const Case cases[] = {
      {"UserID", &user, "08 05"},
      {"UTCTime", &time, "0a 01 41"},
      {"Lifespan", &lifespan, "08 05"},
      {"Version", &version, "09 01 02 03 04 05 06 07 08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(Unhex(c.input)));
    EXPECT_EQ(Hex(c.message->SerializeAsString()), types_test::Compact(c.input));
  }
  EXPECT_FALSE(user.has_value());
  EXPECT_FALSE(time.has_unix_nanos());
  EXPECT_FALSE(lifespan.has_start());
  EXPECT_FALSE(version.has_value());
  EXPECT_EQ(Encoding(lifespan), "a0");
}

TEST(WireFormat, EnumOutsideItsRangeIsKeptAsUnknownVarint) {
  SigchainToken t;
  ASSERT_TRUE(t.ParseFromString(Unhex("10 07 0a 01 78")));
  EXPECT_FALSE(t.has_token_type());
  EXPECT_EQ(t.token_type(), SigchainToken::VAK);
  EXPECT_EQ(Wire(t),
            "0a0178"
            "1007");

  // A negative number keeps its ten-byte form.
  ASSERT_TRUE(t.ParseFromString(Unhex("10 ff ff ff ff ff ff ff ff ff 01")));
  EXPECT_FALSE(t.has_token_type());
  EXPECT_EQ(Wire(t), "10ffffffffffffffffff01");

  // The highest valid value is taken.
  ASSERT_TRUE(t.ParseFromString(Unhex("10 04")));
  EXPECT_TRUE(t.has_token_type());
  EXPECT_EQ(t.token_type(), SigchainToken::DEVICE_AUTH_TOKEN);
}

TEST(WireFormat, SemVerRequiresAllThreeParts) {
  struct Case {
    const char* input;
    bool initialised;
  } cases[] = {
      {"08 01 10 11 18 00", true},  {"08 00 10 00 18 00", true},  // present zeros count
      {"08 01 10 11", false},       {"10 11 18 00", false},      {"", false},
      {"08 01 10 11 7a 00", false},  // spare fields do not stand in for a part
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    SemVer v;
    EXPECT_EQ(v.ParseFromString(Unhex(c.input)), c.initialised);
    SemVer partial;
    ASSERT_TRUE(partial.ParsePartialFromString(Unhex(c.input)));
    EXPECT_EQ(partial.IsInitialized(), c.initialised);
  }

  SemVer missing;
  missing.set_major(1);
  missing.set_minor(17);
  EXPECT_FALSE(missing.IsInitialized());
  missing.set_patch(0);
  EXPECT_TRUE(missing.IsInitialized());
}

TEST(WireFormat, MalformedInputFailsToParse) {
  struct Case {
    const char* name;
    const char* input;
  } cases[] = {
      {"truncated length", "0a"},
      {"length past the end", "0a 05 61 62"},
      {"truncated varint", "08 80"},
      {"varint longer than ten bytes", "18 ff ff ff ff ff ff ff ff ff ff 01"},
      {"zero tag", "00"},
      {"end-group tag", "0c"},
      {"malformed sub-message", "0a 02 0a 05"},
      {"end-group inside a sub-message", "0a 01 0c"},
      {"truncated tag", "f8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lifespan l;
    EXPECT_FALSE(l.ParseFromString(Unhex(c.input)));
  }
}

TEST(WireFormat, EmptyInputParsesToAnEmptyMessage) {
  Lifespan l;
  l.mutable_start()->set_unix_nanos(5);
  ASSERT_TRUE(l.ParseFromString(""));  // parsing clears first
  EXPECT_FALSE(l.has_start());
  EXPECT_EQ(Wire(l), "");
}

}  // namespace
