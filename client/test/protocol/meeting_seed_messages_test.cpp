// Meeting seeds and key packs: the binding of a sealed seed to meeting,
// sender and recipient, the seed record itself, the "mkg" generation, the
// key-pack hash with its meeting-value key, and the "pkp" post.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "foundation/errors.h"
#include "protocol/client/client-types-p2.pb.h"
#include "protocol/meeting_seed/key_pack.h"
#include "protocol/meeting_seed/meeting_seed.h"
#include "protocol/meeting_seed/seed_meta.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/sealing.h"
#include "types_test_util.h"

namespace {

using halcyx::tarnik::CryptoException;
using halcyx::tarnik::Hash32;
using halcyx::tarnik::encryption::symmetric::SecretKey;
using types_test::Compact;
using types_test::Encoding;
using types_test::Hex;
using types_test::Sha256Hex;
using types_test::Unhex;

namespace ms = halcyx::meeting_seed;

// Seeds and key packs are built from small fixed values, and their wire bytes, encodings and
// hashes are compared with hand-written ones. The binding hash from meeting, sender and recipient
// is fed into a real seal and open, showing that the serialized seed comes back only under the
// same binding. Wire form and hash are checked separately because they treat empty values and
// spare fields differently. Failure handling differs too: reading a seed or a key-pack mapping
// throws on bad input, while reading a generation falls back to zero.
std::string Str(const Hash32& h) { return std::string(h.begin(), h.end()); }

halcyx::MeetingParticipant Participant(std::vector<uint8_t> id) {
  halcyx::MeetingParticipant p;
  p.u = halcyx::MeetingUserID(std::move(id));
  p.uqid = 99;  // takes no part in the binding
  p.hwid = "hw";
  return p;
}

// Only the number and the UUID are filled in; the binding tests vary these two and leave the rest
// of the description at its defaults.
halcyx::MeetingDesc Meeting(const std::string& number, const std::string& uuid) {
  halcyx::MeetingDesc m;
  m.meeting_number = number;
  m.mid = uuid;
  return m;
}

// One repeated byte fills all 32, so a seed is easy to spot in expected bytes and two seeds differ
// exactly when their fill differs.
SecretKey Seed(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return SecretKey(bytes);
}

TEST(MeetingSeedMeta, MaterialBindsMeetingSenderAndRecipient) {
  const auto meeting = Meeting("123", "uuid-1");
  const auto leader = Participant({0x01, 0x02});
  const auto newcomer = Participant({0x03});
  const client::MeetingSeedMetaMaterial material =
      halcyx::MakeMeetingSeedMetaMaterial(meeting, leader, newcomer);
  types_test::ExpectDizu(material, "a4 01 63313233 02 66757569642d31 03 420102 04 4103");
  // The hash is plain SHA-256 over the map encoding. In that encoding the number and UUID are text
  // (63 is three characters, 66 is six), while the two user ids are byte strings (42 is two bytes,
  // 41 is one).
  EXPECT_EQ(Hex(Str(halcyx::meetingSeedMetaHash(meeting, leader, newcomer))),
            Sha256Hex(Unhex(Encoding(material))));
  // Not symmetric: the seal for the newcomer is not one for the leader.
  EXPECT_NE(halcyx::meetingSeedMetaHash(meeting, leader, newcomer),
            halcyx::meetingSeedMetaHash(meeting, newcomer, leader));
  // Only the meeting user ids count: another device or uqid with the same id
  // gives the same binding.
  halcyx::MeetingParticipant same_id = Participant({0x03});
  same_id.uqid = 1;
  same_id.hwid = "other";
  EXPECT_EQ(halcyx::meetingSeedMetaHash(meeting, leader, newcomer),
            halcyx::meetingSeedMetaHash(meeting, leader, same_id));

  // Empty values are set on the wire but drop out of the hash.
  const auto empty =
      halcyx::MakeMeetingSeedMetaMaterial(Meeting("", ""), Participant({}), Participant({}));
  EXPECT_EQ(types_test::Wire(empty), Compact("0a00 1200 1a00 2200"));
  EXPECT_EQ(Encoding(empty), "a0");
  // An empty recipient removes key 4, leaving a map of three entries. The remaining keys keep
  // their numbers, so the leader's id is not mistaken for a recipient.
  const auto no_recipient = halcyx::MakeMeetingSeedMetaMaterial(meeting, leader, Participant({}));
  EXPECT_EQ(Encoding(no_recipient), Compact("a3 01 63313233 02 66757569642d31 03 420102"));
}

// The hash is the associated value of the seal: a seed sealed for one
// meeting, sender and recipient does not open as one for another.
TEST(MeetingSeedMeta, SealOpensOnlyUnderTheSameBinding) {
  const auto meeting = Meeting("123", "uuid-1");
  const auto leader = Participant({0x01});
  const auto a = Participant({0x0a});
  const auto b = Participant({0x0b});
  const SecretKey box_key = Seed(0x21);
  const ms::SeedPlaintext plaintext = ms::SerializeMeetingSeed(Seed(0x42), 5, true);
  const auto sealed = halcyx::tarnik::encryption::symmetric::encrypt_with_bound_key(
      box_key, halcyx::constants::kLabel1ClientOnlySigEncryptionKeyMeetingSeed,
      halcyx::meetingSeedMetaHash(meeting, leader, a), plaintext.span());

  struct Case {
    const char* name;
    Hash32 associated;
    bool opens;
  } cases[] = {
      {"the same binding", halcyx::meetingSeedMetaHash(meeting, leader, a), true},
      {"another recipient", halcyx::meetingSeedMetaHash(meeting, leader, b), false},
      {"sender and recipient swapped", halcyx::meetingSeedMetaHash(meeting, a, leader), false},
      {"another meeting", halcyx::meetingSeedMetaHash(Meeting("123", "uuid-2"), leader, a), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening is deferred into a lambda because some cases throw; the call then happens inside the
    // exception check. Key, label and sealed bytes are the same for all cases, so only the
    // associated hash decides the result.
    auto open = [&] {
      return halcyx::tarnik::encryption::symmetric::decrypt_with_bound_key(
          box_key, halcyx::constants::kLabel1ClientOnlySigEncryptionKeyMeetingSeed, c.associated,
          sealed);
    };
    if (c.opens) {
      const std::vector<uint8_t> opened = open();
      // The seal yields the serialized record, not the bare seed, so generation and switch flag
      // are covered by it as well.
      const ms::OpenedSeed seed = ms::ReadMeetingSeed(opened);
      EXPECT_TRUE(seed.seed == Seed(0x42));
      EXPECT_EQ(seed.generation, 5u);
      EXPECT_TRUE(seed.switch_immediately);
    } else {
      EXPECT_THROW(open(), CryptoException);
    }
  }
}

TEST(MeetingSeed, RoundTrip) {
  struct Case {
    uint32_t generation;
    bool switch_immediately;
    const char* tail;  // the wire after the seed field
  } cases[] = {{256, true, "108002 1801"}, {1, false, "1001 1800"}, {0, false, "1000 1800"}};
  // Generation 256 takes two varint bytes: 80 carries seven zero bits and a continuation mark, and
  // 02 adds 2 times 128. Zero and false are written out as 1000 and 1800 rather than omitted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation);
    const ms::SeedPlaintext plaintext =
        ms::SerializeMeetingSeed(Seed(0x55), c.generation, c.switch_immediately);
    const std::string wire(reinterpret_cast<const char*>(plaintext.span().data()),
                           plaintext.size());
    EXPECT_EQ(Hex(wire), Compact("0a20") + Hex(std::string(32, '\x55')) + Compact(c.tail));
    const ms::OpenedSeed opened = ms::ReadMeetingSeed(plaintext.span());
    EXPECT_TRUE(opened.seed == Seed(0x55));
    EXPECT_EQ(opened.generation, c.generation);
    EXPECT_EQ(opened.switch_immediately, c.switch_immediately);
  }
  // The record's own hash, as the definition gives it for generation 256.
  client::MeetingSeed m;
  const ms::SeedPlaintext p = ms::SerializeMeetingSeed(Seed(0x55), 256, true);
  // The serializer returns a buffer, not a message, so the bytes are parsed back to get something
  // to hash. A failed parse stops the test here, since the comparison below would mean nothing.
  ASSERT_TRUE(m.ParseFromArray(p.span().data(), static_cast<int>(p.size())));
  // In the hash encoding 256 is 190100, a head for a two-byte integer followed by its big-endian
  // value, unlike the varint on the wire.
  types_test::ExpectDizu(m, "a3 01 5820" + Hex(std::string(32, '\x55')) + " 02 190100 03 f5");
}

TEST(MeetingSeed, ReadRefusals) {
  struct Case {
    const char* name;
    std::string wire;
    // Wrong, empty and missing seeds share crypto code 31, which is unrelated to the 31-byte case.
    // Parse errors are the two zero cases: one declares 32 bytes but carries two, and 0c ends a
    // group that was never opened.
    int crypto_code;  // 0: a parse error
  } cases[] = {
      {"seed 31 bytes", Unhex("0a1f") + std::string(31, '\x55') + Unhex("1001"), 31},
      {"seed 33 bytes", Unhex("0a21") + std::string(33, '\x55') + Unhex("1001"), 31},
      {"seed empty", Unhex("0a00 1001"), 31},
      {"seed absent", Unhex("1001"), 31},
      {"truncated", Unhex("0a20 5555"), 0},
      {"group end", Unhex("0c"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ms::ReadMeetingSeed(c.wire);
      ADD_FAILURE() << "accepted";
    } catch (const CryptoException& e) {
      // If a malformed input reached this handler, the expected 0 would not match code 31. The
      // other handler makes the opposite check, so each case is tied to its exception type.
      EXPECT_EQ(e.code(), c.crypto_code);
      const std::string what = e.what();
      EXPECT_NE(what.find("MeetingSeed.seed"), std::string::npos) << what;
      // The error names sizes, never the bytes.
      EXPECT_EQ(what.find("5555"), std::string::npos) << what;
      // The fill byte 0x55 is the letter U, so the text is searched both for hex digits and for
      // the raw characters.
      EXPECT_EQ(what.find("UUUU"), std::string::npos) << what;
    } catch (const halcyx::ProtobufParseException& e) {
      EXPECT_EQ(c.crypto_code, 0);
      EXPECT_EQ(e.message(), "parsing message error: client.MeetingSeed");
    }
  }
}

TEST(MeetingSeed, PlaintextPrintsRedacted) {
  const ms::SeedPlaintext plaintext = ms::SerializeMeetingSeed(Seed(0x55), 1, false);
  std::ostringstream os;
  os << plaintext;
  EXPECT_EQ(os.str(), "SecretBuffer(redacted)");
  // The test framework prints values this way in its own failure messages, so the stream operator
  // has to redact there as well.
  EXPECT_EQ(::testing::PrintToString(plaintext), "SecretBuffer(redacted)");
  // Moving leaves the source empty.
  ms::SeedPlaintext moved = ms::SerializeMeetingSeed(Seed(0x55), 1, false);
  ms::SeedPlaintext target(std::move(moved));
  // The emptied source shows that the move leaves no second readable copy of the seed behind in
  // it.
  EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(target.size(), plaintext.size());
}

TEST(MeetingSeedMetadata, GenerationValue) {
  // Generation zero is written explicitly, so a posted zero can be told from an absent value on
  // the wire, although the reader returns 0 for both.
  EXPECT_EQ(Hex(ms::SerializeSeedMetadata(0)), "0800");
  EXPECT_EQ(Hex(ms::SerializeSeedMetadata(256)), "088002");
  struct Case {
    const char* name;
    std::optional<std::string> value;
    uint32_t generation;
  } cases[] = {
      {"absent", std::nullopt, 0},
      {"empty", std::string(), 0},
      {"written", ms::SerializeSeedMetadata(513), 513},
      {"with an unknown field", ms::SerializeSeedMetadata(7) + Unhex("1801"), 7},
      {"malformed", Unhex("08"), 0},
      {"not a record", std::string("garbage\xff", 8), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing here throws: a missing, empty or unparsable value counts as generation 0. A caller
    // cannot tell these apart from a real zero. An undefined field, 1801, does not disturb the
    // value 7 next to it.
    EXPECT_EQ(ms::ReadSeedGeneration(c.value), c.generation);
  }
}

client::ParticipantKeyPack FullPack() {
  client::ParticipantKeyPack pack;
  pack.mutable_device_key_announcement()->set_uid("u");
  pack.mutable_encryption_key_announcement()->set_encryption_key("k");
  pack.set_hwid("hw");
  pack.set_meeting_user_id("m");
  // The value is 2 to the power 32, one more than fits in 32 bits, so the hash encoding needs the
  // eight-byte head 1b. A smaller number would not exercise that form.
  pack.set_uqid(1ull << 32);
  return pack;
}

TEST(KeyPack, HashCoversFieldsOneToFive) {
  const client::ParticipantKeyPack pack = FullPack();
  const Hash32 hash = halcyx::KeyPackHash(pack);
  // The plain hash of the whole message agrees only while both announcements are present and no
  // spare field is set; the cases below separate the two.
  EXPECT_EQ(hash, dizu::DizuHash(pack));
  EXPECT_EQ(Hex(Str(hash)), Sha256Hex(Unhex("a5 01 a1016175 02 a101416b 03 626877 04 416d "
                                            "05 1b0000000100000000")));

  // Spare fields of the pack do not enter the pack hash.
  client::ParticipantKeyPack spare = pack;
  spare.mutable_spare_fields_broken_do_not_use()->add_bool_values(true);
  spare.set_spare_bytes("x");
  EXPECT_EQ(halcyx::KeyPackHash(spare), hash);
  EXPECT_NE(dizu::DizuHash(spare), hash);

  // Both announcements count as present even when the pack has none.
  client::ParticipantKeyPack bare;
  // Only the hardware id is set, yet the expected map has three entries, because keys 1 and 2 are
  // put in as empty maps. The unset user id and uqid drop out.
  bare.set_hwid("hw");
  EXPECT_EQ(Hex(Str(halcyx::KeyPackHash(bare))), Sha256Hex(Unhex("a3 01 a0 02 a0 03 626877")));

  // Any of the five fields changes it.
  client::ParticipantKeyPack other = pack;
  other.set_uqid(1);
  EXPECT_NE(halcyx::KeyPackHash(other), hash);
}

// The pack in use carries an annex; its hash is the one of the older form
// with the same five fields, whatever the annex holds.
TEST(KeyPack, PackInUseSharesTheHashOfTheOlderForm) {
  const client::ParticipantKeyPack older = FullPack();
  client::ParticipantKeyPackP2 pack;
  *pack.mutable_device_key_announcement() = older.device_key_announcement();
  *pack.mutable_encryption_key_announcement() = older.encryption_key_announcement();
  pack.set_hwid(older.hwid());
  pack.set_meeting_user_id(older.meeting_user_id());
  pack.set_uqid(older.uqid());
  // Before the annex is added the two types hash alike even by the general function, since the
  // shared fields have the same numbers and kinds.
  EXPECT_EQ(dizu::DizuHash(pack), dizu::DizuHash(older));
  pack.mutable_annex_1()->set_text_1("t");
  pack.set_spare_bytes(std::string(32, '\x01'));
  // The annex and spare bytes change the general hash but not this one. Packs must therefore be
  // compared through this function for both forms to agree.
  EXPECT_EQ(halcyx::KeyPackHash(pack), halcyx::KeyPackHash(older));
  EXPECT_NE(dizu::DizuHash(pack), dizu::DizuHash(older));
}

TEST(KeyPack, MeetingValueKeyIsTwentyHexDigits) {
  Hash32 zeros{};
  EXPECT_EQ(halcyx::pkpHashToMeetingValueKey(zeros), "00000000000000000000");
  Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<uint8_t>(i);
  h[0] = 0xab;
  h[1] = 0xcd;
  const std::string key = halcyx::pkpHashToMeetingValueKey(h);
  // Twenty digits are the first 10 of the 32 hash bytes. Hashes that differ only from byte 10
  // onward give the same key, so the key alone does not identify a pack.
  EXPECT_EQ(key, Hex(Str(h)).substr(0, 20));
  EXPECT_EQ(key.substr(0, 4), "abcd");
}

TEST(KeyPack, MappingRoundTripAndRefusals) {
  Hash32 h;
  h.fill(0x9c);
  const client::ParticipantKeyPackMapping mapping = ms::MakeKeyPackMapping(h);
  EXPECT_EQ(Hex(mapping.SerializeAsString()), "0a20" + Hex(Str(h)));
  types_test::ExpectDizu(mapping, "a1 01 5820" + Hex(Str(h)));
  EXPECT_EQ(ms::ReadKeyPackMapping(mapping.SerializeAsString()), h);

  // A zero size is sent as a present but empty field and is refused like the others. The length
  // error is an internal error with code 1, not a crypto exception as for a seed.
  for (size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    client::ParticipantKeyPackMapping bad;
    bad.set_pkp_hash(std::string(size, '\x9c'));
    try {
      ms::ReadKeyPackMapping(bad.SerializeAsString());
      ADD_FAILURE() << "accepted";
    } catch (const halcyx::InternalError& e) {
      EXPECT_EQ(e.code(), 1);
      EXPECT_EQ(e.message(), "protoBytesToHash: unexpected input length " + std::to_string(size) +
                                 " expected: 32");
    }
  }
  try {
    // The header declares 33 bytes but one follows, so parsing fails first and the length check is
    // never reached.
    ms::ReadKeyPackMapping(Unhex("0a21 9c"));
    ADD_FAILURE() << "parsed";
  } catch (const halcyx::ProtobufParseException& e) {
    EXPECT_EQ(e.message(), "parsing message error: client.ParticipantKeyPackMapping");
  }
}

}  // namespace
