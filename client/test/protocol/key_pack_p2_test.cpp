// The participant key pack, its annex and identity announcement, and the two
// declared-only records of the same schema file: every field's number and
// kind, the annex kept out of the pack's own hash but bound by field 15, the
// pack hash over fields 1 to 5, and the identity signature checked
// independently of the library.

#include "protocol/key_pack_p2/key_pack_p2.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/client/client-types-p2.pb.h"
#include "protocol/meeting_seed/key_pack.h"
#include "protocol/pkps/announcements.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/key_agreement.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::HashHex;
using types_test::Hex;
using types_test::Rep;
using types_test::SeededKey;
using types_test::Unhex;
using types_test::VerifiesIndependently;
using types_test::Wire;
namespace signing = tarnik::signing;

// ---------------------------------------------------------------------------
// The schema file, message by message. Every field arrives with its own wire
// type and a value that a neighbouring type would read or hash differently:
// uint32 cuts 2^32 + 7 to 7, uint64 keeps 2^63 + 5, string and bytes hash
// under 61 and 41, the two announcements and the chain tails are told apart by
// the kind of their own field 1, and field 14 holds [true], which only the
// spare-fields type hashes as 81 F5.

struct SchemaRow {
  // Serves as the expected type name and as the tail of the refusal message, so it has to match
  // the schema's spelling exactly.
  const char* name;
  // Rows hold different message types behind MessageLite, so each brings its own factory.
  std::function<std::unique_ptr<google::protobuf::MessageLite>()> make;
  // DizuHashInner and unknown_fields belong to the generated classes and not to MessageLite, so
  // this function and the next go back to the concrete type.
  std::function<void(const google::protobuf::MessageLite&, dizu::DizuHasher&)> feed;
  std::function<std::string(const google::protobuf::MessageLite&)> unknown;
  const char* in;
  const char* out;       // null: the input comes back unchanged
  const char* encoding;  // null: the type refuses to be hashed
};

// The downcasts are unchecked. feed and unknown must be given a message that came from make of the
// same row; with one from another row the behaviour would be undefined.
template <typename T>
SchemaRow Row(const char* name, const char* in, const char* out, const char* encoding) {
  return SchemaRow{name,
                   [] { return std::make_unique<T>(); },
                   [](const google::protobuf::MessageLite& m, dizu::DizuHasher& h) {
                     static_cast<const T&>(m).DizuHashInner(h);
                   },
                   [](const google::protobuf::MessageLite& m) {
                     return static_cast<const T&>(m).unknown_fields();
                   },
                   in,
                   out,
                   encoding};
}

