#include <gtest/gtest.h>

#include <string>

#include "protocol/client/pkps.pb.h"
#include "protocol/pkps/announcements.h"
#include "protocol/pkps/signature_field.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/key_agreement.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Hex;
using types_test::Rep;
using types_test::SigOf;
using types_test::Unhex;
using types_test::Wire;
namespace signing = tarnik::signing;
namespace asymmetric = tarnik::encryption::asymmetric;

// Keys and signatures with recognisable bytes: the device key is 01 01 then
// 32 x 11, the encryption key 01 03 then 32 x 44, the signatures 64 x 22 and
// 64 x 33.
signing::PublicKey DeviceKey() {
  return signing::PublicKey::from_bytes(tarnik::ByteSpan(Unhex("0101" + Rep("11", 32))));
}
asymmetric::PublicKey EncryptionKey() {
  return asymmetric::PublicKey::from_bytes(tarnik::ByteSpan(Unhex("0103" + Rep("44", 32))));
}

TEST(DeviceKeyAnnouncement, PostedFormWiresFieldsInOrderAndHashesEveryOne) {
  const client::DeviceKeyAnnouncement a =
      pkps::MakeDeviceKeyAnnouncement("u1", DeviceKey(), SigOf(0x22), SigOf(0x33), 1, 2);
  EXPECT_EQ(a.GetTypeName(), "client.DeviceKeyAnnouncement");
  EXPECT_FALSE(a.has_spare_fields_broken_do_not_use());
  EXPECT_FALSE(a.has_spare_bytes());
  // 0A uid | 12 device key | 1A user sig | 22 server sig | 2A lifespan {08 01, 10 02}.
  EXPECT_EQ(Wire(a), Compact("0a02 7531"
                             "1222 0101" +
                             Rep("11", 32) + "1a40" + Rep("22", 64) + "2240" + Rep("33", 64) +
                             "2a04 0801 1002"));
  // A5 {1: text "u1", 2: bytes(34), 3: bytes(64), 4: bytes(64), 5: {1: 1, 2: 2}}.
  ExpectDizu(a,
             "a5 01 627531"
             "02 5822 0101" +
                 Rep("11", 32) + "03 5840" + Rep("22", 64) + "04 5840" + Rep("33", 64) +
                 "05 a2 0101 0202");

  client::DeviceKeyAnnouncement parsed;
  ASSERT_TRUE(parsed.ParseFromString(Unhex(Wire(a))));
  EXPECT_EQ(Encoding(parsed), Encoding(a));
}

