// Time stamps, lifespans and sigchain tokens, with their helpers.

#include <gtest/gtest.h>

#include <string>

#include "protocol/dizu/dizu.h"
#include "protocol/halcyxd/v1/types.pb.h"
#include "protocol/types/lifespan.h"
#include "protocol/types/sigchain_token.h"
#include "types_test_util.h"

namespace {

using namespace halcyxd::v1;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Unhex;
using types_test::Wire;

// Each row gives one time as nanoseconds, as protobuf bytes and as hashed bytes. The hashed bytes
// read as CBOR: a1 opens a map of one pair, 01 is the field number, then comes the value.
// 1000000000 is 0x3b9aca00 and follows the four-byte head 1a; -1 is the single byte 20, although
// its varint takes ten bytes.
TEST(TypesTime, UTCTimeWireAndHash) {
  struct Case {
    int64_t nanos;
    const char* wire;
    const char* dizu;
  } cases[] = {
      {1000000000, "088094ebdc03", "a1011a3b9aca00"},
      {-1, "08ffffffffffffffffff01", "a10120"},
      {0, "0800", "a0"},  // written, but hashes as the empty map
      // A present-day time takes the eight-byte head.
      {1700000000000000000, "088080a8b1e39fe7cb17", "a1011b17979cfe362a0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    const UTCTime t = halcyx::types::MakeUTCTime(c.nanos);
    EXPECT_TRUE(t.has_unix_nanos());
    EXPECT_EQ(Wire(t), c.wire);
    ExpectDizu(t, c.dizu);
  }
  // An unset time hashes like the 0 row above, so the hash cannot tell the two apart; the wire
  // form can.
  EXPECT_EQ(Encoding(UTCTime()), "a0");
}

TEST(TypesTime, LifespanHash) {
  ExpectDizu(halcyx::types::MakeLifespan(1000000000, 2000000000),
             "a2 01 a1011a3b9aca00 02 a1011a77359400");
  EXPECT_EQ(Wire(halcyx::types::MakeLifespan(1000000000, 2000000000)),
            "0a06088094ebdc03"
            "12060880a8d6b907");
  EXPECT_EQ(Encoding(Lifespan()), "a0");

  // mutable_start alone makes the sub-message present. Its key stays in the hash with an empty
  // map, whereas a zero scalar is dropped together with its key.
  Lifespan empty_start;
  empty_start.mutable_start();
  ExpectDizu(empty_start, "a1 01 a0");

  // Both bounds present and 0: two keys with empty maps.
  ExpectDizu(halcyx::types::MakeLifespan(0, 0), "a2 01 a0 02 a0");

  // The spare fields are hashed in spite of their name.
  Lifespan spare = halcyx::types::MakeLifespan(1, 2);
  // The false stays in the hash as 81 f4, a list of one element, although a singular field at its
  // default would be left out.
  spare.mutable_spare_fields_broken_do_not_use()->add_bool_values(false);
  // 24 is the smallest length that does not fit in the CBOR head byte itself, so the hash has 58
  // 18 before the bytes.
  spare.set_spare_bytes(std::string(24, 'b'));
  ExpectDizu(spare, "a4 01 a10101 02 a10102 0e a1 01 81 f4 0f 58 18" +
                        types_test::Hex(std::string(24, 'b')));
}

// A missing bound and a bound without a time both read as 0, so the result alone does not tell
// them from a real 0. In the last row 0b is the length 11: one tag byte and a ten-byte varint.
TEST(TypesTime, ReadLifespanDefaultsMissingBoundsToZero) {
  struct Case {
    const char* name;
    const char* wire;
    int64_t start;
    int64_t end;
  } cases[] = {
      {"both", "0a 02 08 05 12 02 08 09", 5, 9},
      {"no end", "0a 02 08 05", 5, 0},
      {"no start", "12 02 08 09", 0, 9},
      {"empty bounds", "0a 00 12 00", 0, 0},
      {"nothing", "", 0, 0},
      {"negative start", "0a 0b 08 ff ff ff ff ff ff ff ff ff 01", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lifespan l;
    ASSERT_TRUE(l.ParseFromString(Unhex(c.wire)));
    const auto b = halcyx::types::ReadLifespan(l);
    EXPECT_EQ(b.start, c.start);
    EXPECT_EQ(b.end, c.end);
  }
}

TEST(TypesTime, SigchainTokenCarriesItsKindAlsoWhenZero) {
  const SigchainToken vak = halcyx::sigchain_utils::make_sigchain_token(SigchainToken::VAK, "abc");
  EXPECT_TRUE(vak.has_token_type());
  EXPECT_EQ(Wire(vak),
            "0a03616263"
            "1000");

  const SigchainToken meeting =
      halcyx::sigchain_utils::make_sigchain_token(SigchainToken::MEETING_TOKEN, "");
  EXPECT_TRUE(meeting.has_token());
  EXPECT_EQ(Wire(meeting),
            "0a00"
            "1001");

  SigchainToken back;
  ASSERT_TRUE(back.ParseFromString(vak.SerializeAsString()));
  EXPECT_EQ(back.token(), "abc");
  EXPECT_EQ(back.token_type(), SigchainToken::VAK);

  // Never hashed.
  EXPECT_THROW(dizu::DizuHash(vak), dizu::DizuDisabledException);
}

// 7 is outside the enum, so the parser keeps the pair as unknown bytes: the has-bit stays off, yet
// writing the message gives 10 07 again.
TEST(TypesTime, SigchainTokenUnknownKindSurvives) {
  SigchainToken t;
  ASSERT_TRUE(t.ParseFromString(Unhex("10 07")));
  EXPECT_FALSE(t.has_token_type());
  EXPECT_FALSE(t.has_token());
  EXPECT_EQ(Wire(t), "1007");
}

}  // namespace
