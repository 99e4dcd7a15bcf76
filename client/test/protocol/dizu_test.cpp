/*
 * Tests the canonical hasher from the bottom up: integer heads, signed integers, then whole
 * DIZUSpareFields messages and the disabled-type exception. Encoding and Encode make the hash
 * input visible by attaching a string with CaptureInto before anything is written and reading it
 * after Final. Digests are compared with a one-shot SHA256 from libcrypto over the same bytes, so
 * the buffering in the hasher is checked against something that doesn't buffer.
 */
#include "protocol/dizu/dizu.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <limits>
#include <string>

#include "protocol/dizu_spare_fields/dizu_spare_fields.pb.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned on purpose: where char is signed, a byte such as 0xa3 would be
  // negative and c >> 4 would index in front of the digit table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

template <typename Message>
std::string Encoding(const Message& m) {
  std::string captured;
  dizu::DizuHasher h;
  h.CaptureInto(&captured);
  m.DizuHashInner(h);
  h.Final();
  return Hex(captured);
}

// Like Encoding, but the caller does the writing, so a single head or integer can be tested
// without a message around it.
template <typename F>
std::string Encode(F f) {
  std::string captured;
  dizu::DizuHasher h;
  h.CaptureInto(&captured);
  f(h);
  h.Final();
  return Hex(captured);
}

TEST(DizuHeads, ShortestFormForEveryWidth) {
  // The head byte is major * 32 plus n for n up to 23: major 2 with n 3 gives 0x43. From 24 on,
  // the low bits are 24, 25, 26 or 27 and announce 1, 2, 4 or 8 big-endian bytes, so 24 becomes 18
  // 18 and 256 becomes 19 0100.
  struct Case {
    uint8_t major;
    uint64_t n;
    const char* hex;
  } cases[] = {
      {0, 0, "00"},          {0, 23, "17"},       {0, 24, "1818"},           {0, 255, "18ff"},
      {0, 256, "190100"},    {0, 65535, "19ffff"}, {0, 65536, "1a00010000"},
      {0, 4294967295u, "1affffffff"},             {0, 4294967296ull, "1b0000000100000000"},
      {2, 3, "43"},          {3, 24, "7818"},     {2, 256, "590100"},        {4, 1, "81"},
      {4, 2147483647, "9a7fffffff"},              {5, 0, "a0"},              {5, 24, "b818"},
      {0, std::numeric_limits<uint64_t>::max(), "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(Encode([&](dizu::DizuHasher& h) { dizu::Head(h, c.major, c.n); }), c.hex);
  }
}

TEST(DizuSignedInt, EncodesBothSigns) {
  // Negative values are stored as -1 - v with 0x20 added to the head, so the width changes one
  // step later than for positive ones: -24 stores 23 and fits into 37, -25 stores 24 and needs 38
  // 18, and -257 stores 256.
  struct Case {
    int64_t v;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65536, "1a00010000"},
      {4294967296ll, "1b0000000100000000"},
      {-1, "20"},
      {-24, "37"},
      {-25, "3818"},
      {-256, "38ff"},
      {-257, "390100"},
      {-65537, "3a00010000"},
      {std::numeric_limits<int64_t>::min(), "3b7fffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(Encode([&](dizu::DizuHasher& h) { dizu::DizuHashSignedInt(h, c.v); }), c.hex);
  }
}

TEST(DizuSpareFields, WorkedExampleAndDigest) {
  dizu_spare_fields::DIZUSpareFields m;
  m.add_bool_values(true);
  m.add_bool_values(false);
  m.add_int32_values(-2);
  m.add_string_values("");
  m.add_string_values("x");
  // Elements of a list are kept even when false or empty: f4 and 60 appear here, although a single
  // field with such a value would be dropped. Lists without elements have no key, so the map goes
  // from 2 to 6.
  EXPECT_EQ(Encoding(m), "a30182f5f40281210682606178");

  const unsigned char encoding[] = {0xa3, 0x01, 0x82, 0xf5, 0xf4, 0x02, 0x81,
                                    0x21, 0x06, 0x82, 0x60, 0x61, 0x78};
  unsigned char expected[32];
  SHA256(encoding, sizeof(encoding), expected);
  const auto digest = dizu::DizuHash(m);
  EXPECT_EQ(std::string(digest.begin(), digest.end()),
            std::string(reinterpret_cast<char*>(expected), 32));
}

TEST(DizuSpareFields, EmptyMessageIsEmptyMap) {
  EXPECT_EQ(Encoding(dizu_spare_fields::DIZUSpareFields()), "a0");
}

TEST(DizuSpareFields, Int32ElementIsSignExtended) {
  dizu_spare_fields::DIZUSpareFields m;
  // As a signed value, -1 takes the one byte 20. Read as unsigned 32 bits it would come out as
  // 1affffffff.
  m.add_int32_values(-1);
  EXPECT_EQ(Encoding(m), "a1028120");
}

TEST(DizuSpareFields, HashIgnoresPackingAndUnknownFields) {
  dizu_spare_fields::DIZUSpareFields unpacked;
  // The explicit length is needed because the data contains a zero byte, at which a plain C string
  // would end.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x08\x01\x08\x00", 4)));
  dizu_spare_fields::DIZUSpareFields packed;
  // Packed bools, then an unknown field 9 (varint 5).
  ASSERT_TRUE(packed.ParseFromString(std::string("\x0a\x02\x01\x00\x48\x05", 6)));
  EXPECT_EQ(dizu::DizuHash(unpacked), dizu::DizuHash(packed));
  // Written back unpacked, the unknown field last.
  EXPECT_EQ(Hex(packed.SerializeAsString()), "080108004805");
}

TEST(DizuSpareFields, NegativeInt32IsTenByteVarintOnTheWire) {
  dizu_spare_fields::DIZUSpareFields m;
  m.add_int32_values(-1);
  // Protobuf widens an int32 to 64 bits before writing it. The 64 one-bits make ten groups of
  // seven: nine ff bytes and a final 01, after the tag 10.
  EXPECT_EQ(Hex(m.SerializeAsString()), "10ffffffffffffffffff01");
}

TEST(DizuHasher, LongInputsPassThroughTheBuffer) {
  // Longer than the internal buffer, and straddling it, the digest must equal
  // one SHA-256 over the same bytes.
  std::string big(1000, 'q');
  dizu_spare_fields::DIZUSpareFields m;
  m.add_bytes_values(big);
  m.add_bytes_values(std::string(200, 'r'));
  std::string captured;
  dizu::DizuHasher h;
  h.CaptureInto(&captured);
  m.DizuHashInner(h);
  const auto digest = h.Final();
  unsigned char expected[32];
  // The captured string shows what was written and the digest what was really hashed, so bytes
  // lost, repeated or reordered in the buffer would make the two disagree.
  SHA256(reinterpret_cast<const unsigned char*>(captured.data()), captured.size(), expected);
  EXPECT_EQ(std::string(digest.begin(), digest.end()),
            std::string(reinterpret_cast<char*>(expected), 32));
  // In order: map head, key, array head, the three-byte head 59 03e8, 1000 bytes, the two-byte
  // head 58 c8, and 200 bytes.
  EXPECT_EQ(captured.size(), 1u + 1 + 1 + 3 + 1000 + 2 + 200);
}

TEST(DizuDisabled, TextNamesTheType) {
  // The thrower passes only the type name; the fixed text in front of it comes from the exception
  // class.
  dizu::DizuDisabledException e("halcyxd.v1.SigchainToken");
  EXPECT_STREQ(e.what(), "DIZU disabled for message: halcyxd.v1.SigchainToken");
}

}  // namespace
