/*
 * Checks how a device key and its identifier are stored as one record, read back, moved and
 * printed. One fixture key serves all the tests. The good record is compared byte for byte, while
 * the bad ones are mostly put together through the protobuf messages, so that the error tells
 * which level refused the input: the record, the key inside it, or a check on the key's parts.
 */
#include "keys/device_secrets.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "keys_test_util.h"
#include "protocol/client/client-types.pb.h"
#include "protocol/client/pkps.pb.h"

namespace halcyx {
namespace {

using keys_test::ExpectCrypto;
using keys_test::ExpectInternal;
using keys_test::ExpectSameKeys;

static_assert(!std::is_copy_constructible_v<DeviceSecrets>);

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Builds the record through the protobuf message instead of DeviceSecrets, so the device key field
// can hold bytes that are no valid key.
std::string Stored(const std::string& device_key, const std::string& device_id) {
  client::DeviceSecretStorage record;
  record.set_device_key(device_key);
  record.set_device_id(device_id);
  return record.SerializeAsString();
}

class DeviceSecretsTest : public ::testing::Test {
 protected:
  const DeviceKey key_ = DeviceKey::KeyGen();
  const std::string key_bytes_ = Bytes(key_.Serialize());
};

TEST_F(DeviceSecretsTest, StoredFormAndRoundTrip) {
  const DeviceSecrets secrets(key_, "hw-1");
  const tarnik::SecretBuffer stored = secrets.Serialize();
  // Field 1 with a two-byte length (176: b0 01), then field 2.
  ASSERT_EQ(key_bytes_.size(), 176u);
  // The tag 0x0a is 1 << 3 | 2 and 0x12 is 2 << 3 | 2, both length-delimited fields. The low seven
  // bits of 176 are 0x30, written as 0xb0 with the continuation bit, and the remaining 1 follows.
  // The h ends the \x04 escape; an identifier starting with a hex digit would be swallowed by it.
  EXPECT_TRUE(stored.view() == "\x0a\xb0\x01" + key_bytes_ + "\x12\x04hw-1");

  const DeviceSecrets back = DeviceSecrets::Parse(stored.span());
  ExpectSameKeys(back.device_key(), key_);
  EXPECT_EQ(back.device_id(), "hw-1");

  // An empty identifier is still written, and read back as empty.
  const tarnik::SecretBuffer no_id = DeviceSecrets(key_, "").Serialize();
  // The explicit length 2 keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(no_id.view().substr(no_id.size() - 2), std::string("\x12\x00", 2));
  EXPECT_EQ(DeviceSecrets::Parse(no_id.span()).device_id(), "");
}

// The record's key is read as a stored device key, with every check of that
// reader; nothing less than a whole, matching key passes.
TEST_F(DeviceSecretsTest, TheKeyIsReadAsADeviceKey) {
  client::DeviceKey old_format;
  ASSERT_TRUE(old_format.ParseFromString(key_bytes_));
  old_format.clear_encryption_private_key();
  client::DeviceKey mismatched;
  ASSERT_TRUE(mismatched.ParseFromString(key_bytes_));
  // Skips the first field's tag and length bytes and takes its 34-byte value from another stored
  // key. The result is well formed, so only the match between public and private key can fail.
  mismatched.set_signing_public_key(Bytes(DeviceKey::KeyGen().Serialize()).substr(2, 34));

  client::DeviceSecretStorage id_only;
  id_only.set_device_id("d");
  // The temporary string lives until the full expression ends, so the span over it stays valid
  // while Parse runs.
  ExpectCrypto([&] { DeviceSecrets::Parse(tarnik::ByteSpan(id_only.SerializeAsString())); }, 31,
               "from_string: PrivateKey k");
  ExpectInternal<OldDeviceKeyException>(
      [&] { DeviceSecrets::Parse(tarnik::ByteSpan(Stored(old_format.SerializeAsString(), "d"))); },
      2, 15, "OldDeviceKeyException");
  ExpectCrypto(
      [&] { DeviceSecrets::Parse(tarnik::ByteSpan(Stored(mismatched.SerializeAsString(), "d"))); },
      43, "does not belong");
}

TEST_F(DeviceSecretsTest, MalformedRecordsNameTheLevelThatFailed) {
  // The bytes 0a 05 01 announce five bytes of content but carry one. A zero tag means field number
  // 0, which protobuf does not allow.
  const struct {
    const char* name;
    std::string bytes;
    const char* type;
  } kCases[] = {
      {"truncated record", std::string("\x0a\x05\x01", 3), "client.DeviceSecretStorage"},
      {"zero tag", std::string(1, '\0'), "client.DeviceSecretStorage"},
      {"key that does not parse", Stored(std::string("\x0a\x05\x01", 3), "d"), "client.DeviceKey"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectInternal<ProtobufParseException>([&] { DeviceSecrets::Parse(tarnik::ByteSpan(c.bytes)); },
                                           6001, 2,
                                           std::string("parsing message error: ") + c.type);
  }
}

TEST_F(DeviceSecretsTest, MovesAndPrintsRedacted) {
  DeviceSecrets secrets(key_, "hw-1");
  const DeviceSecrets moved(std::move(secrets));
  ExpectSameKeys(moved.device_key(), key_);
  EXPECT_EQ(moved.device_id(), "hw-1");
  std::ostringstream printed;
  printed << moved;
  EXPECT_EQ(printed.str(), "DeviceSecrets(redacted)");
  EXPECT_EQ(::testing::PrintToString(moved), "DeviceSecrets(redacted)");
}

}  // namespace
}  // namespace halcyx
