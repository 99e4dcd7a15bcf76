#include "tarnik/cpp/sha256.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnik/vector_file.h"

namespace halcyx {
namespace tarnik {
namespace {

using testdata::FromHex;
using testdata::ToHex;

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The SHA-256 examples of FIPS 180-2, appendix B, and the empty message.
struct Sha256Case {
  const char* name;
  std::string message;
  const char* digest;
};

TEST(Sha256, KnownAnswersThroughEveryForm) {
  const Sha256Case kCases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = Bytes(c.message);
    EXPECT_EQ(ToHex(sha256::sha256(c.message)), c.digest);
    EXPECT_EQ(ToHex(sha256::sha256(bytes)), c.digest);
    EXPECT_EQ(ToHex(sha256::sha256(ByteSpan(bytes))), c.digest);
    EXPECT_EQ(ToHex(sha256::internal_tarnik_only::sha256(bytes)), c.digest);
  }
}

TEST(Sha256, StringFormHashesBytesWithoutTerminator) {
  // An embedded zero byte is data, and nothing follows the last character.
  const std::string with_zero("ab\0c", 4);
  EXPECT_EQ(sha256::sha256(with_zero), sha256::sha256(std::vector<uint8_t>{'a', 'b', 0, 'c'}));
  EXPECT_NE(sha256::sha256(std::string("ab")), sha256::sha256(std::vector<uint8_t>{'a', 'b', 0}));
}

TEST(HmacSha256, Rfc4231Vectors) {
  const auto vectors = testdata::LoadVectors("hmac_sha256_rfc4231.txt");
  EXPECT_EQ(vectors.size(), 7u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> key = v.bytes("key");
    const std::vector<uint8_t> data = v.bytes("data");
    const std::string expected = v.fields.at("mac");
    const std::string text(data.begin(), data.end());
    // Case 5 publishes a truncated MAC; the others the whole 32 bytes.
    const size_t n = expected.size();
    EXPECT_EQ(ToHex(sha256::hmac_sha256(ByteSpan(key), ByteSpan(data))).substr(0, n), expected);
    EXPECT_EQ(ToHex(sha256::hmac_sha256(key, data)).substr(0, n), expected);
    EXPECT_EQ(ToHex(sha256::hmac_sha256(key, text)).substr(0, n), expected);
    EXPECT_EQ(ToHex(sha256::internal_tarnik_only::hmac_sha256(key, data)).substr(0, n), expected);
  }
}

TEST(HmacSha256, FirstArgumentIsTheKey) {
  // RFC 4231 case 2 with the arguments swapped must not give that case's MAC.
  const std::vector<uint8_t> key = Bytes("Jefe");
  const std::vector<uint8_t> data = Bytes("what do ya want for nothing?");
  EXPECT_NE(ToHex(sha256::hmac_sha256(data, key)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256, EmptyKeyActsAsZeroKey) {
  // HMAC pads the key with zeros to the block size, so an empty key must give
  // the MAC of an all-zero key. This is what makes an empty HKDF salt equal to
  // the 32 zero bytes a missing salt stands for.
  const std::vector<uint8_t> message = Bytes("message");
  const Hash32 zero_key = sha256::hmac_sha256(std::vector<uint8_t>(32, 0), message);
  EXPECT_EQ(sha256::hmac_sha256(std::vector<uint8_t>{}, message), zero_key);
  EXPECT_EQ(sha256::hmac_sha256(ByteSpan(), ByteSpan(message)), zero_key);
  // Empty message under an empty key is still a full MAC.
  EXPECT_EQ(ToHex(sha256::hmac_sha256(ByteSpan(), ByteSpan())),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256, KeyLongerThanInt32IsANarrowingError) {
  // The length is refused before any byte is read, so a short buffer is safe.
  const uint8_t byte = 0;
  const ByteSpan huge_key(&byte, static_cast<size_t>(INT32_MAX) + 1);
  EXPECT_THROW(sha256::hmac_sha256(huge_key, ByteSpan()), std::length_error);
}

}  // namespace
}  // namespace tarnik
}  // namespace halcyx