TEST(ClientLifespan, ExplicitZerosAreWrittenButNotHashed) {
  const client::Lifespan zero = pkps::MakeAnnouncementLifespan(0, 0);
  EXPECT_EQ(Wire(zero), "08001000");
  ExpectDizu(zero, "a0");

  // Bounds are signed: -1 takes ten bytes on the wire and hashes as major
  // type 1.
  const client::Lifespan negative = pkps::MakeAnnouncementLifespan(-1, 1'000'000'000);
  EXPECT_EQ(Wire(negative),
            "08ffffffffffffffffff01"
            "108094ebdc03");
  ExpectDizu(negative, "a2 0120 021a3b9aca00");
}

TEST(ClientLifespan, WorkedExampleWithEmptySpareFields) {
  // Field 1 = -1, field 2 = 0, field 14 set to an empty spare-fields message.
  client::Lifespan l;
  l.set_start(-1);
  l.set_end(0);
  l.mutable_spare_fields_broken_do_not_use();
  ExpectDizu(l, "a2 01 20 0e a0");
  EXPECT_EQ(types_test::DigestHex(l), types_test::Sha256Hex(Unhex("a201200ea0")));
}

TEST(ClientLifespan, FieldWithAnotherWireTypeIsKeptAsUnknown) {
  // Field 1 as length-delimited, then a proper field 2.
  client::Lifespan l;
  ASSERT_TRUE(l.ParseFromString(Unhex("0a00 1005")));
  EXPECT_FALSE(l.has_start());
  EXPECT_EQ(l.end(), 5);
  // Known fields first, the unknown bytes last; the hash sees only field 2.
  EXPECT_EQ(Wire(l), "10050a00");
  ExpectDizu(l, "a1 0205");
}

TEST(StoredDeviceKey, RoundTripKeepsAllFourKeys) {
  client::DeviceKey k;
  k.set_signing_public_key(Unhex("0101" + Rep("01", 32)));
  k.set_signing_private_key(Unhex("0102" + Rep("02", 64)));
  k.set_encryption_public_key(Unhex("0103" + Rep("03", 32)));
  k.set_encryption_private_key(Unhex("0104" + Rep("04", 32)));
  const std::string wire = Unhex(Wire(k));
  EXPECT_EQ(Hex(wire.substr(0, 2)), "0a22");
  EXPECT_EQ(wire.size(), 2 + 34 + 2 + 66 + 2 + 34 + 2 + 34u);

  client::DeviceKey back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.signing_public_key(), k.signing_public_key());
  EXPECT_EQ(back.signing_private_key(), k.signing_private_key());
  EXPECT_EQ(back.encryption_public_key(), k.encryption_public_key());
  EXPECT_EQ(back.encryption_private_key(), k.encryption_private_key());

  // The old format, fields 1 and 2 only, still parses as a message; telling
  // it apart is the reader's business, by the presence of field 4.
  client::DeviceKey old;
  ASSERT_TRUE(old.ParseFromString(wire.substr(0, 2 + 34 + 2 + 66)));
  EXPECT_TRUE(old.has_signing_private_key());
  EXPECT_FALSE(old.has_encryption_private_key());
}

TEST(EncryptionKeyAnnouncement, WireAndHash) {
  const client::EncryptionKeyAnnouncement a =
      pkps::MakeEncryptionKeyAnnouncement(EncryptionKey(), SigOf(0x22));
  EXPECT_EQ(Wire(a), Compact("0a22 0103" + Rep("44", 32) + "1240" + Rep("22", 64)));
  ExpectDizu(a, "a2 01 5822 0103" + Rep("44", 32) + "02 5840" + Rep("22", 64));
}

pkps::EncryptionKeyContext Context() {
  return pkps::EncryptionKeyContext{"m", "u", Unhex("0102"), "d", DeviceKey()};
}

TEST(EncryptionKeySigMaterial, KnownAnswer) {
  const client::EncryptionKeyAnnouncementSigMaterial m =
      pkps::MakeEncryptionKeySigMaterial(Context(), EncryptionKey().bytes());
  // Text strings for the meeting id, UUID and device id; byte strings for the
  // meeting user id and both keys.
  ExpectDizu(m,
             "a6 01 616d 02 6175 03 420102 04 6164"
             "05 5822 0101" +
                 Rep("11", 32) + "06 5822 0103" + Rep("44", 32));
  const tarnik::Hash32 h = pkps::EncryptionKeySigMaterialHash(Context(), EncryptionKey().bytes());
  EXPECT_EQ(Hex(std::string(h.begin(), h.end())), types_test::DigestHex(m));
}

TEST(EncryptionKeySigMaterial, EmptyValuesAreSetButDropOutOfTheHash) {
  pkps::EncryptionKeyContext c = Context();
  c.meeting_uuid.clear();
  const client::EncryptionKeyAnnouncementSigMaterial m =
      pkps::MakeEncryptionKeySigMaterial(c, EncryptionKey().bytes());
  EXPECT_TRUE(m.has_meeting_uuid());
  EXPECT_EQ(Wire(m).substr(0, 14), "0a016d12001a02");
  // Five entries: key 2 is gone.
  ExpectDizu(m,
             "a5 01 616d 03 420102 04 6164"
             "05 5822 0101" +
                 Rep("11", 32) + "06 5822 0103" + Rep("44", 32));
}

