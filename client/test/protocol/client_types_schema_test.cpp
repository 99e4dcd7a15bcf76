// The client message schema checked field by field against an independent
// table of numbers and kinds: for every message, an input that sets each field
// with its own wire type must parse into known fields only, serialise back in
// the form the field's type gives, and show up in the canonical hash with the
// kind the table names (or, for the types that are never hashed, refuse to be
// hashed). The values are chosen so that a field declared with a neighbouring
// type (uint32 for uint64, int64 for int32, bytes for string...) changes the
// output.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/client/client-types.pb.h"
#include "types_test_util.h"

namespace {

using types_test::Delimited;
using types_test::Hex;
using types_test::Tag;
using types_test::Varint;
using types_test::VarintField;

enum class K {
  Str,       // string: text string
  Bytes,     // bytes: byte string
  U32,       // uint32
  U64,       // uint64
  I32,       // int32, sign-extended, signed in the hash
  I64,       // int64, signed in the hash
  Bool,      // singular bool
  Msg,       // a sub-message, sent empty
  MsgU32,    // a wrapper sub-message whose field 1 is uint32
  RepMsg,    // a repeated sub-message, sent as two empty elements
  RepStr,    // a repeated string, sent as two elements
  MapEntry,  // one entry of a map<string, bool>
  Spare,     // field 14: the spare-fields message
  Left,      // a sub-message the type leaves out of its own hash (its annex)
};

struct Field {
  int number;
  K kind;
};

// CborHead is written here independently of the runtime under test.
std::string CborHead(int major, uint64_t n) {
  std::string out;
  const char m = static_cast<char>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<char>(m | n));
    return out;
  }
  int len = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffull ? 4 : 8;
  out.push_back(static_cast<char>(m | (len == 1 ? 24 : len == 2 ? 25 : len == 4 ? 26 : 27)));
  for (int i = len - 1; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out;
}

// AddField appends the field's input, the serialisation expected back and
// its canonical encoding (key and value; nothing for a left-out field).
void AddField(const Field& f, std::string* in, std::string* out, std::string* dizu) {
  const std::string key = CborHead(0, static_cast<uint64_t>(f.number));
  std::string field_in, field_out, inner;
  switch (f.kind) {
    case K::Str:
      Delimited(&field_in, f.number, "x");
      *dizu += key + "\x61x";
      break;
    case K::Bytes:
      Delimited(&field_in, f.number, "x");
      *dizu += key + "\x41x";
      break;
    case K::U32:
      // A uint32 keeps the low 32 bits of a longer varint.
      VarintField(&field_in, f.number, (uint64_t{1} << 32) + 7);
      VarintField(&field_out, f.number, 7);
      *dizu += key + "\x07";
      break;
    case K::U64:
      // Beyond int64: a signed field would hash it as negative.
      VarintField(&field_in, f.number, (uint64_t{1} << 63) + 5);
      *dizu += key + CborHead(0, (uint64_t{1} << 63) + 5);
      break;
    case K::I32:
      // An int32 reads the five-byte form of 2^32 - 2 as -2 and writes it back
      // sign-extended to ten bytes.
      VarintField(&field_in, f.number, 0xfffffffeull);
      VarintField(&field_out, f.number, static_cast<uint64_t>(int64_t{-2}));
      *dizu += key + "\x21";
      break;
    case K::I64:
      // Beyond int32: a 32-bit field would cut it.
      VarintField(&field_in, f.number, static_cast<uint64_t>(-(int64_t{1} << 40)));
      *dizu += key + CborHead(1, (uint64_t{1} << 40) - 1);
      break;
    case K::Bool:
      VarintField(&field_in, f.number, 1);
      *dizu += key + "\xf5";
      break;
    case K::Msg:
      Delimited(&field_in, f.number, "");
      *dizu += key + "\xa0";
      break;
    case K::MsgU32:
      VarintField(&inner, 1, 7);
      Delimited(&field_in, f.number, inner);
      *dizu += key + "\xa1\x01\x07";
      break;
    case K::RepMsg:
      Delimited(&field_in, f.number, "");
      Delimited(&field_in, f.number, "");
      *dizu += key + "\x82\xa0\xa0";
      break;
    case K::RepStr:
      Delimited(&field_in, f.number, "x");
      Delimited(&field_in, f.number, "y");
      break;
    case K::MapEntry:
      Delimited(&field_in, f.number, std::string("\x0a\x01\x61\x10\x01", 5));
      break;
    case K::Spare:
      // bool_values [true]: only the spare-fields type hashes this as 81 F5.
      Delimited(&field_in, f.number, std::string("\x08\x01", 2));
      *dizu += key + "\xa1\x01\x81\xf5";
      break;
    case K::Left:
      Delimited(&field_in, f.number, "");
      break;
  }
  *in += field_in;
  *out += field_out.empty() ? field_in : field_out;
}

