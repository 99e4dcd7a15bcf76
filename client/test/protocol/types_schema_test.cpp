// The shared value schema checked field by field against an independent table:
// for every message, an input that sets each field with its own wire type must
// parse into known fields (they show up in the canonical hash with the kind the
// table names) and serialise back unchanged.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/halcyxd/v1/types.pb.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using types_test::Delimited;
using types_test::Encoding;
using types_test::Hex;
using types_test::Tag;
using types_test::Varint;

// Describes each message of the schema as a table row of field numbers and kinds, and checks the
// generated classes against it. For each row AddField appends input bytes and, in step, the
// canonical CBOR bytes they must lead to; the test parses the input, then compares the encoding
// and the bytes written back. The row carries two functions that hide its concrete message type,
// so one loop serves the whole table. Further tests reuse the rows for unknown fields, or use
// accessors directly to pin field names.
enum class K {
  Str,       // string: text string
  Bytes,     // bytes: byte string
  U32,       // uint32
  U64,       // uint64
  I64,       // int64, signed in the hash
  Bool,      // bool
  Msg,       // a record sub-message, sent empty
  MsgStr,    // a wrapper sub-message whose field 1 is a string
  MsgBytes,  // a wrapper sub-message whose field 1 is bytes
  MsgU32,    // a wrapper sub-message whose field 1 is uint32
  MsgI64,    // a wrapper sub-message whose field 1 is int64
  RepMsg,    // a repeated sub-message, sent as two empty elements
  Spare,     // field 14: the spare-fields message
};

// Within a row the fields must be listed in ascending number order, because the expected bytes are
// joined in list order and both output forms go by field number.
struct Field {
  int number;
  K kind;
};

// Input sets every field; expected is the canonical encoding (without the map
// head) the field contributes.
void AddField(const Field& f, std::string* wire, std::string* dizu) {
  // A varint and a CBOR unsigned integer are the same single byte below 24. From 24 on CBOR puts
  // 18 in front, so a higher field number would need another way to build the key.
  std::string key;
  Varint(&key, static_cast<uint64_t>(f.number));  // all numbers here are below 24
  dizu->append(key);
  const std::string x = "x";
  std::string inner;
  switch (f.kind) {
    case K::Str:
      Delimited(wire, f.number, x);
      // The head 61 means text of length one. The escape ends at the letter x because x is no hex
      // digit; a payload such as a would be read as part of the escape.
      dizu->append("\x61x");
      break;
    case K::Bytes:
      Delimited(wire, f.number, x);
      // The wire bytes are those of a string field; only the head, 41 instead of 61, tells the
      // kinds apart.
      dizu->append("\x41x");
      break;
    // Both widths produce the same bytes for 7: one varint byte on the wire and one CBOR byte in
    // the encoding.
    case K::U32:
    case K::U64:
      // The last argument is the protobuf wire type, 0 for a varint.
      Tag(wire, f.number, 0);
      Varint(wire, 7);
      dizu->append("\x07");
      break;
    case K::I64:
      Tag(wire, f.number, 0);
      // A negative int64 is sent as its two's complement, so -2 takes ten varint bytes. Zigzag
      // coding, as used by sint64, would send 3 instead.
      Varint(wire, static_cast<uint64_t>(int64_t{-2}));
      // CBOR stores a negative number n as -1 - n with head 20, so -2 becomes 20 + 1. An unsigned
      // field would give a large positive number here.
      dizu->append("\x21");
      break;
    case K::Bool:
      Tag(wire, f.number, 0);
      // The value has to be true, since a false would be left out of the encoding and the map head
      // would count one entry too many.
      Varint(wire, 1);
      dizu->append("\xf5");
      break;
    case K::Msg:
      // A length of zero is enough to make the sub-message present, and a present one without
      // content encodes as an empty map.
      Delimited(wire, f.number, "");
      dizu->append("\xa0");
      break;
    case K::MsgStr:
      // The inner record is built first because its length goes in front of it: 0a 01 78, then
      // wrapped as three bytes under the outer field number.
      Delimited(&inner, 1, x);
      Delimited(wire, f.number, inner);
      dizu->append("\xa1\x01\x61x");
      break;
    case K::MsgBytes:
      // On the wire this equals the string wrapper, so a wrapper type of the wrong kind would
      // still parse; the 41 in the expected encoding is what exposes it.
      Delimited(&inner, 1, x);
      Delimited(wire, f.number, inner);
      dizu->append("\xa1\x01\x41x");
      break;
    case K::MsgU32:
      Tag(&inner, 1, 0);
      Varint(&inner, 7);
      Delimited(wire, f.number, inner);
      dizu->append("\xa1\x01\x07");
      break;
    case K::MsgI64:
      Tag(&inner, 1, 0);
      // With its tag the inner record is eleven bytes long, one for the tag and ten for the
      // negative varint.
      Varint(&inner, static_cast<uint64_t>(int64_t{-2}));
      Delimited(wire, f.number, inner);
      dizu->append("\xa1\x01\x21");
      break;
    case K::RepMsg:
      // Two records tell a repeated field from a single one: a single sub-message would merge them
      // and encode as a0, a repeated one keeps both and encodes as 82 a0 a0.
      Delimited(wire, f.number, "");
      Delimited(wire, f.number, "");
      dizu->append("\x82\xa0\xa0");
      break;
    case K::Spare:
      // bool_values [true]: only the spare-fields type hashes this as 81 F5.
      Delimited(wire, f.number, std::string("\x08\x01", 2));
      // 08 01 is one element in unpacked form. A packed list would be written back as 0a 01 01 and
      // fail the round trip, although it would parse.
      dizu->append("\xa1\x01\x81\xf5");
      break;
  }
}