TEST(EncryptionKeySigMaterial, EveryValueChangesTheHash) {
  const tarnik::Hash32 base =
      pkps::EncryptionKeySigMaterialHash(Context(), EncryptionKey().bytes());
  struct Case {
    const char* name;
    void (*change)(pkps::EncryptionKeyContext&);
  } cases[] = {
      {"meeting_id", [](pkps::EncryptionKeyContext& c) { c.meeting_id = "n"; }},
      {"meeting_uuid", [](pkps::EncryptionKeyContext& c) { c.meeting_uuid = "v"; }},
      {"meeting_user_id", [](pkps::EncryptionKeyContext& c) { c.meeting_user_id = Unhex("0103"); }},
      {"device_id", [](pkps::EncryptionKeyContext& c) { c.device_id = "e"; }},
      {"device_key", [](pkps::EncryptionKeyContext& c) { c.device_key.mutable_data()[33] ^= 1; }},
      // Identifiers are not a set: the same texts in swapped fields differ.
      {"swapped ids", [](pkps::EncryptionKeyContext& c) { std::swap(c.meeting_id, c.device_id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pkps::EncryptionKeyContext changed = Context();
    c.change(changed);
    EXPECT_NE(pkps::EncryptionKeySigMaterialHash(changed, EncryptionKey().bytes()), base);
  }
}

TEST(EncryptionKeySigMaterial, SignatureOverRebuiltMaterialVerifies) {
  tarnik::encryption::symmetric::SecretKey seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.mutable_data()[i] = static_cast<uint8_t>(i + 1);
  const signing::KeyPair device = signing::generate_keypair_from_seed(seed);
  pkps::EncryptionKeyContext sender = Context();
  sender.device_key = device.public_key;

  const client::EncryptionKeyAnnouncement posted = pkps::MakeEncryptionKeyAnnouncement(
      EncryptionKey(),
      signing::sign_hash(device, constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
                         pkps::EncryptionKeySigMaterialHash(sender, EncryptionKey().bytes())));

  // The reader rebuilds the material from what it knows and the received key.
  client::EncryptionKeyAnnouncement received;
  ASSERT_TRUE(received.ParseFromString(Unhex(Wire(posted))));
  const tarnik::ByteSpan received_key(received.encryption_key());
  const signing::DetachedSig sig = pkps::ReadSignatureField(received.sig());
  EXPECT_NO_THROW(signing::verify_hash(
      device.public_key, constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
      pkps::EncryptionKeySigMaterialHash(sender, received_key), sig));

  pkps::EncryptionKeyContext other_device = sender;
  other_device.device_id = "another device";
  try {
    signing::verify_hash(device.public_key,
                         constants::kLabel1ClientOnlySigEncryptionKeyAnnouncement,
                         pkps::EncryptionKeySigMaterialHash(other_device, received_key), sig);
    ADD_FAILURE() << "a signature for another device verified";
  } catch (const tarnik::CryptoException& e) {
    EXPECT_EQ(e.error(), tarnik::TarnikError::VERIFICATION_FAILED);
  }
}

TEST(SignatureField, OnlyExactly64BytesAreRead) {
  const std::string good = Unhex(Rep("5a", 64));
  const signing::DetachedSig sig = pkps::ReadSignatureField(good);
  EXPECT_EQ(std::string(sig.begin(), sig.end()), good);

  // A key server signature of 63 bytes is not padded and one of 65 or 70 is
  // not cut: the record is refused as not verifying.
  for (size_t size : {0u, 1u, 63u, 65u, 70u, 128u}) {
    SCOPED_TRACE(size);
    try {
      pkps::ReadSignatureField(std::string(size, '\x5a'));
      ADD_FAILURE() << "accepted";
    } catch (const tarnik::CryptoException& e) {
      EXPECT_EQ(e.error(), tarnik::TarnikError::VERIFICATION_FAILED);
    }
  }
}

}  // namespace
}  // namespace halcyx