using Feed = std::function<void(const google::protobuf::MessageLite&, dizu::DizuHasher&)>;

struct Row {
  const char* name;
  bool hashed;
  std::vector<Field> fields;
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  Feed feed;
  std::function<std::string(const google::protobuf::MessageLite&)> unknown;
};

template <typename T>
Row R(const char* name, bool hashed, std::vector<Field> fields) {
  return Row{name,
             hashed,
             std::move(fields),
             [] { return std::make_unique<T>(); },
             [](const google::protobuf::MessageLite& m, dizu::DizuHasher& h) {
               static_cast<const T&>(m).DizuHashInner(h);
             },
             [](const google::protobuf::MessageLite& m) {
               return static_cast<const T&>(m).unknown_fields();
             }};
}

// Captured returns the bytes the message feeds to the hasher; a throw passes
// through after `captured_on_throw` has received what was fed before it.
std::string Captured(const Row& row, const google::protobuf::MessageLite& m,
                     std::string* captured_on_throw = nullptr) {
  std::string captured;
  dizu::DizuHasher h;
  h.CaptureInto(&captured);
  try {
    row.feed(m, h);
  } catch (...) {
    if (captured_on_throw) *captured_on_throw = captured;
    throw;
  }
  h.Final();
  return captured;
}

std::vector<Field> Run(int first, int last, K kind) {
  std::vector<Field> out;
  for (int n = first; n <= last; ++n) out.push_back({n, kind});
  return out;
}