// A row checks both the bytes written back and the hash encoding. The encoding reads as CBOR: A7
// opens a map of seven entries, an entry is a field number and its value, 61 is a text of one
// character, 41 a single byte of data and 1B an integer in eight bytes. So the first row's field
// 5, tag 28 and ten varint bytes on the wire, is hashed as 05 1B 8000000000000005.
TEST(P2Schema, EveryFieldHasItsNumberAndKind) {
  // Two rows have an output of their own because 87 80 80 80 10 is 2^32 + 7 as a varint. Cut to 32
  // bits it is 7 and takes one byte, so in the identity material the length in front shrinks from
  // 06 to 02.
  const SchemaRow rows[] = {
      Row<client::ParticipantKeyPackP2>(
          "client.ParticipantKeyPackP2",
          "0a03 0a0175  1203 0a0175  1a01 78  2201 78  28 85808080808080808001  3200  7202 0801"
          "  7a01 78",
          nullptr,
          // Field 6 is never an entry: seven entries of the eight fields.
          "a7 01 a1 01 61 75  02 a1 01 41 75  03 61 78  04 41 78  05 1b 8000000000000005"
          "  0e a1 01 81 f5  0f 41 78"),
      Row<client::ParticipantKeyPackAnnex1>(
          "client.ParticipantKeyPackAnnex1", "0a01 78  1203 1201 78  7202 0801  7a01 78", nullptr,
          "a4 01 61 78  02 a1 02 41 78  0e a1 01 81 f5  0f 41 78"),
      Row<client::IdentityAnnouncement>("client.IdentityAnnouncement",
                                        "0a04 2202 0807  1201 78  7202 0801  7a01 78", nullptr,
                                        "a4 01 a1 04 a1 01 07  02 41 78  0e a1 01 81 f5  0f 41 78"),
      Row<client::IdentityAnnouncementSigMaterial>(
          "client.IdentityAnnouncementSigMaterial",
          "0a03 0a01 78  1203 0a01 78  2206 08 8780808010  7202 0801  7a01 78",
          "0a03 0a01 78  1203 0a01 78  2202 08 07  7202 0801  7a01 78",
          "a5 01 a1 01 41 78  02 a1 01 41 78  04 a1 01 07  0e a1 01 81 f5  0f 41 78"),
      Row<client::DeviceSecretStorageEncrypted>(
          "client.DeviceSecretStorageEncrypted",
          "0a01 78  1201 78  18 8780808010  2201 78  7202 0801  7a01 78",
          "0a01 78  1201 78  18 07  2201 78  7202 0801  7a01 78",
          "a6 01 41 78  02 41 78  03 07  04 41 78  0e a1 01 81 f5  0f 41 78"),
      Row<client::NeedBackupKeyNotification>("client.NeedBackupKeyNotification",
                                             "08 85808080808080808001", nullptr, nullptr),
  };
  for (const SchemaRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = row.make();
    EXPECT_EQ(m->GetTypeName(), row.name);
    ASSERT_TRUE(m->ParseFromString(Unhex(row.in)));
    // A wrong wire type doesn't fail the parse; the field just lands among the unknown ones. The
    // byte comparison below could miss that, because unknown bytes are written back too, and a
    // stray last field would even keep its place.
    EXPECT_EQ(Hex(row.unknown(*m)), "") << "a field arrived with another wire type";
    EXPECT_EQ(Hex(m->SerializeAsString()), Compact(row.out ? row.out : row.in));

    std::string fed;
    dizu::DizuHasher h;
    h.CaptureInto(&fed);
    if (row.encoding) {
      row.feed(*m, h);
      h.Final();  // the hasher hands bytes on in blocks
      EXPECT_EQ(Hex(fed), Compact(row.encoding));
    } else {
      try {
        row.feed(*m, h);
        ADD_FAILURE() << "hashed";
      } catch (const dizu::DizuDisabledException& e) {
        EXPECT_EQ(std::string(e.what()), std::string("DIZU disabled for message: ") + row.name);
      }
      h.Final();  // flushes anything buffered into `fed`
      // The refusal has to come before the first byte is fed. Otherwise a caller that catches the
      // exception would be left with a hasher that holds part of a message.
      EXPECT_EQ(fed, "");
    }
  }
}

TEST(P2Schema, UndefinedFieldsAreKeptAfterKnownOnesAndNeverHashed) {
  // Field 3 of the identity material is deliberately undefined.
  client::IdentityAnnouncementSigMaterial material;
  // The fields arrive as 3, 15, 4. On the way out the known 4 and 15 come first and the raw field
  // 3 last. The encoding counts two entries, A2, so an undefined field changes the wire form but
  // not the hash.
  ASSERT_TRUE(material.ParseFromString(Unhex("1a 01 78  7a 01 01  22 02 08 02")));
  EXPECT_EQ(Wire(material), Compact("22 02 08 02  7a 01 01  1a 01 78"));
  ExpectDizu(material, "a2 04 a1 01 02 0f 41 01");

  // The notification has no field 15: one that arrives is kept raw.
  client::NeedBackupKeyNotification notification;
  // Tag 7A is a defined field in the other types of the table above, so a reader can't assume it
  // for this one. The zero in field 1 was sent explicitly and is still written as 08 00.
  ASSERT_TRUE(notification.ParseFromString(Unhex("7a 01 78  08 00")));
  EXPECT_EQ(Wire(notification), Compact("08 00  7a 01 78"));
  EXPECT_EQ(Hex(notification.unknown_fields()), "7a0178");
}

