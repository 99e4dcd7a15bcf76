/*
 * Checks the helpers that turn messages into byte strings or hex text and copy bytes between
 * strings, vectors and 32-byte hashes. A small fake message drives both the success and the
 * failure path, and the copies are checked in both directions.
 */
#include "foundation/proto_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halcyx {
namespace {

using ::testing::ElementsAre;

// FakeMessage stands in for a generated message: it serialises to fixed
// bytes or reports failure.
struct FakeMessage {
  std::string bytes;
  bool fail = false;
  // The fake has no base class, so this method is all the helpers need from a message type.
  bool SerializeToString(std::string* out) const {
    if (fail) return false;
    *out = bytes;
    return true;
  }
};

TEST(ProtoBytesTest, SerialisesOrThrowsClientException) {
  // The length is given explicitly because the zero byte would otherwise end the string after its
  // first character.
  const FakeMessage ok{std::string("\x0A\x00\xFF", 3)};
  EXPECT_EQ(protoSerializeToString(ok), std::string("\x0A\x00\xFF", 3));
  EXPECT_EQ(protoSerializeToString(FakeMessage{"x"}), "x");
  EXPECT_EQ(EncodeForExternal(ok), "0a00ff");

  // Form 0 calls the serialiser directly and form 1 goes through the hex encoder; both must fail
  // with the same exception.
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form);
    try {
      FakeMessage bad{"x", true};
      if (form == 0) {
        protoSerializeToString(bad);
      } else {
        EncodeForExternal(bad);
      }
      ADD_FAILURE() << "no failure";
    } catch (const ClientException& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 36);
      EXPECT_EQ(e.message(), "SerializeToString failed");
    }
  }
}

TEST(ProtoBytesTest, CopiesBetweenVectorsStringsAndHashes) {
  const std::string raw("\x00\x01\x80", 3);
  EXPECT_THAT(protoBytesToBytes(raw), ElementsAre(0x00, 0x01, 0x80));
  EXPECT_EQ(bytesToProtoBytes({0x00, 0x01, 0x80}), raw);

  std::string field(32, '\0');
  // The values run up to 31 * 7 = 217, above 127, so the check on the last element also shows that
  // hash bytes are read as unsigned.
  for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<char>(i * 7);
  const auto hash = protoBytesToHash(field);
  EXPECT_EQ(hash[31], 31 * 7);
  EXPECT_EQ(hashToProtoBytes(hash), field);
}

TEST(ProtoBytesTest, HashOfWrongLengthIsRefused) {
  // Covers empty input, the lengths just below and above 32, and a double length, so input is
  // neither padded nor cut.
  for (size_t len : {0u, 1u, 31u, 33u, 64u}) {
    SCOPED_TRACE(len);
    try {
      protoBytesToHash(std::string(len, 'a'));
      ADD_FAILURE() << "accepted";
    } catch (const InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.reason(), 60);
      EXPECT_EQ(e.message(), "protoBytesToHash: unexpected input length " + std::to_string(len) +
                                 " expected: 32");
    }
  }
}

}  // namespace
}  // namespace halcyx