std::vector<Field> Cat(std::vector<std::vector<Field>> parts) {
  std::vector<Field> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Field kSpare14{14, K::Spare};
const Field kSpare15{15, K::Bytes};

// The annexes' typed slots from 21 to 79 and 81 to 89; 20 and 80 are named
// fields of the heartbeat annex but of the same kinds.
std::vector<Field> AnnexSlots21To79() {
  return Cat({Run(21, 29, K::Bool), Run(30, 39, K::I32), Run(40, 49, K::U32), Run(50, 59, K::I64),
              Run(60, 69, K::U64), Run(70, 79, K::Str)});
}

std::vector<Row> Rows() {
  using namespace client;
  const std::vector<Field> spare = {kSpare14, kSpare15};
  return {
      R<LPLMemberProfile>("client.LPLMemberProfile", true,
                          {{1, K::Str}, {2, K::U64}, kSpare14, kSpare15}),
      R<LPLMember>("client.LPLMember", true, {{1, K::Bytes}, {2, K::Msg}, kSpare14, kSpare15}),
      R<LPLPastMember>("client.LPLPastMember", true,
                       {{1, K::Str},
                        {2, K::Str},
                        {3, K::Bytes},
                        {4, K::U64},
                        {5, K::Bytes},
                        {6, K::Msg},
                        kSpare14,
                        kSpare15}),
      R<LPLState>("client.LPLState", true,
                  {{1, K::RepMsg},
                   {2, K::RepMsg},
                   {3, K::RepMsg},
                   {4, K::U32},
                   {5, K::Bytes},
                   {6, K::Left},
                   kSpare14,
                   {15, K::Bytes}}),
      R<LPLStateAnnex1>(
          "client.LPLStateAnnex1", true,
          Cat({{{1, K::U32}, {2, K::U32}, {3, K::Bool}, kSpare14, kSpare15, {20, K::Bool}},
               AnnexSlots21To79(),
               Run(80, 89, K::Bytes)})),
      R<LPLLinkHash>("client.LPLLinkHash", true, {{1, K::Bytes}}),
      R<LPLBinding>("client.LPLBinding", true,
                    {{1, K::Str},
                     {2, K::Str},
                     {3, K::Str},
                     {4, K::Bytes},
                     {5, K::U64},
                     {6, K::Str},
                     {7, K::Bytes},
                     {8, K::Bytes},
                     kSpare14,
                     kSpare15}),
      R<LPLHeartbeatData>(
          "client.LPLHeartbeatData", true,
          {{1, K::Msg}, {2, K::U32}, {3, K::U32}, {4, K::U32}, {6, K::Left}, kSpare14, kSpare15}),
      R<LPLHeartbeatDataAnnex1>("client.LPLHeartbeatDataAnnex1", true,
                                Cat({{{1, K::I64}, kSpare14, kSpare15, {20, K::Bool}},
                                     AnnexSlots21To79(),
                                     {{80, K::Bytes}},
                                     Run(81, 89, K::Bytes)})),
      R<LPLHeartbeatSigMaterial>("client.LPLHeartbeatSigMaterial", true,
                                 {{1, K::Msg}, {2, K::Msg}, kSpare14, kSpare15}),
      R<LPLHeartbeat>("client.LPLHeartbeat", true,
                      {{1, K::Bytes}, {2, K::Msg}, {3, K::Bytes}, kSpare14, kSpare15}),
      R<LPLChainLink>("client.LPLChainLink", true, {{1, K::Msg}, {2, K::Msg}, kSpare14, kSpare15}),
      R<MeetingLockRequestSigMaterialTransport>("client.MeetingLockRequestSigMaterialTransport",
                                                true, {{1, K::Bool}, kSpare14, kSpare15}),
      R<MeetingLockRequestSigMaterial>("client.MeetingLockRequestSigMaterial", true,
                                       {{1, K::Msg}, {2, K::Msg}, kSpare14, kSpare15}),
      R<MeetingLockRequest>("client.MeetingLockRequest", true,
                            {{1, K::Bytes}, {2, K::Msg}, kSpare14, kSpare15}),
      R<MeetingLockRejectionSigMaterialTransport>("client.MeetingLockRejectionSigMaterialTransport",
                                                  true, spare),
      R<MeetingLockRejectionSigMaterial>("client.MeetingLockRejectionSigMaterial", true,
                                         {{1, K::Msg}, {2, K::Bool}, kSpare14, kSpare15}),
      R<MeetingLockRejection>("client.MeetingLockRejection", false, {{1, K::Bytes}, {2, K::Msg}}),
      R<MeetingRejectionSigMaterialTransport>("client.MeetingRejectionSigMaterialTransport", true,
                                              spare),
      R<MeetingRejectionSigMaterial>("client.MeetingRejectionSigMaterial", true,
                                     {{1, K::Msg}, {2, K::Bool}, kSpare14, kSpare15}),
      R<MeetingRejectionRequest>("client.MeetingRejectionRequest", false,
                                 {{1, K::Bytes}, {2, K::Msg}}),
      R<ParticipantKeyPack>(
          "client.ParticipantKeyPack", true,
          {{1, K::Msg}, {2, K::Msg}, {3, K::Str}, {4, K::Bytes}, {5, K::U64}, kSpare14, kSpare15}),
      R<ParticipantKeyPackMapping>("client.ParticipantKeyPackMapping", true,
                                   {{1, K::Bytes}, kSpare14, kSpare15}),
      R<MeetingSeedMetaMaterial>(
          "client.MeetingSeedMetaMaterial", true,
          {{1, K::Str}, {2, K::Str}, {3, K::Bytes}, {4, K::Bytes}, kSpare14, kSpare15}),
      R<MeetingSeed>("client.MeetingSeed", true,
                     {{1, K::Bytes}, {2, K::U32}, {3, K::Bool}, kSpare14, kSpare15}),
      R<MeetingSeedMetadata>("client.MeetingSeedMetadata", true, {{1, K::U32}, kSpare14, kSpare15}),
      R<CiphertextWithGeneration>("client.CiphertextWithGeneration", true,
                                  {{1, K::Str}, {2, K::U32}, {3, K::Bytes}, kSpare14, kSpare15}),
      R<PerPacketKeySeedMetaMaterial>("client.PerPacketKeySeedMetaMaterial", true,
                                      {{1, K::Str}, {2, K::Str}, {3, K::Str}, kSpare14, kSpare15}),
      R<PerPacketKeySeedBox>("client.PerPacketKeySeedBox", true,
                             {{1, K::Bytes}, {2, K::U32}, kSpare14, kSpare15}),
      R<BackupKeyAssociatedData>("client.BackupKeyAssociatedData", true,
                                 {{1, K::U32}, {2, K::Bytes}, {3, K::MsgU32}, kSpare14, kSpare15}),
      R<FeatureFlags>("client.FeatureFlags", false, {{1, K::MapEntry}}),
      R<SavedEphemeralDeviceKeys>("client.SavedEphemeralDeviceKeys", false, {{1, K::RepStr}}),
      R<IdentitySharingToken>("client.IdentitySharingToken", false, {{1, K::Msg}, {2, K::Bytes}}),
      R<IdpDetailsInSecretStore>("client.IdpDetailsInSecretStore", false,
                                 {{1, K::Str}, {2, K::Str}, {3, K::Str}}),
      R<DeviceSecretStorage>("client.DeviceSecretStorage", false, {{1, K::Bytes}, {2, K::Bytes}}),
  };
}

const Row& RowNamed(const std::vector<Row>& rows, const std::string& name) {
  for (const Row& row : rows) {
    if (name == row.name) return row;
  }
  throw std::invalid_argument("no row " + name);
}

TEST(ClientTypesSchema, EveryFieldHasItsNumberAndKind) {
  const std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 35u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string in, out, dizu;
    uint64_t hashed = 0;
    for (const Field& f : row.fields) {
      AddField(f, &in, &out, &dizu);
      if (f.kind != K::Left) ++hashed;
    }
    auto m = row.make();
    EXPECT_EQ(m->GetTypeName(), row.name);
    ASSERT_TRUE(m->ParseFromString(in));
    EXPECT_EQ(Hex(row.unknown(*m)), "") << "a field arrived with another wire type";
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(out));
    if (row.hashed) {
      EXPECT_EQ(Hex(Captured(row, *m)), Hex(CborHead(5, hashed) + dizu));
    } else {
      EXPECT_THROW(Captured(row, *m), dizu::DizuDisabledException);
    }
  }
}