TEST(DeviceSecretStorageEncrypted, ZeroAndEmptyAreWrittenButNotHashed) {
  client::DeviceSecretStorageEncrypted record;
  ExpectDizu(record, "a0");
  // Setting a field to zero or empty makes it present, so it takes room on the wire: 18 00 for
  // field 3 and 22 00 for field 4. The hash skips such values, and records that differ only in
  // this way hash the same.
  record.set_value_3(0);
  record.set_data_4("");
  EXPECT_EQ(Wire(record), "18002200");
  ExpectDizu(record, "a0");
  // Integers take the shortest form that fits: 300 is 01 2C, two bytes behind 19, and the largest
  // uint32 takes four bytes behind 1A.
  record.set_value_3(300);
  ExpectDizu(record, "a1 03 19 01 2c");
  record.set_value_3(0xffffffffu);
  ExpectDizu(record, "a1 03 1a ff ff ff ff");
}

TEST(NeedBackupKeyNotification, WireFormAndRefusal) {
  client::NeedBackupKeyNotification notification;
  EXPECT_EQ(Wire(notification), "");
  notification.set_value_1(0);
  EXPECT_EQ(Wire(notification), "0800");
  // With all 64 bits set, a field narrower than uint64 would lose its upper half on the way
  // through the parser.
  notification.set_value_1(~uint64_t{0});
  client::NeedBackupKeyNotification back;
  ASSERT_TRUE(back.ParseFromString(notification.SerializeAsString()));
  EXPECT_EQ(back.value_1(), ~uint64_t{0});

  // The message filled by setters and the parsed one must both refuse, so the refusal doesn't
  // depend on how the value got there.
  for (const auto* m : {&notification, &back}) {
    std::string fed;
    dizu::DizuHasher h;
    h.CaptureInto(&fed);
    try {
      m->DizuHashInner(h);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_EQ(std::string(e.what()),
                "DIZU disabled for message: client.NeedBackupKeyNotification");
    }
    h.Final();  // flushes anything buffered into `fed`
    EXPECT_EQ(fed, "");
  }
}

// ---------------------------------------------------------------------------
// The pack's own hash and the pack hash.

client::ParticipantKeyPackP2 SamplePack() {
  // Shared base for the pack tests: fields 1 to 5 hold one short value each, with no annex and no
  // field 15. A test that needs those adds them to its own copy.
  client::ParticipantKeyPackP2 pack;
  pack.mutable_device_key_announcement()->set_uid("u");
  pack.mutable_encryption_key_announcement()->set_encryption_key("k");
  pack.set_hwid("h");
  pack.set_meeting_user_id("\x01", 1);
  pack.set_uqid(5);
  return pack;
}

TEST(KeyPackP2, AnnexIsLeftOutOfThePacksOwnEncoding) {
  const client::ParticipantKeyPackP2 base = SamplePack();
  // Five entries, A5: the two announcements as maps of one entry, then the text h, the byte 01 and
  // the number 5. The same expectation serves packs with and without an annex, so a trace of field
  // 6 would break it.
  const char* kBase = "a5 01 a1 01 61 75  02 a1 01 41 6b  03 61 68  04 41 01  05 05";
  ExpectDizu(base, kBase);

  client::ParticipantKeyPackAnnex1 annex;
  annex.set_text_1("t");
  client::ParticipantKeyPackP2 with_annex = base;
  *with_annex.mutable_annex_1() = annex;
  ExpectDizu(with_annex, kBase);
  with_annex.mutable_annex_1()->set_text_1("other");
  ExpectDizu(with_annex, kBase);
  // Clearing the annex has to lead back to the encoding of a pack that never had one.
  with_annex.mutable_annex_1();
  with_annex.clear_annex_1();
  ExpectDizu(with_annex, kBase);

  // Field 15 is an entry; 32 bytes take the one-byte length head 58 20.
  client::ParticipantKeyPackP2 with_hash = base;
  with_hash.set_spare_bytes(Unhex(Rep("ee", 32)));
  // The entry count sits in the first byte, so adding field 15 turns A5 into A6; substr(2) drops
  // the two hex digits of the old head. Since the annex itself is left out, its hash in field 15
  // is what ties it to the pack's own encoding.
  ExpectDizu(with_hash, std::string("a6") + Compact(kBase).substr(2) + "0f5820" + Rep("ee", 32));
}