// The two functions belong together: encoding casts its argument to the row's own message type
// without checking, so it may only be given a message that came from make of the same row.
struct Row {
  const char* name;
  std::vector<Field> fields;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  std::function<std::string(const google::protobuf::MessageLite&)> encoding;
};

// The message type is fixed here as the template argument and afterwards lives on only inside the
// two lambdas, which is what lets rows for different messages share one vector.
template <typename T>
Row R(const char* name, std::vector<Field> fields) {
  return Row{
      name, std::move(fields), [] { return std::make_unique<T>(); },
      [](const google::protobuf::MessageLite& m) { return Encoding(static_cast<const T&>(m)); }};
}

// Rows for messages with spare fields end with these two, 15 last.
// SpareFieldsAreUnknownToTypesWithoutThem looks at the last number alone to decide which rows to
// skip.
const Field kSpare14{14, K::Spare};
const Field kSpare15{15, K::Bytes};

// The table is built anew on each call. A message added to the schema needs a row here and a new
// total in the count check.
std::vector<Row> Rows() {
  // Most of the first rows are wrappers with a single field 1 and no spare fields, so they share
  // these two lists.
  const std::vector<Field> bytes1 = {{1, K::Bytes}};
  const std::vector<Field> str1 = {{1, K::Str}};
  // Numbers need not start at 1: KeyserverBindingBundle and IdentityVisibility begin at 2. A
  // K::Msg field is sent empty here, and the fields of that sub-message are covered by the row of
  // its own type.
  return {
      R<Curve25519PublicKey>("halcyxd.v1.Curve25519PublicKey", bytes1),
      R<EdDSASignature>("halcyxd.v1.EdDSASignature", bytes1),
      R<EdDSAPublicKey>("halcyxd.v1.EdDSAPublicKey", bytes1),
      R<EdDSAPrivateKey>("halcyxd.v1.EdDSAPrivateKey", bytes1),
      R<ECDSAP256Signature>("halcyxd.v1.ECDSAP256Signature", bytes1),
      R<ECDSAP256PublicKey>("halcyxd.v1.ECDSAP256PublicKey", bytes1),
      R<Ciphertext>("halcyxd.v1.Ciphertext", bytes1),
      R<UserID>("halcyxd.v1.UserID", str1),
      R<GroupID>("halcyxd.v1.GroupID", str1),
      R<DeviceID>("halcyxd.v1.DeviceID", str1),
      R<EmailAddress>("halcyxd.v1.EmailAddress", str1),
      R<PhoneNumber>("halcyxd.v1.PhoneNumber", str1),
      R<ExtensionNumber>("halcyxd.v1.ExtensionNumber", str1),
      R<MeetingUUID>("halcyxd.v1.MeetingUUID", str1),
      R<MeetingUserID>("halcyxd.v1.MeetingUserID", bytes1),
      R<MeetingID>("halcyxd.v1.MeetingID", str1),
      R<CallSessionID>("halcyxd.v1.CallSessionID", str1),
      R<KeyWrappingKey>("halcyxd.v1.KeyWrappingKey", bytes1),
      R<AuthToken>("halcyxd.v1.AuthToken", str1),
      R<IdentitySharingKey>("halcyxd.v1.IdentitySharingKey", bytes1),
      R<Hash>("halcyxd.v1.Hash", bytes1),
      R<Seqno>("halcyxd.v1.Seqno", {{1, K::U64}}),
      R<VTTType>("halcyxd.v1.VTTType", {{1, K::I64}}),
      R<Version>("halcyxd.v1.Version", {{1, K::U32}}),
      R<AccountID>("halcyxd.v1.AccountID", str1),
      R<ADN>("halcyxd.v1.ADN", str1),
      R<GroupCapability>("halcyxd.v1.GroupCapability", str1),
      R<OCSP>("halcyxd.v1.OCSP", bytes1),
      R<CloudID>("halcyxd.v1.CloudID", {{1, K::U32}}),
      R<CloudName>("halcyxd.v1.CloudName", str1),
      R<LinkHash>("halcyxd.v1.LinkHash", bytes1),
      R<X509Certificate>("halcyxd.v1.X509Certificate", str1),
      R<UTCTime>("halcyxd.v1.UTCTime", {{1, K::I64}}),
      R<CloudRegistryEntry>("halcyxd.v1.CloudRegistryEntry",
                            {{1, K::MsgU32}, {2, K::MsgStr}, kSpare14, kSpare15}),
      R<CloudRegistry>("halcyxd.v1.CloudRegistry", {{1, K::RepMsg}, kSpare14, kSpare15}),
      R<Lifespan>("halcyxd.v1.Lifespan", {{1, K::MsgI64}, {2, K::MsgI64}, kSpare14, kSpare15}),
      R<StapledX509CertificateChain>("halcyxd.v1.StapledX509CertificateChain",
                                     {{1, K::RepMsg}, {2, K::MsgBytes}, kSpare14, kSpare15}),
      R<PostDeviceKeyDIZU>(
          "halcyxd.v1.PostDeviceKeyDIZU",
          {{1, K::MsgStr}, {2, K::MsgStr}, {3, K::MsgI64}, {4, K::MsgBytes}, kSpare14, kSpare15}),
      R<RevokeDeviceKeyDIZU>("halcyxd.v1.RevokeDeviceKeyDIZU", {{1, K::MsgStr},
                                                                {2, K::MsgStr},
                                                                {3, K::MsgI64},
                                                                {4, K::MsgBytes},
                                                                {5, K::MsgBytes},
                                                                kSpare14,
                                                                kSpare15}),
      R<CACertificateDIZU>("halcyxd.v1.CACertificateDIZU",
                           {{1, K::Msg}, {2, K::MsgBytes}, {3, K::MsgBytes}, kSpare14, kSpare15}),
      R<SemVer>("halcyxd.v1.SemVer", {{1, K::U32}, {2, K::U32}, {3, K::U32}, kSpare14, kSpare15}),
      R<Participant>("halcyxd.v1.Participant", {{1, K::Str}, {2, K::Str}, kSpare14, kSpare15}),
      R<BulletinBoardItem>("halcyxd.v1.BulletinBoardItem",
                           {{1, K::Msg}, {2, K::Str}, {3, K::Bytes}, kSpare14, kSpare15}),
      R<ServerStatsKeyCounts>("halcyxd.v1.ServerStatsKeyCounts",
                              {{1, K::U64}, {2, K::U64}, kSpare14, kSpare15}),
      R<AuditableEvent>("halcyxd.v1.AuditableEvent", {{1, K::MsgI64},
                                                      {2, K::Str},
                                                      {3, K::MsgStr},
                                                      {4, K::MsgStr},
                                                      {5, K::MsgBytes},
                                                      {6, K::MsgStr},
                                                      {7, K::MsgStr},
                                                      {8, K::MsgBytes},
                                                      {9, K::MsgStr},
                                                      kSpare14,
                                                      kSpare15}),
      R<HTTPHeader>("halcyxd.v1.HTTPHeader", {{1, K::Str}, {2, K::Str}, kSpare14, kSpare15}),
      R<DeviceKeyAuthDIZU>("halcyxd.v1.DeviceKeyAuthDIZU", {{1, K::Str},
                                                            {2, K::Str},
                                                            {3, K::RepMsg},
                                                            {4, K::MsgBytes},
                                                            {5, K::MsgI64},
                                                            {6, K::MsgStr},
                                                            kSpare14,
                                                            kSpare15}),
      R<DeviceKeyAuthBundle>(
          "halcyxd.v1.DeviceKeyAuthBundle",
          {{1, K::MsgBytes}, {2, K::MsgI64}, {3, K::MsgBytes}, {4, K::MsgStr}, kSpare14, kSpare15}),
      R<ServerKeyAuthDIZU>("halcyxd.v1.ServerKeyAuthDIZU", {{1, K::Str},
                                                            {2, K::Str},
                                                            {3, K::RepMsg},
                                                            {4, K::MsgBytes},
                                                            {5, K::MsgI64},
                                                            {6, K::Str},
                                                            kSpare14,
                                                            kSpare15}),
      R<ServerKeyAuthBundle>(
          "halcyxd.v1.ServerKeyAuthBundle",
          {{1, K::MsgBytes}, {2, K::MsgI64}, {3, K::MsgBytes}, {4, K::Str}, kSpare14, kSpare15}),
      R<ServerKeyDIZU>("halcyxd.v1.ServerKeyDIZU",
                       {{1, K::MsgBytes}, {2, K::Msg}, kSpare14, kSpare15}),
      R<ServerKey>("halcyxd.v1.ServerKey",
                   {{1, K::Msg}, {2, K::MsgBytes}, {3, K::Str}, {4, K::Msg}, kSpare14, kSpare15}),
      R<KeyserverBindingBundle>("halcyxd.v1.KeyserverBindingBundle",
                                {{2, K::MsgBytes}, kSpare14, kSpare15}),
      R<ServerKeys>("halcyxd.v1.ServerKeys", {{1, K::RepMsg}, kSpare14, kSpare15}),
      R<IdentityVisibility>("halcyxd.v1.IdentityVisibility",
                            {{2, K::Bool}, {3, K::Bool}, {4, K::Msg}, kSpare14, kSpare15}),
      R<IdentifierVisibility>(
          "halcyxd.v1.IdentifierVisibility",
          {{1, K::Bool}, {2, K::Bool}, {3, K::Bool}, {4, K::Bool}, kSpare14, kSpare15}),
      R<VakInfo>("halcyxd.v1.VakInfo", {{1, K::Str}, {2, K::Str}, {3, K::Str}, kSpare14, kSpare15}),
      R<DelegateInfo>("halcyxd.v1.DelegateInfo", {{1, K::Str}, {2, K::MsgStr}, kSpare14, kSpare15}),
      R<NotificationData>("halcyxd.v1.NotificationData",
                          {{1, K::Str}, {2, K::Str}, kSpare14, kSpare15}),
      R<NotificationsMapEntry>("halcyxd.v1.NotificationsMapEntry",
                               {{1, K::Str}, {2, K::RepMsg}, {3, K::Bytes}, kSpare14, kSpare15}),
  };
}

