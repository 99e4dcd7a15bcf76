/*
 * Checks that hexEncode writes two lower-case digits per byte, that hexDecode and
 * hexDecodeToString reverse it for digits of either case, and that both decoders refuse malformed
 * text with the same std::runtime_error message.
 */
#include "foundation/hex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace halcyx {
namespace {

using ::testing::ElementsAre;

TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  EXPECT_EQ(hexEncode(std::string()), "");
  // The length is given because the literal starts with a zero byte, which would otherwise end the
  // string.
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
  EXPECT_EQ(hexEncode(std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x0F}), "deadbeef0f");
}

TEST(HexTest, DecodesEitherCaseAndRoundTrips) {
  EXPECT_TRUE(hexDecode("").empty());
  EXPECT_THAT(hexDecode("AbCd"), ElementsAre(0xAB, 0xCD));
  EXPECT_EQ(hexEncode(hexDecode("AbCd")), "abcd");
  EXPECT_EQ(hexDecodeToString("00ff10"), std::string("\x00\xFF\x10", 3));

  std::vector<uint8_t> all;
  // The counter is an int because a uint8_t would wrap before reaching 256.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(hexDecode(hexEncode(all)), all);
}

TEST(HexTest, RefusesOddLengthsAndNonDigits) {
  struct Case {
    std::string text;
    std::string error;
  };
  // With an even length the first bad character is named, in either half of a pair. A "0x" prefix
  // is not accepted.
  const std::vector<Case> cases = {
      // Odd length is refused before any character is looked at.
      {"abc", "attempt to decode odd-length hex string"},
      {"zzz", "attempt to decode odd-length hex string"},
      {"0", "attempt to decode odd-length hex string"},
      {"0g", "invalid hex char: g"},
      {"g0", "invalid hex char: g"},
      {"00 1", "invalid hex char:  "},
      {"0x", "invalid hex char: x"},
      {std::string("a\xC3", 2), std::string("invalid hex char: \xC3")},
  };
  for (const auto& c : cases) {
    // Shown as hex so that unprintable bytes stay readable in a failure.
    SCOPED_TRACE(hexEncode(c.text));
    for (int form = 0; form < 2; ++form) {
      try {
        if (form == 0) {
          hexDecode(c.text);
        } else {
          hexDecodeToString(c.text);
        }
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace halcyx