TEST(KeyPackP2, PackHashCoversFieldsOneToFiveOnly) {
  // An empty pack encodes as A0, but its pack hash is over the copy in which
  // both announcements are marked present.
  const client::ParticipantKeyPackP2 empty;
  ExpectDizu(empty, "a0");
  // A2 01 A0 02 A0 is a map of two entries, fields 1 and 2, both holding an empty map.
  EXPECT_EQ(HashHex(KeyPackHash(empty)), types_test::Sha256Hex(Unhex("a201a002a0")));

  const client::ParticipantKeyPackP2 base = SamplePack();
  const tarnik::Hash32 base_hash = KeyPackHash(base);
  // The sample already has both announcements and nothing beyond field 5, so here the pack hash is
  // simply the SHA-256 of its ordinary encoding.
  EXPECT_EQ(HashHex(base_hash),
            types_test::Sha256Hex(
                Unhex(Compact("a5 01 a1 01 61 75  02 a1 01 41 6b  03 61 68  04 41 01  05 05"))));

  // The flag says whether the pack hash must survive the change. Fields 6, 14 and 15 and undefined
  // ones may change freely (48 01 is a varint in field 9, which the schema lacks), while a change
  // in fields 1 to 5 must give another hash.
  struct Case {
    const char* name;
    std::function<void(client::ParticipantKeyPackP2*)> change;
    bool same;
  } cases[] = {
      {"annex added",
       [](client::ParticipantKeyPackP2* p) { p->mutable_annex_1()->set_text_1("t"); }, true},
      {"spare fields",
       [](client::ParticipantKeyPackP2* p) {
         p->mutable_spare_fields_broken_do_not_use()->add_bool_values(true);
       },
       true},
      {"annex hash", [](client::ParticipantKeyPackP2* p) { p->set_spare_bytes("x"); }, true},
      {"undefined field",
       [](client::ParticipantKeyPackP2* p) { ASSERT_TRUE(p->MergeFromString(Unhex("4801"))); },
       true},
      {"device key announcement",
       [](client::ParticipantKeyPackP2* p) { p->mutable_device_key_announcement()->set_uid("v"); },
       false},
      {"device key announcement gone",
       [](client::ParticipantKeyPackP2* p) { p->clear_device_key_announcement(); }, false},
      {"encryption key announcement",
       [](client::ParticipantKeyPackP2* p) {
         // The whole announcement is hashed and not just the key in it, so adding a signature to
         // it counts as a change.
         p->mutable_encryption_key_announcement()->set_sig("s");
       },
       false},
      {"hwid", [](client::ParticipantKeyPackP2* p) { p->set_hwid("H"); }, false},
      {"meeting user id", [](client::ParticipantKeyPackP2* p) { p->set_meeting_user_id("\x02"); },
       false},
      {"uqid", [](client::ParticipantKeyPackP2* p) { p->set_uqid(6); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps changes from piling up. With the device key announcement
    // cleared, the hashed copy holds 01 A0 where the base has 01 A1 01 61 75, which is why that
    // case differs.
    client::ParticipantKeyPackP2 changed = base;
    c.change(&changed);
    EXPECT_EQ(KeyPackHash(changed) == base_hash, c.same);
  }

  // Set but zero or empty counts as unset, on the wire or not.
  client::ParticipantKeyPackP2 zeros;
  // Output follows field numbers and not the order of these calls: 1A 00 for field 3, 22 00 for
  // field 4, 28 00 for field 5. Packs with different wire bytes can thus share a pack hash, so
  // equal hashes don't mean equal serialised packs.
  zeros.set_uqid(0);
  zeros.set_hwid("");
  zeros.set_meeting_user_id("");
  EXPECT_EQ(Wire(zeros),
            "1a00"
            "2200"
            "2800");
  ExpectDizu(zeros, "a0");
  EXPECT_EQ(KeyPackHash(zeros), KeyPackHash(empty));
}

// ---------------------------------------------------------------------------
// The identity announcement and the annex binding.

TEST(IdentityAnnouncement, MaterialNamesTheCloudAlsoWhenZero) {
  struct Case {
    uint32_t cloud_id;
    const char* encoding;
  } cases[] = {
      {2, "a1 04 a1 01 02"},         {0, "a1 04 a0"},
      {23, "a1 04 a1 01 17"},        {24, "a1 04 a1 01 18 18"},
      {300, "a1 04 a1 01 19 01 2c"}, {0xffffffffu, "a1 04 a1 01 1a ff ff ff ff"},
  };
  // A zero drops out inside the cloud message, but the message itself stays, so field 4 encodes as
  // A0. 23 is the largest value that fits into the head byte, 17; 24 needs a byte of its own, 18
  // 18, and 300 needs two, 19 01 2C.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cloud_id);
    ExpectDizu(key_pack_p2::MakeIdentitySigMaterial(c.cloud_id), c.encoding);
  }
}

TEST(IdentityAnnouncement, AnnexAsPublished) {
  const signing::KeyPair device = SeededKey(7);
  const client::ParticipantKeyPackAnnex1 annex = key_pack_p2::MakeIdentityAnnex(device, 2);
  const std::string sig = annex.identity_announcement().sig();
  // The encoding expected next spells out this length as 58 40, so with another size that
  // comparison would say nothing useful.
  ASSERT_EQ(sig.size(), 64u);
  // From the outside in: the annex has one entry, field 2, which is the announcement. That has two
  // entries, the material naming cloud 2 in field 1 and the signature in field 2.
  EXPECT_EQ(Encoding(annex), Compact("a1 02 a2 01 a1 04 a1 01 02 02 58 40") + Hex(sig));
  EXPECT_FALSE(annex.has_text_1());
  EXPECT_FALSE(annex.has_spare_bytes());
  EXPECT_FALSE(annex.identity_announcement().sig_material().has_user_chain_tail());
  EXPECT_FALSE(annex.identity_announcement().sig_material().has_account_chain_tail());

  // The signature is over the hash of the material and not over the material itself. Its five
  // encoded bytes are typed out here and hashed separately, so a wrong encoding in the library
  // would show up as a failed signature.
  const std::string material_hash = Unhex(types_test::Sha256Hex(Unhex("a104a10102")));
  EXPECT_TRUE(VerifiesIndependently(
      sig, device.public_key, constants::kLabel1ClientOnlySigIdentityAnnouncement, material_hash));
  // The annex hash covers the encoding with the signature in it, so replacing the signature
  // changes the value that field 15 has to hold.
  EXPECT_EQ(HashHex(key_pack_p2::AnnexHash(annex)), types_test::Sha256Hex(Unhex(Encoding(annex))));

  // Cloud 0 still names the cloud: A1 04 A0.
  const auto zero = key_pack_p2::MakeIdentityAnnex(device, 0);
  EXPECT_EQ(Encoding(zero.identity_announcement().sig_material()), "a104a0");
}

TEST(KeyPackP2, AnnexBindingCheck) {
  const client::ParticipantKeyPackAnnex1 annex = key_pack_p2::MakeIdentityAnnex(SeededKey(7), 2);
  // Unhex turns the digest into its 32 raw bytes, because field 15 holds the hash itself and not
  // its hex text.
  const std::string empty_annex_hash = Unhex(types_test::Sha256Hex(Unhex("a0")));
  // AttachAnnex sets the annex together with its hash in field 15, while assigning annex_1 alone
  // leaves the hash missing and fails the check. Code that edits an attached annex therefore has
  // to attach it again.
  struct Case {
    const char* name;
    std::function<void(client::ParticipantKeyPackP2*)> set;
    bool passes;
  } cases[] = {
      {"neither annex nor hash", [](client::ParticipantKeyPackP2*) {}, true},
      {"annex attached",
       [&](client::ParticipantKeyPackP2* p) { key_pack_p2::AttachAnnex(p, annex); }, true},
      {"annex without hash",
       [&](client::ParticipantKeyPackP2* p) { *p->mutable_annex_1() = annex; }, false},
      {"annex changed after attaching",
       [&](client::ParticipantKeyPackP2* p) {
         // The hash is taken when the annex is attached, so the edit that follows leaves field 15
         // describing the old content.
         key_pack_p2::AttachAnnex(p, annex);
         p->mutable_annex_1()->set_text_1("t");
       },
       false},
      {"hash of another annex",
       [&](client::ParticipantKeyPackP2* p) {
         // Field 15 keeps the hash for cloud 2 while the pack now carries the annex for cloud 3.
         key_pack_p2::AttachAnnex(p, annex);
         *p->mutable_annex_1() = key_pack_p2::MakeIdentityAnnex(SeededKey(7), 3);
       },
       false},
      {"hash one byte short",
       [&](client::ParticipantKeyPackP2* p) {
         key_pack_p2::AttachAnnex(p, annex);
         // 31 bytes that agree with the start of the right hash must still fail, so comparing only
         // a common prefix would be wrong.
         p->mutable_spare_bytes()->pop_back();
       },
       false},
      // With no annex the empty annex is hashed: A0.
      {"hash of A0 without annex",
       [&](client::ParticipantKeyPackP2* p) { p->set_spare_bytes(empty_annex_hash); }, true},
      {"other hash without annex",
       [&](client::ParticipantKeyPackP2* p) { p->set_spare_bytes(Unhex(Rep("00", 32))); }, false},
      {"empty annex set, no hash", [](client::ParticipantKeyPackP2* p) { p->mutable_annex_1(); },
       false},
  };
  // Presence matters as well as content. Without annex and hash the check passes, but an empty
  // annex that is set without a hash fails, although it encodes as A0, the same value that is
  // hashed when there is no annex.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::ParticipantKeyPackP2 pack = SamplePack();
    c.set(&pack);
    // Readers check what they parsed.
    const auto received = key_pack_p2::ParseParticipantKeyPack(pack.SerializeAsString());
    EXPECT_EQ(key_pack_p2::AnnexHashMatches(received), c.passes);
  }
}

