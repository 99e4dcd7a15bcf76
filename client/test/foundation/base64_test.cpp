/*
 * Checks the base64 codecs in both directions, for the standard and the URL alphabet. Known
 * vectors come from a data file, while the other tests build their texts in place. The lenient
 * decode_url returns what it could decode before the first foreign character, whereas the strict
 * decoders throw Base64DecodeException. The last test joins the two sides by enumerating short
 * texts and encoding again whatever a strict decoder accepts. The tests share no state, so they
 * can run in any order.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/errors.h"

namespace halcyx {
namespace {

struct Vector {
  std::string input;
  std::string standard;
  std::string url;
};

// A file that cannot be opened gives an empty list instead of an error, so the caller has to check
// the size.
std::vector<Vector> LoadRfcVectors() {
  std::ifstream in(std::string(HALCYX_TEST_DATA_DIR) + "/base64_rfc4648.txt");
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string quoted, standard, url;
    // The input is quoted so that an empty one still shows as a field. Its two outer characters
    // are cut off below, which needs a nonempty field: substr(1) throws on an empty string.
    std::getline(fields, quoted, '\t');
    std::getline(fields, standard, '\t');
    std::getline(fields, url, '\t');
    // A lone "-" in the file stands for an empty encoding.
    auto dash = [](const std::string& s) { return s == "-" ? "" : s; };
    out.push_back({quoted.substr(1, quoted.size() - 2), dash(standard), dash(url)});
  }
  return out;
}

TEST(Base64Test, RfcVectorsInBothAlphabets) {
  const auto vectors = LoadRfcVectors();
  // Without this check a missing data file would leave the loop nothing to do and the test would
  // pass.
  ASSERT_EQ(vectors.size(), 7u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.input);
    EXPECT_EQ(base64::encode_standard(v.input), v.standard);
    EXPECT_EQ(base64::encode_url(v.input), v.url);
    EXPECT_EQ(base64::decode_standard_strict(v.standard), v.input);
    // The flag permits padding but does not demand it: the same unpadded text must decode with
    // either value.
    EXPECT_EQ(base64::decode_url_strict(v.url, true), v.input);
    EXPECT_EQ(base64::decode_url_strict(v.url, false), v.input);
    EXPECT_EQ(base64::decode_url(v.url), v.input);
    // Unpadded text is accepted by the standard decoder as well.
    EXPECT_EQ(base64::decode_standard_strict(v.url), v.input);
  }
}

TEST(Base64Test, AlphabetsDifferOnlyInTheLastTwoCharacters) {
  // The 16 bits split into 111110, 111111 and 1111 filled up with 00, which are the values 62, 63
  // and 60. The first two are where the alphabets differ; 60 is "8" in both.
  const std::string fb_ff("\xFB\xFF", 2);
  EXPECT_EQ(base64::encode_standard(fb_ff), "+/8=");
  EXPECT_EQ(base64::encode_url(fb_ff), "-_8");
  EXPECT_EQ(base64::decode_standard_strict("+/8="), fb_ff);
  EXPECT_EQ(base64::decode_url_strict("-_8", false), fb_ff);
  EXPECT_EQ(base64::encode_standard("A"), "QQ==");
  EXPECT_EQ(base64::encode_url("A"), "QQ");

  // Every byte value survives both codecs.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The lengths 0, 37, 74 and so on up to 222 leave the remainders 0, 1 and 2 modulo 3 in turn, so
  // full groups and both kinds of short tail are covered.
  for (size_t len = 0; len <= all.size(); len += 37) {
    SCOPED_TRACE(len);
    const std::string in = all.substr(all.size() - len);
    EXPECT_EQ(base64::decode_standard_strict(base64::encode_standard(in)), in);
    EXPECT_EQ(base64::decode_url_strict(base64::encode_url(in), false), in);
  }
}

TEST(Base64Test, LenientDecoderStopsAtTheFirstForeignCharacter) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // "QR" holds the bits 010000 010001: the first eight make "A", and the other four are dropped
  // although one of them is set. The strict decoders refuse such a text.
  const std::vector<Case> cases = {
      {"", ""},          {"QQ==", "A"}, {"QR", "A"},  // spare bits dropped
      {"QQ+/QQ", "A"},                                // "+" is not URL-safe: the rest is ignored
      {"Q", ""},                                      // fewer than eight bits
      {"QUJD\n", "ABC"},                              // trailing line feed ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64::decode_url(c.text), c.bytes);
  }
}

TEST(Base64Test, AForeignCharacterStopsTheDecoderWhereverItStands) {
  // Whole groups and the characters after them are decoded apart; a stop
  // inside or between groups gives what the text before it gives.
  const std::string text = base64::encode_url("halcyx decodes in groups of four");
  // The upper bound is inclusive, so the mark is also placed after the last character.
  for (size_t at = 0; at <= text.size(); ++at) {
    SCOPED_TRACE(at);
    std::string stopped = text;
    stopped.insert(at, "!");
    EXPECT_EQ(base64::decode_url(stopped), base64::decode_url(text.substr(0, at)));
    // Each character carries six bits and only whole bytes come out: 3 characters hold 18 bits and
    // give 2 bytes, a single one gives none.
    EXPECT_EQ(base64::decode_url(text.substr(0, at)).size(), at * 6 / 8);
  }
  EXPECT_EQ(base64::decode_url_strict(text, false), "halcyx decodes in groups of four");
}

TEST(Base64Test, StrictDecodersRefuseMalformedInputWithTheRule) {
  const std::string excessive = "excessive padding after encoding characters";
  const std::string mod4 = "if padding is present, must be to exactly length mod 4";
  const std::string nonzero = "nonzero bits in final encoding characters not decoded to any byte";
  const std::string extra = "extra final encoding character not decoded to any byte";
  // The decimal value of the offending byte follows, taken as unsigned: "QQ=A" reports 65, and the
  // byte \xFF reports 255, not -1.
  const std::string forbidden = "forbidden padding character after encoding characters: ";
  enum Decoder { kUrlNoPad, kUrlPad, kStandard };
  struct Case {
    std::string text;
    Decoder decoder;
    std::string rule;
  };
  // A single leftover character falls under one of two rules. "A" is six zero bits and counts as
  // extra, while "Q" is 010000 and is reported for its nonzero bit. The explicit length 4 keeps
  // the text with an embedded NUL from ending there.
  const std::vector<Case> cases = {
      {"QQ==", kUrlNoPad, "unexpected padding found"},
      {"QQ+A", kUrlNoPad, "unexpected padding found"},
      {"QQ=", kUrlPad, mod4},
      {"QQ=", kStandard, mod4},
      {"Q===", kUrlPad, excessive},
      {"QQ==QQ==", kStandard, excessive},
      {"QQ=A", kUrlPad, forbidden + "65"},
      {"QQ=A", kStandard, forbidden + "65"},
      {"QQ+/", kUrlPad, forbidden + "43"},
      {"QQ-_", kStandard, forbidden + "45"},
      {std::string("QQ=\xFF", 4), kUrlPad, forbidden + "255"},
      {std::string("QQ\0=", 4), kStandard, forbidden + "0"},
      {"QR==", kUrlPad, nonzero},
      {"QR==", kStandard, nonzero},
      {"Q", kUrlNoPad, nonzero},
      {"QUJ", kStandard, nonzero},  // "J" leaves the bits 01
      {"A", kUrlPad, extra},
      {"AAAAA", kUrlNoPad, extra},
      {"AAAAA", kStandard, extra},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " decoder " + std::to_string(c.decoder));
    try {
      switch (c.decoder) {
        case kUrlNoPad:
          base64::decode_url_strict(c.text, false);
          break;
        case kUrlPad:
          base64::decode_url_strict(c.text, true);
          break;
        case kStandard:
          base64::decode_standard_strict(c.text);
          break;
      }
      // Reached only when the decoder returned instead of throwing.
      ADD_FAILURE() << "accepted";
    } catch (const Base64DecodeException& e) {
      // Code and reason are the same for each broken rule; only the message tells the rules apart.
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 4);
      EXPECT_EQ(e.message(), "base 64 decode error: " + c.rule);
    }
  }
}

// Over every short text of a small alphabet (valid characters of both
// alphabets, padding and foreign bytes), a strict decoder either throws
// Base64DecodeException or accepts exactly the canonical encoding of what it
// returns.
TEST(Base64Test, StrictDecodersAcceptOnlyCanonicalEncodings) {
  const std::string chars = "AQRg+/-_=.";
  std::vector<std::string> texts = {""};
  // Builds the texts length by length, with [begin, end) marking those of length len - 1. Ten
  // characters and lengths up to 4 give 1 + 10 + 100 + 1000 + 10000 = 11111 texts.
  for (size_t len = 1, begin = 0; len <= 4; ++len) {
    // Fixed before the inner loops, because they append to the same vector. Indexes stay valid
    // when it reallocates; iterators would not.
    const size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : chars) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  size_t accepted = 0;
  for (const auto& text : texts) {
    // encode_url writes no padding, so its output is compared with the text stripped of trailing
    // "=".
    std::string unpadded = text;
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    try {
      const std::string bytes = base64::decode_url_strict(text, true);
      ++accepted;
      ASSERT_EQ(base64::encode_url(bytes), unpadded) << text;
      ASSERT_EQ(base64::decode_url(text), bytes) << text;
    } catch (const Base64DecodeException&) {
    }
    try {
      const std::string bytes = base64::decode_standard_strict(text);
      const std::string padded = base64::encode_standard(bytes);
      // The text may be fully padded or not padded at all. For "A" both "QQ==" and "QQ" pass, but
      // "QQ=" fails, since the two-character prefix "QQ" differs from it.
      ASSERT_TRUE(padded == text || padded.substr(0, unpadded.size()) == text) << text;
    } catch (const Base64DecodeException&) {
    }
    try {
      const std::string bytes = base64::decode_url_strict(text, false);
      // Compared with the text itself, not the stripped form: without padding allowed, no "=" may
      // be accepted.
      ASSERT_EQ(base64::encode_url(bytes), text) << text;
    } catch (const Base64DecodeException&) {
    }
  }
  EXPECT_GT(accepted, 100u);  // the property must not hold vacuously
}

}  // namespace
}  // namespace halcyx