// Types that are never hashed refuse with their own name before they feed the
// hasher anything, whatever they hold, the empty message included.
TEST(ClientTypesSchema, DisabledTypesRefuseBeforeWriting) {
  size_t disabled = 0;
  for (const Row& row : Rows()) {
    if (row.hashed) continue;
    ++disabled;
    SCOPED_TRACE(row.name);
    for (bool empty : {true, false}) {
      auto m = row.make();
      if (!empty) {
        std::string in, out, dizu;
        for (const Field& f : row.fields) AddField(f, &in, &out, &dizu);
        ASSERT_TRUE(m->ParseFromString(in));
      }
      std::string fed = "not reached";
      try {
        Captured(row, *m, &fed);
        ADD_FAILURE() << "hashing did not throw";
      } catch (const dizu::DizuDisabledException& e) {
        EXPECT_EQ(std::string(e.what()), std::string("DIZU disabled for message: ") + row.name);
      }
      EXPECT_EQ(fed, "");
    }
  }
  EXPECT_EQ(disabled, 7u);
}

// The annexes are the only types with more than 23 fields: every field
// present gives the map head B8 and a count byte, and keys from 24 on are 18
// and the number.
TEST(ClientTypesSchema, AnnexesWithAllFieldsUseLongHeads) {
  const std::vector<Row> rows = Rows();
  struct Case {
    const char* name;
    const char* head;
  } cases[] = {{"client.LPLStateAnnex1", "b84b"}, {"client.LPLHeartbeatDataAnnex1", "b849"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Row& row = RowNamed(rows, c.name);
    std::string in, out, dizu;
    for (const Field& f : row.fields) AddField(f, &in, &out, &dizu);
    auto m = row.make();
    ASSERT_TRUE(m->ParseFromString(in));
    const std::string hex = Hex(Captured(row, *m));
    EXPECT_EQ(hex.substr(0, 4), c.head);
    // Field 24 (a bool slot) is the first with a two-byte key.
    EXPECT_NE(hex.find("1818f5"), std::string::npos);
  }
}

// A number the schema leaves undefined (field 5 of the heartbeat data, 4 to
// 13 and 16 to 19 of the state annex, 2 to 13 of the heartbeat annex, 90 up of
// both annexes, 14 and 15 of the types without spare fields) is kept as
// unknown bytes, written back after the known fields and never hashed.
TEST(ClientTypesSchema, UndefinedNumbersStayUnknownAndUnhashed) {
  const std::vector<Row> rows = Rows();
  struct Case {
    const char* name;
    int number;
  } cases[] = {
      {"client.LPLHeartbeatData", 5},       {"client.LPLStateAnnex1", 4},
      {"client.LPLStateAnnex1", 19},        {"client.LPLStateAnnex1", 90},
      {"client.LPLHeartbeatDataAnnex1", 2}, {"client.LPLHeartbeatDataAnnex1", 90},
      {"client.LPLLinkHash", 14},           {"client.MeetingLockRejectionSigMaterialTransport", 1},
      {"client.MeetingLockRejection", 15},  {"client.MeetingRejectionRequest", 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " field " + std::to_string(c.number));
    const Row& row = RowNamed(rows, c.name);
    std::string in;
    // Field 89 (or 1) first, so that the unknown one has to move behind it.
    const bool annex = std::string(c.name).find("Annex1") != std::string::npos;
    std::string known;
    if (annex) Delimited(&known, 89, "z");
    std::string unknown;
    VarintField(&unknown, c.number, 1);
    in = unknown + known;
    auto m = row.make();
    ASSERT_TRUE(m->ParseFromString(in));
    EXPECT_EQ(Hex(row.unknown(*m)), Hex(unknown));
    EXPECT_EQ(Hex(m->SerializeAsString()), Hex(known + unknown));
    if (row.hashed) {
      EXPECT_EQ(Hex(Captured(row, *m)), annex ? "a11859417a" : "a0");
    }
  }
}

}  // namespace