TEST(TypesSchema, EveryFieldHasItsNumberKindAndSubType) {
  const auto rows = Rows();
  // With SigchainToken (hash disabled, checked below) these are all 61.
  EXPECT_EQ(rows.size() + 1, 61u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string wire;
    std::string body;
    // Input and expectation grow together, so both hold the fields in the same order.
    for (const auto& f : row.fields) AddField(f, &wire, &body);
    std::string expected;
    // A CBOR map head is a0 plus the number of entries, up to 23. The longest row, AuditableEvent,
    // has eleven fields and gives ab. The count equals the list size because AddField sends no
    // value that the encoding would drop.
    expected.push_back(static_cast<char>(0xa0 + row.fields.size()));
    expected += body;

    auto m = row.make();
    // Ties the text in the row to the template argument, so a name paired with the wrong class is
    // noticed.
    EXPECT_EQ(m->GetTypeName(), row.name);
    // A failed parse ends the whole test, not just this row, so later rows are then not checked.
    ASSERT_TRUE(m->ParseFromString(wire));
    EXPECT_TRUE(m->IsInitialized());
    // This is the check that shows the fields are known. An entry with an unexpected number or
    // wire type still parses, as an unknown field, and would be missing from the encoding.
    EXPECT_EQ(row.encoding(*m), Hex(expected));
    // Unknown entries are written back too, so this comparison alone would not prove a field
    // known; it shows that nothing was lost, reordered or written in another form.
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(wire));
  }
}

