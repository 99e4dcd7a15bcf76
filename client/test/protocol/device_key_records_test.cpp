/*
 * Fixes the canonical encodings of the records for registering a device key, revoking one and
 * certifying a CA, and checks the signature made over the registration record. The tests build a
 * record with its Make function and compare it with hand-written map entries through ExpectDizu,
 * then confirm that the matching hash function gives the hash of that same record. Edge cases
 * change one field of a fresh record to show what presence, zero values and unknown fields do to
 * the encoding. The last test signs the user, device and time with a fixed key pair and expects
 * verification to fail once any input is changed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/device_key_records/device_key_records.h"
#include "protocol/dizu/dizu.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/signing.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::KeyOf;
using types_test::Rep;
using types_test::Unhex;
using types_test::Wire;
namespace records = device_key_records;
namespace signing = tarnik::signing;

// A present-day time: 1,700,000,000 s, more than 2^32 ns, so its head is 1B.
constexpr int64_t kTime = 1'700'000'000'000'000'000;
const char* const kTimeMap = "a1 01 1b 17979cfe362a0000";

// A key wrapper as a map, {1: 34 bytes}: the head 5822, the tag bytes 01 01, then 32 copies of the
// fill byte given in hex.
std::string KeyMap(const char* fill) { return "a1 01 5822 0101" + Rep(fill, 32); }

// Holds the four entries without a map head, since the revocation record reuses them under a5 and
// a6. The first literal is made a std::string because a literal and the pointer kTimeMap can't be
// joined with +.
const std::string kPostEntries =
    std::string("01 a1016175 02 a1016164 03 ") + kTimeMap + " 04 " + KeyMap("11");

TEST(PostDeviceKeyDIZU, FourEntryMapOfWrappers) {
  const halcyxd::v1::PostDeviceKeyDIZU r =
      records::MakePostDeviceKeyRecord("u", "d", kTime, KeyOf("11"));
  // {1: {1: "u"}, 2: {1: "d"}, 3: {1: time}, 4: {1: bytes(34)}}
  ExpectDizu(r, "a4 " + kPostEntries);
  // The hash function takes loose values and the record is built separately, so equality shows
  // that both put the values into the same fields.
  const tarnik::Hash32 h = records::PostDeviceKeyHash("u", "d", kTime, KeyOf("11"));
  EXPECT_EQ(h, dizu::DizuHash(r));
  // Tags 0A 12 1A 22 in order, each wrapper length-delimited.
  EXPECT_EQ(Wire(r), Compact("0a03 0a0175 1203 0a0164 1a0a 08 8080a8b1e39fe7cb17 2224 0a22 0101" +
                             Rep("11", 32)));
}

TEST(PostDeviceKeyDIZU, TimeAndSpareFieldEdges) {
  // The negative case gives 24: a negative v is stored as -1 - v, here 4, under the head 0x20. A
  // present time of 0 keeps its key with an empty map (03 a0), whereas an absent time loses the
  // entry and lowers the head to a3. Spare bytes count only when non-empty, and 24 of them need
  // the two-byte head 58 18, as lengths up to 23 alone fit into one byte.
  struct Case {
    const char* name;
    std::function<void(halcyxd::v1::PostDeviceKeyDIZU&)> change;
    std::string encoding;
  } cases[] = {
      {"negative time",
       [](halcyxd::v1::PostDeviceKeyDIZU& r) { r.mutable_client_time()->set_unix_nanos(-5); },
       "a4 01 a1016175 02 a1016164 03 a10124 04 " + KeyMap("11")},
      {"present time of 0",
       [](halcyxd::v1::PostDeviceKeyDIZU& r) { r.mutable_client_time()->set_unix_nanos(0); },
       "a4 01 a1016175 02 a1016164 03 a0 04 " + KeyMap("11")},
      {"absent time", [](halcyxd::v1::PostDeviceKeyDIZU& r) { r.clear_client_time(); },
       "a3 01 a1016175 02 a1016164 04 " + KeyMap("11")},
      {"empty user id still present",
       [](halcyxd::v1::PostDeviceKeyDIZU& r) { r.mutable_uid()->set_value(""); },
       std::string("a4 01 a0 02 a1016164 03 ") + kTimeMap + " 04 " + KeyMap("11")},
      {"empty spare fields",
       [](halcyxd::v1::PostDeviceKeyDIZU& r) { r.mutable_spare_fields_unused(); },
       "a5 " + kPostEntries + " 0e a0"},
      {"empty spare bytes", [](halcyxd::v1::PostDeviceKeyDIZU& r) { r.set_spare_bytes(""); },
       "a4 " + kPostEntries},
      {"24 spare bytes",
       [](halcyxd::v1::PostDeviceKeyDIZU& r) { r.set_spare_bytes(std::string(24, '\x07')); },
       "a5 " + kPostEntries + " 0f 5818 " + Rep("07", 24)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    halcyxd::v1::PostDeviceKeyDIZU r =
        records::MakePostDeviceKeyRecord("u", "d", kTime, KeyOf("11"));
    c.change(r);
    ExpectDizu(r, c.encoding);
  }
}

TEST(PostDeviceKeyDIZU, UnknownFieldsDoNotChangeTheHash) {
  const halcyxd::v1::PostDeviceKeyDIZU r =
      records::MakePostDeviceKeyRecord("u", "d", kTime, KeyOf("11"));
  halcyxd::v1::PostDeviceKeyDIZU parsed;
  // Field 9 (varint) and field 5 (a number this record does not define).
  ASSERT_TRUE(parsed.ParseFromString(Unhex(Wire(r)) + Unhex("4801 2a0141")));
  // Both unknown fields are kept and written after the known ones, so the wire form grows by five
  // bytes while the hash stays the same. Number 5 means something in the revocation record, but
  // not in this one.
  EXPECT_EQ(Wire(parsed), Wire(r) + "48012a0141");
  EXPECT_EQ(dizu::DizuHash(parsed), dizu::DizuHash(r));
}

TEST(RevokeDeviceKeyDIZU, KeyToRevokeSitsBetweenKey4AndSpareFields) {
  halcyxd::v1::RevokeDeviceKeyDIZU r =
      records::MakeRevokeDeviceKeyRecord("u", "d", kTime, KeyOf("11"), KeyOf("22"));
  ExpectDizu(r, "a5 " + kPostEntries + " 05 " + KeyMap("22"));
  EXPECT_EQ(records::RevokeDeviceKeyHash("u", "d", kTime, KeyOf("11"), KeyOf("22")),
            dizu::DizuHash(r));
  // The same four values as a registration do not give its hash.
  EXPECT_NE(dizu::DizuHash(r), records::PostDeviceKeyHash("u", "d", kTime, KeyOf("11")));

  r.mutable_spare_fields_unused();
  ExpectDizu(r, "a6 " + kPostEntries + " 05 " + KeyMap("22") + " 0e a0");
  // Wire returns hex, hence the factor 2. The tail is two bytes of tag and length for field 5, its
  // 36-byte wrapper, then 72 00 for the empty field 14.
  EXPECT_EQ(Wire(r).substr(Wire(r).size() - 2 * (2 + 36 + 2)),
            Compact("2a24 0a22 0101" + Rep("22", 32) + "7200"));
}

TEST(CACertificateDIZU, LifespanAndBothKeys) {
  // The P-256 key has 67 bytes: the tag 01 05, the byte 04 and 64 bytes of fill. That is why its
  // head below is 58 43, while the device key's is 58 22.
  const auto k =
      signing::p256::PublicKey::from_bytes(tarnik::ByteSpan(Unhex("0105 04" + Rep("55", 64))));
  const halcyxd::v1::CACertificateDIZU r =
      records::MakeCACertificateRecord(1'000'000'000, 2'000'000'000, k, KeyOf("11"));
  // Start and end are wrappers inside the lifespan, so maps nest three deep. 1,000,000,000 is
  // 3b9aca00 and 2,000,000,000 is 77359400; both fit into 32 bits and take the head 1a.
  const std::string lifespan = "a2 01 a1011a3b9aca00 02 a1011a77359400";
  ExpectDizu(
      r, "a3 01 " + lifespan + " 02 a1 01 5843 0105 04" + Rep("55", 64) + " 03 " + KeyMap("11"));

  // With neither key set, their entries vanish and the head drops from a3 to a1; no empty
  // placeholders are written.
  halcyxd::v1::CACertificateDIZU only_lifespan;
  *only_lifespan.mutable_lifespan() = r.lifespan();
  ExpectDizu(only_lifespan, "a1 01 " + lifespan);
}

TEST(PostDeviceKeySignature, RoundTripAndRefusals) {
  tarnik::encryption::symmetric::SecretKey seed;
  // A fixed seed of 0, 3, 6 and so on makes the key pair the same in every run.
  for (size_t i = 0; i < seed.size(); ++i) seed.mutable_data()[i] = static_cast<uint8_t>(3 * i);
  const signing::KeyPair key = signing::generate_keypair_from_seed(seed);
  const signing::DetachedSig sig = records::SignPostDeviceKey(key, "u", "d", kTime);
  // The verifier takes the signature as a string, so the cases below can pass 63 or 65 bytes,
  // which the fixed-size DetachedSig couldn't hold.
  const std::string good(sig.begin(), sig.end());
  EXPECT_NO_THROW(records::VerifyPostDeviceKey(key.public_key, "u", "d", kTime, good));

  std::string flipped = good;
  flipped[10] ^= 0x01;
  signing::PublicKey other = key.public_key;
  // Byte 5 lies behind the two tag bytes, so the altered key keeps its type and length and differs
  // only in its value.
  other.mutable_data()[5] ^= 0x01;
  // The 65-byte case is the valid signature plus a zero byte: it must be refused, not cut down to
  // the first 64 bytes.
  struct Case {
    const char* name;
    signing::PublicKey key;
    std::string user, device;
    int64_t time;
    std::string sig;
  } cases[] = {
      {"flipped signature byte", key.public_key, "u", "d", kTime, flipped},
      {"other key", other, "u", "d", kTime, good},
      {"other user", key.public_key, "v", "d", kTime, good},
      {"other device", key.public_key, "u", "e", kTime, good},
      {"other time", key.public_key, "u", "d", kTime + 1'000'000'000, good},
      {"63 bytes", key.public_key, "u", "d", kTime, good.substr(0, 63)},
      {"65 bytes", key.public_key, "u", "d", kTime, good + '\0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      records::VerifyPostDeviceKey(c.key, c.user, c.device, c.time, c.sig);
      ADD_FAILURE() << "verified";
    } catch (const tarnik::CryptoException& e) {
      // Wrong lengths, a wrong key and changed values all end in the same error, so callers have a
      // single refusal to handle.
      EXPECT_EQ(e.error(), tarnik::TarnikError::VERIFICATION_FAILED);
    }
  }
}

}  // namespace
}  // namespace halcyx
