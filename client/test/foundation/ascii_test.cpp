/*
 * Checks the byte-wise string helpers: character classes, case mapping, prefix and suffix tests,
 * and NormalString. The first two tests go through all 256 byte values, so a helper that treated a
 * byte above 0x7F as a letter would be caught. The others use tables of edge cases such as empty
 * strings and embedded NUL bytes.
 */
#include "foundation/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyx {
namespace {

TEST(AsciiTest, ClassifiersAcceptOnlyAsciiLettersAndDigits) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const char c = static_cast<char>(b);
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    const bool digit = b >= '0' && b <= '9';
    EXPECT_EQ(ascii::is_alpha(c), upper || lower);
    EXPECT_EQ(ascii::is_digit(c), digit);
    EXPECT_EQ(ascii::is_alnum(c), upper || lower || digit);
  }
}

TEST(AsciiTest, CaseMappingsTouchOnlyAsciiLetters) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string lower = ascii::to_lower(all);
  const std::string upper = ascii::to_upper(all);
  ASSERT_EQ(lower.size(), 256u);
  ASSERT_EQ(upper.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // Where char is signed, byte 0xC4 reads as -60 and would not equal 196, so both results are
    // compared as unsigned.
    const auto l = static_cast<unsigned char>(lower[b]);
    const auto u = static_cast<unsigned char>(upper[b]);
    EXPECT_EQ(l, b >= 'A' && b <= 'Z' ? b + 0x20 : b);
    EXPECT_EQ(u, b >= 'a' && b <= 'z' ? b - 0x20 : b);
  }
  // The last two bytes are the UTF-8 form of a capital letter outside ASCII; neither mapping may
  // change them.
  std::string s = "MiXeD \xC3\x84";
  ascii::to_lower_inplace(s);
  EXPECT_EQ(s, "mixed \xC3\x84");
  ascii::to_upper_inplace(s);
  EXPECT_EQ(s, "MIXED \xC3\x84");
}

TEST(AsciiTest, PrefixAndSuffix) {
  struct Case {
    std::string text;
    std::string affix;
    bool prefix;
    bool suffix;
  };
  const std::vector<Case> cases = {
      {"", "", true, true},
      {"abc", "", true, true},
      {"abc", "a", true, false},
      {"abc", "c", false, true},
      {"abc", "abc", true, true},
      {"abc", "abcd", false, false},
      {"ab", "xab", false, false},
      {"abc", "B", false, false},  // byte-wise, case matters
      {std::string("a\0b", 3), std::string("a\0", 2), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + "|" + c.affix);
    EXPECT_EQ(HasPrefixString(c.text, c.affix), c.prefix);
    EXPECT_EQ(HasSuffixString(c.text, c.affix), c.suffix);
  }
}

TEST(NormalStringTest, TrimsEndsAndLowerCasesAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The second literal is split because a hex escape takes in every hex digit after it, and the B
  // would become part of "\x84".
  const std::vector<Case> cases = {
      {"  Hello World\t", "hello world"},
      {"\xC3\x84"
       "B",
       "\xC3\x84"
       "b"},
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\r\nA  B\v", "a  b"},                          // inner white space stays
      {"\xA0x\xA0", "\xA0x\xA0"},                      // 0x80 and above is never white space
      {std::string("\0a", 2), std::string("\0a", 2)},  // NUL is not space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalString(c.in).ToString(), c.out);
  }
}

}  // namespace
}  // namespace halcyx
