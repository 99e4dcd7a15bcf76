/*
 * Checks the records whose DIZU hash feeds the meeting cryptography. The session-key record is
 * built from two meeting strings, a user id and a sender discriminator; the SHA-256 of its
 * encoding is the salt from which FrameKey derives a key out of a meeting key. The tests pin the
 * encoding byte by byte, then the salt, then the separation of the derived keys. Two further
 * messages cover a plain hash of byte strings and a type that refuses hashing.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/client/hxcrypto.pb.h"
#include "protocol/dizu/dizu.h"
#include "protocol/pkps/session_key.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Unhex;
using types_test::Wire;
namespace symmetric = tarnik::encryption::symmetric;

const std::string kMeetingId = "123";
const std::string kMeetingUuid = "abc=";
// Four raw bytes, not text, which is why the encodings below show it as 44 01020304.
const std::string kUserId = Unhex("01020304");

TEST(SessionKeyDIZU, WorkedExampleNothingPresentIsTheEmptyMap) {
  // All four fields set to empty strings and 0: every has-bit is on, so the
  // wire shows them, but the hash sees none.
  const client::SessionKeyDIZU m = pkps::MakeSessionKeyDIZU({}, {}, {}, 0);
  EXPECT_TRUE(m.has_meeting_id() && m.has_meeting_uuid() && m.has_meeting_user_id() &&
              m.has_sender_discriminator());
  // Tags 0a, 12, 1a and 20 are fields 1 to 4, each followed by a zero length or a zero value.
  EXPECT_EQ(Wire(m), "0a0012001a002000");
  ExpectDizu(m, "a0");
  EXPECT_EQ(types_test::DigestHex(m), types_test::Sha256Hex(Unhex("a0")));
}

TEST(SessionKeyDIZU, KnownAnswers) {
  // Lengths and integers up to 23 fit in the CBOR head byte, so 7 is just 07. From 24 on an extra
  // byte is needed: the 24-byte id starts 58 18 and the discriminator 24 becomes 18 18. The
  // largest 32-bit value takes 1a and four bytes. Zero and empty values lower the count in the map
  // head, as a4 becoming a3 shows.
  struct Case {
    const char* name;
    std::string info_1, info_2, user_id;
    uint32_t discriminator;
    const char* encoding;
  } cases[] = {
      // The meeting strings are byte strings (major type 2), not text.
      {"all four", kMeetingId, kMeetingUuid, kUserId, 7,
       "a4 01 43313233 02 44 6162633d 03 4401020304 04 07"},
      {"discriminator 0", kMeetingId, kMeetingUuid, kUserId, 0,
       "a3 01 43313233 02 44 6162633d 03 4401020304"},
      {"empty second string", kMeetingId, "", kUserId, 7, "a3 01 43313233 03 4401020304 04 07"},
      {"largest discriminator", kMeetingId, kMeetingUuid, kUserId, 0xFFFFFFFF,
       "a4 01 43313233 02 44 6162633d 03 4401020304 04 1affffffff"},
      {"24-byte user id", "", "", std::string(24, 'x'), 24,
       "a2 03 5818 787878787878787878787878787878787878787878787878 04 1818"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const client::SessionKeyDIZU m =
        pkps::MakeSessionKeyDIZU(tarnik::ByteSpan(c.info_1), tarnik::ByteSpan(c.info_2),
                                 tarnik::ByteSpan(c.user_id), c.discriminator);
    ExpectDizu(m, c.encoding);
    // The salt is computed from the same four inputs by its own function, and must equal the
    // SHA-256 of the expected encoding. A change to the encoding would therefore change the
    // derived keys too.
    const tarnik::Hash32 salt =
        pkps::SessionKeySalt(tarnik::ByteSpan(c.info_1), tarnik::ByteSpan(c.info_2),
                             tarnik::ByteSpan(c.user_id), c.discriminator);
    EXPECT_EQ(types_test::Hex(std::string(salt.begin(), salt.end())),
              types_test::Sha256Hex(Unhex(c.encoding)));
  }
}

TEST(SessionKeyDIZU, SpareFieldsEnterTheHashWhenSet) {
  client::SessionKeyDIZU m = pkps::MakeSessionKeyDIZU({}, {}, {}, 1);
  // Touching the sub-message is enough to make it present, so it adds 0e a0 although it is empty.
  m.mutable_spare_fields_broken_do_not_use();
  m.set_spare_bytes("z");
  ExpectDizu(m, "a3 0401 0ea0 0f417a");
}

// FrameKey derives as the media crypto does: the salt is the record's hash,
// the key the generation's meeting key, the label the session-key label.
symmetric::SecretKey FrameKey(const std::string& info_1, const std::string& info_2,
                              const std::string& user_id, uint32_t discriminator) {
  // A fixed key of A0, A1, A2 and so on, the same for each call, so that a difference between two
  // results can come only from the salt.
  symmetric::SecretKey meeting_key;
  for (size_t i = 0; i < meeting_key.size(); ++i) {
    meeting_key.mutable_data()[i] = static_cast<uint8_t>(0xA0 + i);
  }
  return symmetric::derive_key(
      meeting_key, constants::kLabel1ClientOnlyKDFKeySessionKey,
      pkps::SessionKeySalt(tarnik::ByteSpan(info_1), tarnik::ByteSpan(info_2),
                           tarnik::ByteSpan(user_id), discriminator));
}

TEST(SessionKeyDIZU, FrameKeysSeparateSendersAndMeetings) {
  const symmetric::SecretKey base = FrameKey(kMeetingId, kMeetingUuid, kUserId, 7);
  // The derivation is deterministic. Without this check the inequalities below would also hold for
  // a function that returned random keys.
  EXPECT_EQ(FrameKey(kMeetingId, kMeetingUuid, kUserId, 7), base);

  // Each case departs from the base in one respect. Swapping the strings matters because each is
  // hashed under its own field number, and a zero discriminator or empty string still changes the
  // key because its pair leaves the map.
  struct Case {
    const char* name;
    symmetric::SecretKey key;
  } cases[] = {
      {"other discriminator", FrameKey(kMeetingId, kMeetingUuid, kUserId, 8)},
      {"discriminator 0", FrameKey(kMeetingId, kMeetingUuid, kUserId, 0)},
      {"other user, same discriminator", FrameKey(kMeetingId, kMeetingUuid, Unhex("01020305"), 7)},
      {"strings swapped", FrameKey(kMeetingUuid, kMeetingId, kUserId, 7)},
      {"empty second string", FrameKey(kMeetingId, "", kUserId, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(c.key, base);
  }
}

TEST(MeshMeetingSenderSignatureDIZU, HashesItsFourByteStrings) {
  client::MeshMeetingSenderSignatureDIZU m;
  m.set_data_1("a");
  // Set but empty, so it appears as 12 00 on the wire and not in the hash. Field 3 is never set
  // and appears in neither.
  m.set_data_2("");
  m.set_data_4("bc");
  m.mutable_spare_fields_unused();
  EXPECT_EQ(Wire(m), Compact("0a0161 1200 22026263 7200"));
  ExpectDizu(m, "a3 01 4161 04 426263 0e a0");
}

TEST(MeetingCryptoState, HashingIsRefusedWithItsTypeName) {
  client::MeetingCryptoState m;
  m.set_number_1(1);
  m.set_data_2("x");
  std::string captured;
  dizu::DizuHasher h;
  h.CaptureInto(&captured);
  try {
    m.DizuHashInner(h);
    ADD_FAILURE() << "hashed a disabled type";
  } catch (const dizu::DizuDisabledException& e) {
    EXPECT_STREQ(e.what(), "DIZU disabled for message: client.MeetingCryptoState");
  }
  // Flush before looking at the capture, or bytes still held in the hasher's buffer would be
  // missed.
  h.Final();
  EXPECT_TRUE(captured.empty());
  // It still travels like any message.
  EXPECT_EQ(Wire(m),
            "08011201"
            "78");
}

}  // namespace
}  // namespace halcyx
