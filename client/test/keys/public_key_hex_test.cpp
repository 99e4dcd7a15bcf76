/*
 * Checks the text form of tagged public keys: 68 hex digits, four for the tag and 64 for the key.
 * Generated keys go to text and back, and a text built by hand ties digits to bytes. The bad texts
 * then break the digits, the length or the tag, and the expected error tells these apart: a
 * runtime_error for a digit, code 31 for the length, 23 for the tag's first byte and 24 for its
 * second.
 */
#include "keys/public_key_hex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "keys/key_pair.h"
#include "keys_test_util.h"

namespace halcyx {
namespace {

using keys_test::ExpectCrypto;

TEST(PublicKeyHex, SigningAndEncryptionKeysRoundTrip) {
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const SigningKeyPair signing = SigningKeyPair::KeyGen();
    const std::string text = signing.PublicKeyHex();
    // Two tag bytes and 32 key bytes make 34, at two digits each.
    ASSERT_EQ(text.size(), 68u);
    EXPECT_EQ(text.substr(0, 4), "0101");
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(EdDSAPublicKeyFromHex(text), signing.PublicKey());

    const Curve25519KeyPair encryption = Curve25519KeyPair::KeyGen();
    const std::string x_text = encryption.PublicKeyHex();
    ASSERT_EQ(x_text.size(), 68u);
    EXPECT_EQ(x_text.substr(0, 4), "0103");
    EXPECT_EQ(Curve25519PublicKeyFromHex(x_text), encryption.PublicKey());
  }
}

TEST(PublicKeyHex, KnownKeyAndUpperCase) {
  // The bytes 01 01 00 01 .. 1f: tag, then 32 counting bytes.
  std::string text = "0101";
  // The high half of the byte is written first: 31 gives 31 >> 4 = 1 and 31 & 0xF = 15, so "1f".
  for (int i = 0; i < 32; ++i) {
    static const char kDigits[] = "0123456789abcdef";
    text += kDigits[i >> 4];
    text += kDigits[i & 0xF];
  }
  const tarnik::signing::PublicKey key = EdDSAPublicKeyFromHex(text);
  EXPECT_EQ(key.data()[0], 1);
  EXPECT_EQ(key.data()[1], 1);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(key.data()[2 + i], i);
  EXPECT_EQ(PublicKeyToHex(key.bytes()), text);

  std::string upper = text;
  // std::toupper is undefined for negative values other than EOF, and char may be signed, so the
  // character is cast first. Reading takes both cases while writing gives lower case, so an
  // upper-case text does not come back unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(EdDSAPublicKeyFromHex(upper), key);
}

TEST(PublicKeyHex, ReadsStrictly) {
  const std::string good = SigningKeyPair::KeyGen().PublicKeyHex();
  // Texts a lenient number conversion would take.
  const struct {
    const char* name;
    std::string text;
  } kBadDigits[] = {
      {"letter beyond f", "1z" + good.substr(2)},
      {"plus sign", "01" + std::string("+f") + good.substr(4)},
      {"0x prefix", "01" + std::string("0x") + good.substr(4)},
      {"blank", "01 1" + good.substr(4)},
      {"minus sign", good.substr(0, 66) + "-1"},
  };
  for (const auto& c : kBadDigits) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.text.size(), 68u);
    EXPECT_THROW(EdDSAPublicKeyFromHex(c.text), std::runtime_error);
  }

  const struct {
    const char* name;
    std::string text;
  } kBadLengths[] = {
      {"empty", ""},
      {"one pair short", good.substr(0, 66)},
      {"one digit short", good.substr(0, 67)},
      {"one digit long", good + "0"},
      {"one pair long", good + "00"},
      {"trailing newline", good + "\n"},
  };
  for (const auto& c : kBadLengths) {
    SCOPED_TRACE(c.name);
    // The message counts characters, not bytes: the text one digit short reports 67. A trailing
    // newline is not trimmed and reports 69.
    ExpectCrypto([&] { EdDSAPublicKeyFromHex(c.text); }, 31,
                 "from_hex: PublicKey k size is " + std::to_string(c.text.size()) +
                     ", should be equal to 68");
  }
}

TEST(PublicKeyHex, TagsAreChecked) {
  const std::string signing = SigningKeyPair::KeyGen().PublicKeyHex();
  const std::string encryption = Curve25519KeyPair::KeyGen().PublicKeyHex();
  // The first tag byte must be 01 and the second 01 for signing or 03 for X25519. An encryption
  // text starts with 0103, so the signing reader accepts its first byte and refuses the second
  // with 24.
  const struct {
    const char* name;
    bool as_signing;
    std::string text;
    int code;
  } kCases[] = {
      {"signing key with version 2", true, "02" + signing.substr(2), 23},
      {"signing key with version 0", true, "00" + signing.substr(2), 23},
      {"signing key of the private kind", true, "0102" + signing.substr(4), 24},
      {"X25519 key read as signing key", true, encryption, 24},
      {"signing key read as X25519 key", false, signing, 24},
      {"X25519 key with version 2", false, "02" + encryption.substr(2), 23},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.as_signing) {
      ExpectCrypto([&] { EdDSAPublicKeyFromHex(c.text); }, c.code);
    } else {
      ExpectCrypto([&] { Curve25519PublicKeyFromHex(c.text); }, c.code);
    }
  }
}

}  // namespace
}  // namespace halcyx
