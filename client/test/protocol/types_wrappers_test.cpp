// One-field value wrappers: wire form, presence, integer widths and what a
// wrapper does with input that is not its value.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/halcyxd/v1/types.pb.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using types_test::Encoding;
using types_test::Hex;
using types_test::Unhex;
using types_test::Wire;

TEST(TypesWrappers, UserIDWireFormAndName) {
  UserID u;
  u.set_value("abc");
  EXPECT_EQ(Wire(u), "0a03616263");
  EXPECT_EQ(u.GetTypeName(), "halcyxd.v1.UserID");
  EXPECT_EQ(VTTType().GetTypeName(), "halcyxd.v1.VTTType");
}

// A value set to "" is written as a tag and length 0, and reading that back turns the has-bit on
// again. An untouched message writes nothing, so empty and absent stay distinct across the wire.
TEST(TypesWrappers, EmptyValuePresenceRoundTrips) {
  UserID set_empty;
  set_empty.set_value("");
  EXPECT_EQ(Wire(set_empty), "0a00");

  UserID parsed;
  ASSERT_TRUE(parsed.ParseFromString(Unhex("0a 00")));
  EXPECT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed.value(), "");

  EXPECT_EQ(Wire(UserID()), "");
}

// Length-delimited wrappers: one row per type, checked the same way.
struct DelimitedRow {
  const char* name;
  // Makes a fresh message of the row's type, owned by the caller through the base class.
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  // MessageLite has no has_value or value, so these two functions reach them through a cast. They
  // may be given only a message that the same row's make produced.
  std::function<bool(const google::protobuf::MessageLite&)> has_value;
  std::function<std::string(const google::protobuf::MessageLite&)> value;
};

// Builds the row for one wrapper type. The lambdas capture nothing; T alone fixes the type they
// create and cast to. The cast is static and unchecked, so mixing the functions of two rows would
// be undefined behaviour.
template <typename T>
DelimitedRow D(const char* name) {
  return DelimitedRow{
      name, [] { return std::make_unique<T>(); },
      [](const google::protobuf::MessageLite& m) { return static_cast<const T&>(m).has_value(); },
      [](const google::protobuf::MessageLite& m) { return static_cast<const T&>(m).value(); }};
}

// A type fits here if its field 1 is a string or bytes field called value and it has no declared
// field 2, since the test below expects field 2 to come back unchanged after the value.
std::vector<DelimitedRow> DelimitedRows() {
  return {
      D<Curve25519PublicKey>("Curve25519PublicKey"),
      D<EdDSASignature>("EdDSASignature"),
      D<EdDSAPublicKey>("EdDSAPublicKey"),
      D<EdDSAPrivateKey>("EdDSAPrivateKey"),
      D<ECDSAP256Signature>("ECDSAP256Signature"),
      D<ECDSAP256PublicKey>("ECDSAP256PublicKey"),
      D<Ciphertext>("Ciphertext"),
      D<UserID>("UserID"),
      D<GroupID>("GroupID"),
      D<DeviceID>("DeviceID"),
      D<EmailAddress>("EmailAddress"),
      D<PhoneNumber>("PhoneNumber"),
      D<ExtensionNumber>("ExtensionNumber"),
      D<MeetingUUID>("MeetingUUID"),
      D<MeetingUserID>("MeetingUserID"),
      D<MeetingID>("MeetingID"),
      D<CallSessionID>("CallSessionID"),
      D<KeyWrappingKey>("KeyWrappingKey"),
      D<AuthToken>("AuthToken"),
      D<IdentitySharingKey>("IdentitySharingKey"),
      D<Hash>("Hash"),
      D<AccountID>("AccountID"),
      D<ADN>("ADN"),
      D<GroupCapability>("GroupCapability"),
      D<OCSP>("OCSP"),
  };
}

TEST(TypesWrappers, OtherFieldsFollowTheValue) {
  for (const auto& row : DelimitedRows()) {
    SCOPED_TRACE(row.name);
    auto m = row.make();
    // Field 2 after the value: kept and written again after field 1.
    ASSERT_TRUE(m->ParseFromString(Unhex("0a 01 41 12 01 42")));
    EXPECT_TRUE(row.has_value(*m));
    // The cast functions return a copy as std::string, so string and bytes wrappers compare alike.
    EXPECT_EQ(row.value(*m), "A");
    EXPECT_EQ(Hex(m->SerializeAsString()), "0a0141120142");

    // Field 1 as a varint is not the value.
    ASSERT_TRUE(m->ParseFromString(Unhex("08 05")));
    EXPECT_FALSE(row.has_value(*m));
    EXPECT_EQ(row.value(*m), "");
    // The message is the one parsed above. Parsing clears it first, so neither "A" nor the old
    // field 2 shows up in these bytes.
    EXPECT_EQ(Hex(m->SerializeAsString()), "0805");
  }
}

