#include "foundation/byte_order.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace halcyx {
namespace {

TEST(ByteOrderTest, SwapsToNetworkOrder) {
  EXPECT_EQ(hton64(0x0102030405060708ull), 0x0807060504030201ull);
  EXPECT_EQ(hxhtonl(0x01020304u), 0x04030201u);
  EXPECT_EQ(hxntohl(0x04030201u), 0x01020304u);
  EXPECT_EQ(hxhtons(0x0102), 0x0201);
  EXPECT_EQ(hxntohs(0x0201), 0x0102);
  EXPECT_EQ(hton64(hton64(0xFEDCBA9876543210ull)), 0xFEDCBA9876543210ull);

  // On this (little-endian) host the result laid out in memory is the
  // big-endian form, as the system's own conversions give it.
  for (uint32_t v : {0u, 1u, 0x80000000u, 0xDEADBEEFu}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(hxhtonl(v), htonl(v));
    EXPECT_EQ(hxhtons(static_cast<uint16_t>(v)), htons(static_cast<uint16_t>(v)));
  }
  const uint64_t be = hton64(0x0102030405060708ull);
  unsigned char bytes[8];
  std::memcpy(bytes, &be, sizeof(bytes));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], i + 1);
}

}  // namespace
}  // namespace halcyx