TEST(KeyPackP2, IdentitySignatureCheck) {
  const signing::KeyPair device = SeededKey(7);
  const signing::KeyPair other = SeededKey(77);
  struct Case {
    const char* name;
    std::function<void(client::ParticipantKeyPackP2*)> set;
    // The key the reader expects to have signed. The rows without an announcement use the other
    // device's key, which shows that the key makes no difference there.
    const signing::KeyPair* key;
    // True also where there was nothing to check. A return without an exception therefore doesn't
    // prove that the pack holds a signed announcement.
    bool verifies;
  } cases[] = {
      {"no annex: nothing to check", [](client::ParticipantKeyPackP2*) {}, &other, true},
      {"annex without announcement",
       [](client::ParticipantKeyPackP2* p) { p->mutable_annex_1()->set_text_1("t"); }, &other,
       true},
      {"as published",
       [&](client::ParticipantKeyPackP2* p) {
         key_pack_p2::AttachAnnex(p, key_pack_p2::MakeIdentityAnnex(device, 2));
       },
       &device, true},
      {"another device's key",
       [&](client::ParticipantKeyPackP2* p) {
         key_pack_p2::AttachAnnex(p, key_pack_p2::MakeIdentityAnnex(device, 2));
       },
       &other, false},
      {"cloud changed",
       [&](client::ParticipantKeyPackP2* p) {
         // The annex is altered before it is attached, so field 15 fits the altered form and only
         // the signature can fail. The material now encodes as A1 04 A1 01 03, while the signature
         // covers the hash of the form ending in 02.
         auto annex = key_pack_p2::MakeIdentityAnnex(device, 2);
         annex.mutable_identity_announcement()
             ->mutable_sig_material()
             ->mutable_cloud_id()
             ->set_value(3);
         key_pack_p2::AttachAnnex(p, annex);
       },
       &device, false},
      {"chain tail added",
       [&](client::ParticipantKeyPackP2* p) {
         auto annex = key_pack_p2::MakeIdentityAnnex(device, 2);
         // The tail is empty but present, and a present submessage is an entry of its own, like
         // the A0 for cloud 0. The material's hash is then no longer the one that was signed.
         annex.mutable_identity_announcement()->mutable_sig_material()->mutable_user_chain_tail();
         key_pack_p2::AttachAnnex(p, annex);
       },
       &device, false},
      {"signature 63 bytes",
       [&](client::ParticipantKeyPackP2* p) {
         auto annex = key_pack_p2::MakeIdentityAnnex(device, 2);
         // A signature is 64 bytes. One byte missing, or one zero byte too many in the next case,
         // must end in the ordinary verification failure; an extra byte may not be ignored.
         annex.mutable_identity_announcement()->mutable_sig()->pop_back();
         key_pack_p2::AttachAnnex(p, annex);
       },
       &device, false},
      {"signature 65 bytes",
       [&](client::ParticipantKeyPackP2* p) {
         auto annex = key_pack_p2::MakeIdentityAnnex(device, 2);
         annex.mutable_identity_announcement()->mutable_sig()->push_back('\0');
         key_pack_p2::AttachAnnex(p, annex);
       },
       &device, false},
      {"announcement without signature",
       [&](client::ParticipantKeyPackP2* p) {
         // An announcement that exists but is empty isn't the same as none, which passes: once
         // present, it needs a valid signature.
         p->mutable_annex_1()->mutable_identity_announcement();
       },
       &device, false},
  };
  // This check doesn't replace AnnexHashMatches: the annex with only a text has no hash in field
  // 15 and still gets through here. A reader that needs both guarantees has to make both calls.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client::ParticipantKeyPackP2 pack = SamplePack();
    c.set(&pack);
    const auto received = key_pack_p2::ParseParticipantKeyPack(pack.SerializeAsString());
    if (c.verifies) {
      EXPECT_NO_THROW(key_pack_p2::VerifyIdentityAnnouncement(received, c.key->public_key));
    } else {
      try {
        key_pack_p2::VerifyIdentityAnnouncement(received, c.key->public_key);
        ADD_FAILURE() << "verified";
      } catch (const tarnik::CryptoException& e) {
        // The error is the same for a wrong key, changed material and a signature of the wrong
        // size, so callers can't tell these cases apart.
        EXPECT_EQ(e.error(), tarnik::TarnikError::VERIFICATION_FAILED);
      }
    }
  }
}

