#include "protocol/signed_material/signed_material.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "types_test_util.h"

namespace halcyx {
namespace {

using types_test::ExpectDizu;
using types_test::HashHex;
using types_test::Hex;
using types_test::Rep;
using types_test::Sha256Hex;
using types_test::Unhex;

// The expected encodings below are written out by hand from the CBOR rules:
// a map head A0+n, each key a field number, text strings 60+len, byte strings
// 40+len (58 22 for the 34-byte tagged keys, 58 40 for a signature), and a
// wrapper message A1 01 <value> (A0 when its value is empty).

tarnik::signing::PublicKey SigningKey(uint8_t fill) {
  tarnik::signing::PublicKey::Bytes b{};
  b.fill(fill);
  b[0] = 0x01;
  b[1] = 0x01;
  return tarnik::signing::PublicKey(b);
}

tarnik::encryption::asymmetric::PublicKey EncryptionKey(uint8_t fill) {
  tarnik::encryption::asymmetric::PublicKey::Bytes b{};
  b.fill(fill);
  b[0] = 0x01;
  b[1] = 0x03;
  return tarnik::encryption::asymmetric::PublicKey(b);
}

// Hex of a tagged key as it follows its key: 58 22, then the 34 bytes.
const std::string kSigningKey11 = "5822 0101" + Rep("11", 32);
const std::string kSigningKey33 = "5822 0101" + Rep("33", 32);
const std::string kEncryptionKey22 = "5822 0103" + Rep("22", 32);

MeetingDesc Meeting() {
  MeetingDesc m;
  m.meeting_number = "123";
  m.mid = "uuid";
  m.type = MeetingTypeBreakoutRoom;  // not part of any hash
  return m;
}

MeetingParticipant Participant(std::vector<uint8_t> meeting_user_id, const std::string& hwid) {
  MeetingParticipant p;
  p.u = MeetingUserID(std::move(meeting_user_id));
  p.uqid = 77;               // not part of any hash
  p.profile.un = "Someone";  // nor is this
  p.hwid = hwid;
  return p;
}

// ExpectHashOf checks a returned hash against SHA-256 of the hand-built
// encoding `hex`.
void ExpectHashOf(const tarnik::Hash32& hash, const std::string& hex) {
  EXPECT_EQ(HashHex(hash), Sha256Hex(Unhex(hex)));
}

TEST(SignedMaterial, EncryptionKeyAnnouncement) {
  const std::string prefix = "a6 01 63 313233 02 64 75756964 03 42 0102 ";
  const std::string keys = "05 " + kSigningKey11 + " 06 " + kEncryptionKey22;
  ExpectHashOf(encKeyAnnounceAssociatedHash(Meeting(), Participant({1, 2}, "d1"), SigningKey(0x11),
                                            EncryptionKey(0x22)),
               prefix + "04 62 6431 " + keys);
  // An empty device identifier is set but drops out: five entries remain.
  ExpectHashOf(encKeyAnnounceAssociatedHash(Meeting(), Participant({1, 2}, ""), SigningKey(0x11),
                                            EncryptionKey(0x22)),
               "a5 01 63 313233 02 64 75756964 03 42 0102 " + keys);
  // Every empty text drops out; the keys never do.
  ExpectHashOf(encKeyAnnounceAssociatedHash(MeetingDesc(), MeetingParticipant(), SigningKey(0x11),
                                            EncryptionKey(0x22)),
               "a2 " + keys);
}

TEST(SignedMaterial, MeetingSeedMetaIsNotSymmetric) {
  const auto leader = Participant({1, 2}, "dl");
  const auto member = Participant({3, 4}, "dm");
  const std::string head = "a4 01 63 313233 02 64 75756964 ";
  const auto sent = meetingSeedMetaHash(Meeting(), leader, member);
  ExpectHashOf(sent, head + "03 42 0102 04 42 0304");
  const auto swapped = meetingSeedMetaHash(Meeting(), member, leader);
  ExpectHashOf(swapped, head + "03 42 0304 04 42 0102");
  EXPECT_NE(sent, swapped);
  // Only equal identifiers make the direction irrelevant.
  EXPECT_EQ(meetingSeedMetaHash(Meeting(), leader, leader),
            meetingSeedMetaHash(Meeting(), Participant({1, 2}, "other"), leader));
}

TEST(SignedMaterial, MeetingSeedMetaOfAReusedMaterialIsTheThreePartHash) {
  const auto leader = Participant({1, 2}, "dl");
  client::MeetingSeedMetaMaterial material = MakeMeetingSeedMetaMaterial(Meeting(), leader, leader);
  // Longer, shorter and empty identifiers in turn: nothing of the one
  // before may stay.
  for (const std::vector<uint8_t>& id : std::vector<std::vector<uint8_t>>{
           {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {3}, {}, {1, 2}}) {
    const auto recipient = Participant(id, "dr");
    EXPECT_EQ(meetingSeedMetaHash(material, recipient),
              meetingSeedMetaHash(Meeting(), leader, recipient));
  }
}

TEST(SignedMaterial, PerPacketKeySeedMetaHashesTheUserIdAsText) {
  const auto hash = perPacketKeySeedMetaHash(Meeting(), MeetingUserID({1, 2}));
  ExpectHashOf(hash, "a3 01 63 313233 02 64 75756964 03 62 0102");
  // The same bytes under a byte-string head would be another hash.
  EXPECT_NE(HashHex(hash), Sha256Hex(Unhex("a3 01 63 313233 02 64 75756964 03 42 0102")));
  ExpectHashOf(perPacketKeySeedMetaHash(MeetingDesc(), MeetingUserID()), "a0");
}

TEST(SignedMaterial, PostDeviceKeyKeepsEveryWrapper) {
  const std::string uid = "01 a1 01 65 616c696365 ";
  const std::string device = "02 a1 01 62 6431 ";
  const std::string key = "04 a1 01 " + kSigningKey11;
  const struct {
    const char* name;
    int64_t time;
    std::string time_hex;
  } kTimes[] = {
      // Time 0 still sends field 3: its wrapper is present and empty.
      {"zero", 0, "03 a0 "},
      {"small", 5, "03 a1 01 05 "},
      {"before the epoch", -1, "03 a1 01 20 "},
      {"now-ish", 1700000000000000000, "03 a1 01 1b 17979cfe362a0000 "},
  };
  for (const auto& c : kTimes) {
    SCOPED_TRACE(c.name);
    ExpectHashOf(postDeviceKeySigHash(UserID("alice"), "d1", c.time, SigningKey(0x11)),
                 "a4 " + uid + device + c.time_hex + key);
  }
  EXPECT_NE(HashHex(postDeviceKeySigHash(UserID("alice"), "d1", 0, SigningKey(0x11))),
            Sha256Hex(Unhex("a3 " + uid + device + key)));
  ExpectHashOf(postDeviceKeySigHash(UserID(), "", 0, SigningKey(0x11)),
               "a4 01 a0 02 a0 03 a0 " + key);
}

TEST(SignedMaterial, RevokeDeviceKeyNamesBothKeys) {
  const std::string common = "01 a1 01 65 616c696365 02 a1 01 62 6431 03 a1 01 05 04 a1 01 " +
                             kSigningKey11 + " 05 a1 01 " + kSigningKey33;
  const auto hash =
      revokeDeviceKeySigHash(UserID("alice"), "d1", 5, SigningKey(0x11), SigningKey(0x33));
  ExpectHashOf(hash, "a5 " + common);
  // Revoking is not posting, and the two keys are not interchangeable.
  EXPECT_NE(hash, postDeviceKeySigHash(UserID("alice"), "d1", 5, SigningKey(0x11)));
  EXPECT_NE(hash,
            revokeDeviceKeySigHash(UserID("alice"), "d1", 5, SigningKey(0x33), SigningKey(0x11)));
}

TEST(MeetingBinding, RequestSetsAllSixWrappers) {
  const auto request = meetingBindingRequestDizu(UserID("alice"), Participant({1, 2}, "d1"),
                                                 SigningKey(0x11), Meeting());
  ExpectDizu(request, "a6 01 a1 01 65 616c696365 02 a1 01 62 6431 03 a1 01 " + kSigningKey11 +
                          " 04 a1 01 63 313233 05 a1 01 64 75756964 06 a1 01 42 0102");
  EXPECT_FALSE(request.has_spare_fields_broken_do_not_use());
  EXPECT_FALSE(request.has_spare_bytes());

  // Empty identifiers still mark every wrapper present.
  const auto empty =
      meetingBindingRequestDizu(UserID(), MeetingParticipant(), SigningKey(0x11), MeetingDesc());
  EXPECT_TRUE(empty.has_uid() && empty.has_device_id() && empty.has_device_key() &&
              empty.has_meeting_id() && empty.has_meeting_uuid() && empty.has_meeting_user_id());
  ExpectDizu(empty, "a6 01 a0 02 a0 03 a1 01 " + kSigningKey11 + " 04 a0 05 a0 06 a0");
}

TEST(MeetingBinding, BindingCarriesRequestSignatureLifespanAndServerKey) {
  const auto request = meetingBindingRequestDizu(UserID("alice"), Participant({1, 2}, "d1"),
                                                 SigningKey(0x11), Meeting());
  const std::string request_hex = types_test::Encoding(request);
  tarnik::signing::DetachedSig sig;
  sig.fill(0x44);

  const auto binding = meetingBindingDizu(request, sig, 10, 1000, SigningKey(0x33));
  ExpectDizu(binding, "a4 01 " + request_hex + " 02 a1 01 5840 " + Rep("44", 64) +
                          " 03 a2 01 a1 01 0a 02 a1 01 1903e8 04 a1 01 " + kSigningKey33);
  EXPECT_EQ(binding.req().SerializeAsString(), request.SerializeAsString());

  // A zero start stays present as an empty time stamp.
  const auto from_zero = meetingBindingDizu(request, sig, 0, -1, SigningKey(0x33));
  EXPECT_TRUE(from_zero.lifespan().has_start());
  ExpectDizu(from_zero, "a4 01 " + request_hex + " 02 a1 01 5840 " + Rep("44", 64) +
                            " 03 a2 01 a0 02 a1 01 20 04 a1 01 " + kSigningKey33);
}

TEST(MeetingBinding, RequestIsCopiedWhole) {
  // Even a field the builder never sets travels with the copy: the binding
  // covers exactly the request the caller hands in.
  auto request = meetingBindingRequestDizu(UserID("alice"), Participant({1, 2}, "d1"),
                                           SigningKey(0x11), Meeting());
  request.set_spare_bytes("x");
  tarnik::signing::DetachedSig sig{};
  const auto binding = meetingBindingDizu(request, sig, 1, 2, SigningKey(0x33));
  EXPECT_EQ(binding.req().spare_bytes(), "x");
  EXPECT_EQ(types_test::Encoding(binding.req()), types_test::Encoding(request));
}

}  // namespace
}  // namespace halcyx
