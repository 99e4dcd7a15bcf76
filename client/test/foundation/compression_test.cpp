/*
 * Checks zlibDeflate and zlibInflate as a pair and against fixed byte strings. Round trips cover
 * empty, tiny and multi-chunk data, and known streams pin the exact output and the reading of
 * another writer's header. Damaged or oversized input goes through one shared helper that requires
 * the exact exception code, reason and text, so rewording an error message in the library breaks
 * these tests. Buffers are built in memory and nothing is shared between tests.
 */
#include "foundation/compression.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/hex.h"

namespace halcyx {
namespace {

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Incompressible bytes from a fixed linear congruential generator, so that a
// deflated form spans several 16 KiB chunks too.
std::vector<uint8_t> Noise(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t x = 12345;
  for (auto& b : out) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform. The
    // byte comes from the top bits because the low bits of such a generator repeat quickly: the
    // lowest one merely alternates.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// A normal return is recorded as a failure, and an exception of another type leaves the helper
// uncaught and fails the calling test.
void ExpectCompressionError(const std::vector<uint8_t>& input, const std::string& detail) {
  try {
    zlibInflate(input);
    ADD_FAILURE() << "inflated; expected: " << detail;
  } catch (const CompressionException& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_EQ(e.reason(), 12);
    EXPECT_EQ(e.message(), "CompressionException: " + detail);
  }
}

TEST(Compression, RoundTrips) {
  const struct {
    const char* name;
    std::vector<uint8_t> data;
  } kCases[] = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"text", Bytes("the leader participant list")},
      {"just over one chunk", std::vector<uint8_t>(16385, 'a')},
      {"a megabyte of zeros", std::vector<uint8_t>(1 << 20, 0)},
      {"incompressible, several chunks both ways", Noise(100000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> deflated = zlibDeflate(c.data);
    // Two header bytes, at least two for an empty final block and four for the Adler-32 make 8.
    // The assertion also guards the indexing below.
    ASSERT_GE(deflated.size(), 8u);
    // Level 9: the zlib header says "maximum compression".
    EXPECT_EQ(deflated[0], 0x78);
    // The top two bits of 0xda are 11, the highest level mark, and 0x78da is 30938 = 31 * 998, as
    // the header check requires.
    EXPECT_EQ(deflated[1], 0xda);
    EXPECT_EQ(zlibInflate(deflated), c.data);
  }
}

TEST(Compression, KnownStreams) {
  // The 8-byte stream of no data: header, an empty final block, Adler-32 of
  // nothing (1).
  EXPECT_EQ(hexEncode(zlibDeflate({})), "78da030000000001");
  // Python's zlib.compress(b"hello") at its default level, i.e. another
  // writer's stream with another header.
  EXPECT_EQ(zlibInflate(hexDecode("789ccb48cdc9c90700062c0215")), Bytes("hello"));
}

TEST(Compression, DamagedStreamsFail) {
  const std::vector<uint8_t> hello = hexDecode("789ccb48cdc9c90700062c0215");
  std::vector<uint8_t> one_more = hello;
  one_more.push_back(0x00);
  std::vector<uint8_t> three_more = hello;
  three_more.insert(three_more.end(), {1, 2, 3});
  const std::vector<uint8_t> cut(hello.begin(), hello.end() - 1);
  std::vector<uint8_t> bad_check = hello;
  bad_check.back() ^= 0x01;
  // Noise hardly shrinks, so half of the stream is about 25000 bytes and the cut falls beyond the
  // first 16384.
  const std::vector<uint8_t> long_cut = [] {
    std::vector<uint8_t> d = zlibDeflate(Noise(50000));
    d.resize(d.size() / 2);
    return d;
  }();

  // In zlib's numbering -5 is Z_BUF_ERROR (input ran out), -3 is Z_DATA_ERROR and 2 is
  // Z_NEED_DICT. 0000 passes the modulo 31 check but names method 0 instead of 8, while cb48
  // leaves remainder 22 and fails that check.
  const struct {
    const char* name;
    std::vector<uint8_t> input;
    const char* detail;
  } kCases[] = {
      {"one byte after the stream", one_more,
       "zlib returned OK during inflate but has leftover input (1)"},
      {"three bytes after the stream", three_more,
       "zlib returned OK during inflate but has leftover input (3)"},
      {"last byte missing", cut, "zlib failed during inflate, code=-5"},
      {"cut in the middle of several chunks", long_cut, "zlib failed during inflate, code=-5"},
      {"header only", hexDecode("789c"), "zlib failed during inflate, code=-5"},
      {"empty input", {}, "zlib failed during inflate, code=-5"},
      {"wrong check value", bad_check, "zlib failed during inflate, code=-3"},
      {"not a zlib header", hexDecode("0000"), "zlib failed during inflate, code=-3"},
      {"raw deflate without header", hexDecode("cb48cdc9c90700"),
       "zlib failed during inflate, code=-3"},
      // Python: zlib.compressobj(9, zdict=b"hello"); nothing here has the
      // dictionary.
      {"preset dictionary", hexDecode("78f9062c0215cb001100062c0215"),
       "zlib failed during inflate, code=2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectCompressionError(c.input, c.detail);
  }
}

TEST(Compression, InflateStopsAtTheOutputLimit) {
  // Ties the constant to the literal 8388608 in the message expected below, so changing the limit
  // stops the build here first.
  static_assert(kMaxInflatedSize == 8u * 1024u * 1024u, "limit");
  // A few kilobytes of zeros' stream expand to the limit exactly: allowed.
  const std::vector<uint8_t> at_limit = zlibDeflate(std::vector<uint8_t>(kMaxInflatedSize, 0));
  // The whole input fits in one 16 KiB chunk, so the limit is reached by output growth alone.
  EXPECT_LT(at_limit.size(), 16384u);
  EXPECT_EQ(zlibInflate(at_limit).size(), kMaxInflatedSize);

  const std::vector<uint8_t> over = zlibDeflate(std::vector<uint8_t>(kMaxInflatedSize + 1, 0));
  ExpectCompressionError(over, "zlib output during inflate exceeds the limit of 8388608 bytes");
}

}  // namespace
}  // namespace halcyx