TEST(KeyPackP2, AnnouncedCloud) {
  client::ParticipantKeyPackP2 pack = SamplePack();
  EXPECT_EQ(key_pack_p2::AnnouncedCloudId(pack), std::nullopt);
  key_pack_p2::AttachAnnex(&pack, key_pack_p2::MakeIdentityAnnex(SeededKey(7), 2));
  EXPECT_EQ(key_pack_p2::AnnouncedCloudId(pack), 2u);
  // Any absent part reads as cloud 0.
  pack.clear_annex_1();
  // Field 15 decides whether there is an answer, and the annex only supplies the number. The old
  // hash is still set here and gives 0, although it no longer fits the missing annex, so a caller
  // can't take the answer as a sign that the binding holds.
  EXPECT_EQ(key_pack_p2::AnnouncedCloudId(pack), 0u);
  // An annex without its hash announces nothing.
  pack.clear_spare_bytes();
  *pack.mutable_annex_1() = key_pack_p2::MakeIdentityAnnex(SeededKey(7), 2);
  EXPECT_EQ(key_pack_p2::AnnouncedCloudId(pack), std::nullopt);
}

MeetingParticipant Participant(const std::string& user, uint64_t uqid, const std::string& hwid) {
  MeetingParticipant p;
  // The id is a vector of raw bytes, so the string is copied through its iterators; an empty
  // string gives an empty id.
  p.u = MeetingUserID(std::vector<uint8_t>(user.begin(), user.end()));
  p.uqid = uqid;
  p.hwid = hwid;
  // The profile takes no part in matching, which the case with another name checks below.
  p.profile.un = "Name";
  p.profile.opt = 9;
  return p;
}