TEST(TypesSchema, SpareFieldsAreUnknownToTypesWithoutThem) {
  // 72 02 08 01 (field 14) and 7A 01 41 (field 15) are not fields of these
  // types: kept and written back, never hashed.
  const std::string spare("\x72\x02\x08\x01\x7a\x01\x41", 7);
  for (const auto& row : Rows()) {
    // The test for an empty list comes first because back() may not be called on an empty vector.
    const bool has_spare = !row.fields.empty() && row.fields.back().number == 15;
    if (has_spare) continue;
    SCOPED_TRACE(row.name);
    auto m = row.make();
    ASSERT_TRUE(m->ParseFromString(spare));
    // Seven bytes were read, yet the encoding is that of a message with nothing set.
    EXPECT_EQ(row.encoding(*m), "a0");
    EXPECT_EQ(m->SerializeAsString(), spare);
  }
}

TEST(TypesSchema, SigchainTokenFieldsAndName) {
  SigchainToken t;
  EXPECT_EQ(t.GetTypeName(), "halcyxd.v1.SigchainToken");
  // 0a 01 78 is token with the text x, and 10 04 is token_type with the number 4.
  ASSERT_TRUE(t.ParseFromString(std::string("\x0a\x01x\x10\x04", 5)));
  EXPECT_EQ(t.token(), "x");
  ASSERT_TRUE(t.has_token_type());
  EXPECT_EQ(t.token_type(), SigchainToken::DEVICE_AUTH_TOKEN);
  // No spare fields: 14 and 15 stay unknown.
  ASSERT_TRUE(t.ParseFromString(std::string("\x72\x00\x7a\x00", 4)));
  EXPECT_EQ(t.SerializeAsString(), std::string("\x72\x00\x7a\x00", 4));
  EXPECT_FALSE(t.has_token());
}

