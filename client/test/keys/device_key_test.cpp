/*
 * Checks how a DeviceKey is written to and read back from its stored protobuf record. Most tests
 * start from a fresh key, turn its serialized bytes into a client::DeviceKey message, change a
 * field there, encode the message again and pass it to DeviceKey::Parse. The refusal tests then
 * expect a particular exception and code, which together pin down the order in which Parse checks
 * a record. The remaining tests cover round trips, the independence of the signing and encryption
 * pairs, and what printing shows.
 */
#include "keys/device_key.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "keys_test_util.h"
#include "protocol/client/pkps.pb.h"

namespace halcyx {
namespace {

using keys_test::ExpectCrypto;
using keys_test::ExpectInternal;
using keys_test::ExpectSameKeys;
using keys_test::ToString;

// Used for signing, verifying and deriving a symmetric key alike, so that results from the
// original and the parsed key can be compared.
constexpr char kLabel[] = "Halcyx-1-ClientOnly-Sig-LeaderParticipantList";

// The stored form of `key`, parsed back into the message for editing.
client::DeviceKey Stored(const DeviceKey& key) {
  // The check below is EXPECT rather than ASSERT because ASSERT needs a function that returns
  // void. After a failed parse the test therefore goes on with whatever the message holds.
  const std::vector<uint8_t> bytes = key.Serialize();
  client::DeviceKey m;
  EXPECT_TRUE(m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return m;
}

// Encodes the message as it stands, without going through DeviceKey, so a test can produce records
// that Serialize would not write.
std::vector<uint8_t> Wire(const client::DeviceKey& m) {
  const std::string s = m.SerializeAsString();
  return std::vector<uint8_t>(s.begin(), s.end());
}

// GoogleTest builds a new fixture for each test, so both keys are generated afresh every time.
// They are const: tests edit message copies, never the keys themselves.
class DeviceKeyTest : public ::testing::Test {
 protected:
  const DeviceKey key_ = DeviceKey::KeyGen();
  const DeviceKey other_ = DeviceKey::KeyGen();
};

TEST_F(DeviceKeyTest, StoredFormHoldsTheFourTaggedKeys) {
  const client::DeviceKey m = Stored(key_);
  const auto& s = key_.GetSigningKeyPair().GetKeyPair();
  const auto& e = key_.GetEncryptionKeyPair().GetKeyPair();
  EXPECT_EQ(m.signing_public_key(), ToString(s.public_key.bytes()));
  // Private halves are compared inside EXPECT_TRUE so that a mismatch does not print their bytes.
  EXPECT_TRUE(m.signing_private_key() == ToString(s.private_key.bytes()));
  EXPECT_EQ(m.encryption_public_key(), ToString(e.public_key.bytes()));
  EXPECT_TRUE(m.encryption_private_key() == ToString(e.private_key.bytes()));
  // Each stored key is a two-byte tag followed by the raw key: 2 + 32 = 34, and 2 + 64 = 66 for
  // the signing private key.
  EXPECT_EQ(m.signing_public_key().size(), 34u);
  EXPECT_EQ(m.signing_private_key().size(), 66u);
  EXPECT_EQ(m.encryption_public_key().size(), 34u);
  EXPECT_EQ(m.encryption_private_key().size(), 34u);
  EXPECT_FALSE(m.has_spare_fields_broken_do_not_use());
  EXPECT_FALSE(m.has_spare_bytes());
  // Fields in number order, each a tag and a one-byte length: 0a 22, 12 42,
  // 1a 22, 22 22.
  const std::vector<uint8_t> wire = key_.Serialize();
  // Must be fatal, since the lines below index up to byte 141. Each field starts where the
  // previous one ends: 2 + 34 = 36, 36 + 2 + 66 = 104, 104 + 2 + 34 = 140.
  ASSERT_EQ(wire.size(), 4 * 2 + 34 + 66 + 34 + 34u);
  EXPECT_EQ(wire[0], 0x0a);
  EXPECT_EQ(wire[1], 34);
  EXPECT_EQ(wire[36], 0x12);
  EXPECT_EQ(wire[37], 66);
  EXPECT_EQ(wire[104], 0x1a);
  EXPECT_EQ(wire[140], 0x22);
  EXPECT_EQ(wire[141], 34);
}

TEST_F(DeviceKeyTest, ParseOfSerializeGivesTheSameKey) {
  const DeviceKey parsed = DeviceKey::Parse(key_.Serialize());
  ExpectSameKeys(parsed, key_);
  EXPECT_EQ(parsed.PublicSigningKey(), key_.PublicSigningKey());
  EXPECT_EQ(parsed.PublicSigningKeyHex(), key_.PublicSigningKeyHex());
  EXPECT_EQ(parsed.PublicSigningKeySecurityCode(), key_.PublicSigningKeySecurityCode());
  EXPECT_EQ(parsed.PublicEncryptionKey(), key_.PublicEncryptionKey());
  EXPECT_TRUE(parsed.Serialize() == key_.Serialize());

  // The parsed key works with the original's peers.
  const tarnik::Hash32 hash{{42}};
  key_.Verify(kLabel, hash, parsed.Sign(kLabel, hash));
  // The two sides agree only if the parsed encryption private key still belongs to the original's
  // public key.
  EXPECT_EQ(parsed.DiffieHellmanExchange(other_.PublicEncryptionKey()),
            other_.DiffieHellmanExchange(key_.PublicEncryptionKey()));
  EXPECT_TRUE(parsed.DeriveSymmetricKey(kLabel) == key_.DeriveSymmetricKey(kLabel));
}

TEST_F(DeviceKeyTest, TwoPairsAreIndependent) {
  // Converting the signing pair would give this same public key if the encryption pair had been
  // derived from it instead of generated separately.
  EXPECT_NE(key_.PublicEncryptionKey(),
            key_.GetSigningKeyPair().ConvertToEncryptionKeyPair().PublicKey());
  EXPECT_NE(key_.PublicSigningKey(), other_.PublicSigningKey());
  EXPECT_NE(key_.PublicEncryptionKey(), other_.PublicEncryptionKey());
  const DeviceKey copy = key_;
  ExpectSameKeys(copy, key_);
}

// A record counts as old when its encryption private key is absent; both signing keys here are
// complete, so no length error comes first.
TEST_F(DeviceKeyTest, OldFormatIsRefused) {
  client::DeviceKey old;
  const client::DeviceKey full = Stored(key_);
  old.set_signing_public_key(full.signing_public_key());
  old.set_signing_private_key(full.signing_private_key());
  ExpectInternal<OldDeviceKeyException>([&] { DeviceKey::Parse(Wire(old)); }, 2, 15,
                                        "OldDeviceKeyException");
  // The old format is told before the encryption public key is looked at.
  old.set_encryption_public_key("x");
  ExpectInternal<OldDeviceKeyException>([&] { DeviceKey::Parse(Wire(old)); }, 2, 15,
                                        "OldDeviceKeyException");
}

// These inputs fail while the message is being read, before any key is examined. Zero bytes are
// not among them: they form a valid message without fields, which is refused later for its key
// length.
TEST_F(DeviceKeyTest, BytesThatDoNotParse) {
  const std::vector<std::vector<uint8_t>> kInputs = {
      {0x0a},              // a length is missing
      {0x0a, 0x05, 0x01},  // the length runs past the end
      {0x00},              // field number 0
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01},  // overlong varint
  };
  for (const auto& input : kInputs) {
    SCOPED_TRACE(input.size());
    ExpectInternal<ProtobufParseException>([&] { DeviceKey::Parse(input); }, 6001, 2,
                                           "parsing message error: client.DeviceKey");
  }
}

// The signing private key's length is checked first, then the signing public key's, and only then
// whether the record is old. The texts are matched exactly: "PrivateKey" belongs to the 66-byte
// signing key, "PrivatKey" to the 34-byte encryption key.
TEST_F(DeviceKeyTest, WrongLengthsAreNamedInCheckOrder) {
  const client::DeviceKey full = Stored(key_);
  // Clearing the string through its mutable accessor leaves the field present with length 0, which
  // gives a length error. The message's own clear_ method removes the field, which for the
  // encryption private key means the old format.
  const struct {
    const char* name;
    std::function<void(client::DeviceKey&)> edit;
    const char* text;
  } kCases[] = {
      {"empty record", [](client::DeviceKey& m) { m.Clear(); },
       "from_string: PrivateKey k size is 0, should be equal to 66"},
      {"signing private key one byte short, no encryption private key",
       [](client::DeviceKey& m) {
         m.mutable_signing_private_key()->pop_back();
         m.clear_encryption_private_key();
       },
       "from_string: PrivateKey k size is 65, should be equal to 66"},
      {"signing private key one byte long",
       [](client::DeviceKey& m) { m.mutable_signing_private_key()->push_back('\0'); },
       "from_string: PrivateKey k size is 67, should be equal to 66"},
      {"signing public key short, and old format",
       [](client::DeviceKey& m) {
         m.mutable_signing_public_key()->pop_back();
         m.clear_encryption_private_key();
       },
       "from_string: PublicKey k size is 33, should be equal to 34"},
      {"encryption private key short",
       [](client::DeviceKey& m) { m.mutable_encryption_private_key()->pop_back(); },
       "from_string: PrivatKey k size is 33, should be equal to 34"},
      {"encryption private key present but empty",
       [](client::DeviceKey& m) { m.mutable_encryption_private_key()->clear(); },
       "from_string: PrivatKey k size is 0, should be equal to 34"},
      {"encryption public key long",
       [](client::DeviceKey& m) { m.mutable_encryption_public_key()->push_back('\0'); },
       "from_string: PublicKey k size is 35, should be equal to 34"},
      {"encryption public key absent",
       [](client::DeviceKey& m) { m.clear_encryption_public_key(); },
       "from_string: PublicKey k size is 0, should be equal to 34"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case keeps the edits from adding up.
    client::DeviceKey m = full;
    c.edit(m);
    ExpectCrypto([&] { DeviceKey::Parse(Wire(m)); }, 31, c.text);
  }
}

// Every edit here keeps the lengths right, so the refusal comes from the tag or from comparing the
// halves. In the signing private key, bytes 0 and 1 are the tag, 2 to 33 the seed and 34 to 65 a
// copy of the public key.
TEST_F(DeviceKeyTest, HalvesThatDoNotBelongTogetherAreRefused) {
  const client::DeviceKey mine = Stored(key_);
  const client::DeviceKey theirs = Stored(other_);
  const struct {
    const char* name;
    std::function<void(client::DeviceKey&)> edit;
    // 43 means that the halves do not match, 23 a wrong first tag byte and 24 a wrong second one.
    // A signing public key in the encryption public key's place is wrong in both type and value,
    // yet gives 24, so the tag is checked before the halves are compared.
    int code;
  } kCases[] = {
      {"signing public key of another device",
       [&](client::DeviceKey& m) { m.set_signing_public_key(theirs.signing_public_key()); }, 43},
      {"signing private key of another device",
       [&](client::DeviceKey& m) { m.set_signing_private_key(theirs.signing_private_key()); }, 43},
      {"public copy inside the signing private key changed",
       [](client::DeviceKey& m) { (*m.mutable_signing_private_key())[65] ^= 1; }, 43},
      {"signing seed changed",
       [](client::DeviceKey& m) { (*m.mutable_signing_private_key())[2] ^= 1; }, 43},
      {"encryption public key of another device",
       [&](client::DeviceKey& m) { m.set_encryption_public_key(theirs.encryption_public_key()); },
       43},
      {"encryption private key of another device",
       [&](client::DeviceKey& m) { m.set_encryption_private_key(theirs.encryption_private_key()); },
       43},
      {"encryption public key changed",
       [](client::DeviceKey& m) { (*m.mutable_encryption_public_key())[20] ^= 1; }, 43},
      {"signing public key tagged as X25519",
       [](client::DeviceKey& m) { (*m.mutable_signing_public_key())[1] = 3; }, 24},
      {"signing private key of version 2",
       [](client::DeviceKey& m) { (*m.mutable_signing_private_key())[0] = 2; }, 23},
      {"encryption keys swapped with the signing public key",
       [&](client::DeviceKey& m) { m.set_encryption_public_key(mine.signing_public_key()); }, 24},
      {"encryption private key tagged as public",
       [](client::DeviceKey& m) { (*m.mutable_encryption_private_key())[1] = 3; }, 24},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client::DeviceKey m = mine;
    c.edit(m);
    ExpectCrypto([&] { DeviceKey::Parse(Wire(m)); }, c.code);
  }
  // The untouched record still reads.
  ExpectSameKeys(DeviceKey::Parse(Wire(mine)), key_);
}

// Serialize leaves this field unset, but a record that carries it must still read as the same key.
TEST_F(DeviceKeyTest, ExtraFieldsAreIgnored) {
  client::DeviceKey m = Stored(key_);
  m.set_spare_bytes("later");
  ExpectSameKeys(DeviceKey::Parse(Wire(m)), key_);
}

TEST_F(DeviceKeyTest, PrintsOnlyPublicKeys) {
  std::ostringstream os;
  os << key_;
  // Comparing the whole string means that any additional output, such as private bytes, fails the
  // test.
  EXPECT_EQ(os.str(), "DeviceKey(signing=SigningKeyPair(public=" + key_.PublicSigningKeyHex() +
                          ", private=redacted), encryption=Curve25519KeyPair(public=" +
                          key_.GetEncryptionKeyPair().PublicKeyHex() + ", private=redacted))");
}

}  // namespace
}  // namespace halcyx
