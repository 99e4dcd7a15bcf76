#include "foundation/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyx {
namespace {

TEST(Utf8Test, AcceptsWellFormedPrintableText) {
  const std::vector<std::string> valid = {
      "",
      "\t\n\r",
      " ~",
      "\xC3\xA9",          // U+00E9
      "\xC2\x80",          // smallest two-byte form
      "\xE0\xA0\x80",      // smallest three-byte form
      "\xE2\x82\xAC",      // U+20AC
      "\xED\x9F\xBF",      // U+D7FF, just below the surrogates
      "\xEE\x80\x80",      // U+E000, just above them
      "\xEF\xBF\xBF",      // U+FFFF
      "\xF0\x90\x80\x80",  // U+10000
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "a\xC3\xA9z\xF3\xA0\x80\x80",
  };
  for (const auto& s : valid) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(is_utf8(s));
  }
}

TEST(Utf8Test, RefusesControlsMalformedAndOutOfRangeSequences) {
  const std::vector<std::string> invalid = {
      std::string("\x00", 1),
      std::string("a\0b", 3),
      "\x7F",
      "\x0B",
      "\x1F",
      "\x80",              // stray continuation
      "\xC0\x80",          // overlong
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong three-byte form
      "\xED\xA0\x80",      // U+D800 surrogate
      "\xED\xBF\xBF",      // U+DFFF surrogate
      "\xF0\x8F\xBF\xBF",  // overlong four-byte form
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xE2\x82",      // cut off
      "\xF0\x90\x80",  // cut off
      "\xC3",          // cut off
      "\xC3\xC3",      // lead where a continuation belongs
      "ok\xC3(",
  };
  for (const auto& s : invalid) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_FALSE(is_utf8(s));
  }
}

}  // namespace
}  // namespace halcyx