// Field 14 bears one of three names per message; each accessor below must
// exist for the schema to compile into this test.
template <typename T>
void ExpectSpareFields() {
  T m;
  // The mutable accessor creates the sub-message and makes it present. The add_bool_values call
  // compiles only if field 14 has a type with that list.
  m.mutable_spare_fields()->add_bool_values(true);
  EXPECT_TRUE(m.has_spare_fields());
}
// The same check for the second accessor name; a message whose field 14 is called something else
// does not compile with this template.
template <typename T>
void ExpectSpareFieldsUnused() {
  T m;
  m.mutable_spare_fields_unused()->add_bool_values(true);
  EXPECT_TRUE(m.has_spare_fields_unused());
}
template <typename T>
void ExpectSpareFieldsBroken() {
  T m;
  m.mutable_spare_fields_broken_do_not_use()->add_bool_values(true);
  EXPECT_TRUE(m.has_spare_fields_broken_do_not_use());
}

// Both the wire form and the encoding identify a field by number, so a renamed field would pass
// the table test. Only these accessor calls pin the names.
TEST(TypesSchema, SpareFieldNamesPerMessage) {
  ExpectSpareFieldsBroken<Lifespan>();

  // The end of a type name does not tell which spelling applies: CACertificateDIZU and
  // ServerKeyDIZU use the plain name further down.
  ExpectSpareFieldsUnused<DeviceKeyAuthDIZU>();
  ExpectSpareFieldsUnused<KeyserverBindingBundle>();
  ExpectSpareFieldsUnused<PostDeviceKeyDIZU>();
  ExpectSpareFieldsUnused<RevokeDeviceKeyDIZU>();
  ExpectSpareFieldsUnused<ServerKeyAuthDIZU>();

  // Together the three groups name each table type with a field 14 once, 27 in all. The list is
  // not derived from Rows(), so a new type with spare fields has to be added here by hand.
  ExpectSpareFields<AuditableEvent>();
  ExpectSpareFields<BulletinBoardItem>();
  ExpectSpareFields<CACertificateDIZU>();
  ExpectSpareFields<CloudRegistry>();
  ExpectSpareFields<CloudRegistryEntry>();
  ExpectSpareFields<DelegateInfo>();
  ExpectSpareFields<DeviceKeyAuthBundle>();
  ExpectSpareFields<HTTPHeader>();
  ExpectSpareFields<IdentifierVisibility>();
  ExpectSpareFields<IdentityVisibility>();
  ExpectSpareFields<NotificationData>();
  ExpectSpareFields<NotificationsMapEntry>();
  ExpectSpareFields<Participant>();
  ExpectSpareFields<SemVer>();
  ExpectSpareFields<ServerKey>();
  ExpectSpareFields<ServerKeyAuthBundle>();
  ExpectSpareFields<ServerKeyDIZU>();
  ExpectSpareFields<ServerKeys>();
  ExpectSpareFields<ServerStatsKeyCounts>();
  ExpectSpareFields<StapledX509CertificateChain>();
  ExpectSpareFields<VakInfo>();
}

}  // namespace