TEST(TypesWrappers, ValuesAreNotCheckedForFormOrEncoding) {
  // Any length and any bytes, also invalid UTF-8 in a string wrapper.
  const std::string odd("\xff\xfe\x00\xc3", 4);
  // The four bytes contain a zero, which is why the string above is built with an explicit length.
  // 0a 04 is the tag and the length in front of them.
  UserID text;
  ASSERT_TRUE(text.ParseFromString(std::string("\x0a\x04", 2) + odd));
  EXPECT_EQ(text.value(), odd);
  EXPECT_EQ(text.SerializeAsString(), std::string("\x0a\x04", 2) + odd);

  // A one-byte key parses as well as a full one, so a successful parse says nothing about the
  // length of a key.
  EdDSAPublicKey short_key;
  ASSERT_TRUE(short_key.ParseFromString(Unhex("0a 01 01")));
  EXPECT_EQ(short_key.value(), std::string("\x01", 1));
}

TEST(TypesWrappers, IntegerWidths) {
  struct Case {
    const char* name;
    std::string wire;
    size_t size;
    const char* expected;
  };
  Seqno seqno_zero;
  seqno_zero.set_value(0);
  Seqno seqno_300;
  seqno_300.set_value(300);
  VTTType vtt;
  vtt.set_value(-1);
  Version version;
  version.set_value(4294967295u);
  CloudID cloud;
  cloud.set_value(2);
  // The messages have different types, so each row stores the finished wire form and size instead
  // of the message. 300 is ac 02: its low seven bits, 2c, with the continuation bit, then 2. The
  // negative VTTType is extended to 64 bits and takes ten bytes, while the largest Version takes
  // five.
  const Case cases[] = {
      {"Seqno 0", Wire(seqno_zero), seqno_zero.ByteSizeLong(), "0800"},
      {"Seqno 300", Wire(seqno_300), seqno_300.ByteSizeLong(), "08ac02"},
      {"VTTType -1", Wire(vtt), vtt.ByteSizeLong(), "08ffffffffffffffffff01"},
      {"Version max", Wire(version), version.ByteSizeLong(), "08ffffffff0f"},
      {"CloudID 2", Wire(cloud), cloud.ByteSizeLong(), "0802"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.wire, c.expected);
    // Two hex digits stand for one byte, so twice the computed size must equal the length of the
    // expected text.
    EXPECT_EQ(c.size * 2, std::string(c.expected).size());
  }
}

// A wide varint for a 32-bit field is cut to its low 32 bits and not refused. 2^32 + 1 arrives as
// five bytes, reads as 1 and is written as 08 01, so parsing and writing again need not return the
// input bytes. The 2^32 row reads as 0 but still counts as present.
TEST(TypesWrappers, Uint32WrappersKeepTheLowBitsOfWideVarints) {
  struct Case {
    const char* input;
    uint32_t value;
    const char* written;
  } cases[] = {
      {"08 ff ff ff ff ff ff ff ff ff 01", 4294967295u, "08ffffffff0f"},  // the varint of -1
      {"08 80 80 80 80 10", 0, "0800"},                                   // 2^32
      {"08 81 80 80 80 10", 1, "0801"},                                   // 2^32 + 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Version v;
    ASSERT_TRUE(v.ParseFromString(Unhex(c.input)));
    EXPECT_TRUE(v.has_value());
    EXPECT_EQ(v.value(), c.value);
    EXPECT_EQ(Wire(v), c.written);
    CloudID id;
    ASSERT_TRUE(id.ParseFromString(Unhex(c.input)));
    EXPECT_EQ(id.value(), c.value);
    EXPECT_EQ(Wire(id), c.written);
  }
}

TEST(TypesWrappers, UnknownBytesCountInTheSize) {
  Seqno s;
  ASSERT_TRUE(s.ParseFromString(Unhex("08 ac 02 12 01 42")));
  EXPECT_EQ(s.value(), 300u);
  // Three bytes for the value, 08 ac 02, and three for the unknown field 2. The hash in the next
  // check covers the value alone: 19 01 2c is 300.
  EXPECT_EQ(s.ByteSizeLong(), 6u);
  EXPECT_EQ(Encoding(s), "a10119012c");
}

TEST(TypesWrappers, BrokenInputFails) {
  struct Case {
    const char* name;
    const char* input;
  } cases[] = {
      {"value cut short", "0a 03 61 62"},
      {"varint beyond ten bytes", "08 ff ff ff ff ff ff ff ff ff ff 01"},
      {"varint cut short", "08 ff"},
  };
  // Each input goes to both types, so one of them meets its field 1 with the wrong wire type and
  // has to skip it as unknown. Truncated or overlong data must fail on that path too. The second
  // row has eleven varint bytes, one more than a 64-bit value can use.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserID u;
    Seqno s;
    EXPECT_FALSE(u.ParseFromString(Unhex(c.input)));
    EXPECT_FALSE(s.ParseFromString(Unhex(c.input)));
  }
}

}  // namespace