TEST(KeyPackP2, MatchesParticipantOnThreeIdentifiers) {
  const client::ParticipantKeyPackP2 pack = SamplePack();  // "\x01", 5, "h"
  MeetingParticipant other_profile = Participant("\x01", 5, "h");
  other_profile.profile.un = "Other";
  struct Case {
    const char* name;
    MeetingParticipant participant;
    bool matches;
  } cases[] = {
      {"same", Participant("\x01", 5, "h"), true},
      {"profile differs", other_profile, true},
      {"meeting user id", Participant("\x02", 5, "h"), false},
      {"uqid", Participant("\x01", 6, "h"), false},
      {"hwid", Participant("\x01", 5, "H"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_pack_p2::MatchesParticipant(pack, c.participant), c.matches);
  }
}

TEST(KeyPackP2, BuildPublishAndReadBack) {
  const signing::KeyPair device = SeededKey(7);
  const auto encryption_key = tarnik::encryption::asymmetric::PublicKey::from_bytes(
      tarnik::ByteSpan(Unhex("0103" + Rep("44", 32))));
  // The announcements are only carried along and compared by bytes in this test; no step below
  // checks these signatures.
  signing::DetachedSig sig;
  sig.fill(0x22);
  const client::DeviceKeyAnnouncement dka =
      pkps::MakeDeviceKeyAnnouncement("user", device.public_key, sig, sig, 1, 2);
  const client::EncryptionKeyAnnouncement eka =
      pkps::MakeEncryptionKeyAnnouncement(encryption_key, sig);
  const MeetingParticipant self = Participant("mu", 42, "hw");

  const client::ParticipantKeyPackP2 with_annex = key_pack_p2::MakeParticipantKeyPack(
      dka, eka, self, key_pack_p2::MakeIdentityAnnex(device, 2));
  const client::ParticipantKeyPackP2 without =
      key_pack_p2::MakeParticipantKeyPack(dka, eka, self, std::nullopt);

  // With no annex the builder leaves field 15 unset too, which is the combination that passes the
  // binding check.
  EXPECT_FALSE(without.has_annex_1());
  EXPECT_FALSE(without.has_spare_bytes());
  EXPECT_FALSE(with_annex.has_spare_fields_broken_do_not_use());
  // The pack's name does not depend on the annex.
  EXPECT_EQ(KeyPackHash(with_annex), KeyPackHash(without));

  const std::string published = with_annex.SerializeAsString();
  const client::ParticipantKeyPackP2 read = key_pack_p2::ParseParticipantKeyPack(published);
  // Parsing and writing again has to give the published bytes, so a pack can be read and passed on
  // without losing or reordering anything.
  EXPECT_EQ(read.SerializeAsString(), published);
  EXPECT_EQ(KeyPackHash(read), KeyPackHash(with_annex));
  EXPECT_TRUE(key_pack_p2::AnnexHashMatches(read));
  EXPECT_NO_THROW(key_pack_p2::VerifyIdentityAnnouncement(read, device.public_key));
  EXPECT_TRUE(key_pack_p2::MatchesParticipant(read, self));
  EXPECT_EQ(key_pack_p2::AnnouncedCloudId(read), 2u);
  // Generated messages have no equality operator, so the announcements are compared through their
  // serialised bytes.
  EXPECT_EQ(read.device_key_announcement().SerializeAsString(), dka.SerializeAsString());
  EXPECT_EQ(read.encryption_key_announcement().SerializeAsString(), eka.SerializeAsString());

  // Zero and empty identifiers are still set and written.
  const auto zero =
      key_pack_p2::MakeParticipantKeyPack(dka, eka, Participant("", 0, ""), std::nullopt);
  // Zero, empty text and empty bytes still count as set. Fields 3, 4 and 5 are neighbours, so
  // their pairs 1A 00, 22 00 and 28 00 must stand side by side in the output.
  EXPECT_TRUE(zero.has_uqid() && zero.has_hwid() && zero.has_meeting_user_id());
  EXPECT_NE(Wire(zero).find("1a00"
                            "2200"
                            "2800"),
            std::string::npos);
}

TEST(KeyPackP2, MalformedPacksAreRefused) {
  // In order: a tag without a length, a length of 5 with one byte left, a tag of zero, an annex
  // whose own text claims 5 bytes with none left, and 2C, which is field 5 with the wire type that
  // ends a group never opened.
  for (const char* hex : {"0a", "0a 05 0a", "00", "32 02 0a 05", "2c"}) {
    SCOPED_TRACE(hex);
    try {
      key_pack_p2::ParseParticipantKeyPack(Unhex(hex));
      ADD_FAILURE() << "parsed";
    } catch (const ProtobufParseException& e) {
      // Code and text are the same for all five inputs: the exception says which message type
      // failed and not what was wrong with the bytes.
      EXPECT_EQ(e.code(), 6001);
      EXPECT_EQ(e.message(), "parsing message error: client.ParticipantKeyPackP2");
    }
  }
}

}  // namespace
}  // namespace halcyx
