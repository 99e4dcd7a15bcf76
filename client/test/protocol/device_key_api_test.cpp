/*
 * Checks the requests that register a device key, fetch a key-wrapping key and revoke a device key
 * against bytes written out by hand. Known answers come in pairs: Wire gives the protobuf bytes
 * and ExpectDizu the canonical map that gets hashed, and the two part ways where a field is
 * present but false or empty. The signing tests build a request with
 * MakeSignedPostDeviceKeyRequest, alter it and pass it to VerifyPostDeviceKeyRequest, which shows
 * which fields the signature binds. The reply tests feed hand-made bodies to ParseKeyWrappingKey
 * and tell its failures apart by exception type and code. The shared constants hold fields 1 to 4,
 * so a test adds its own map head and later fields.
 */
#include "protocol/device_key_api/device_key_api.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "foundation/errors.h"
#include "protocol/device_key_records/device_key_records.h"
#include "protocol/dizu/dizu.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::CryptoCode;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::FixedKey;
using types_test::Hex;
using types_test::KeyOf;
using types_test::Rep;
using types_test::SigOf;
using types_test::Unhex;
using types_test::Wire;
namespace api = device_key_api;
namespace signing = tarnik::signing;
using halcyxd::v1::PostDeviceKeyRequest;
using tarnik::encryption::symmetric::SecretKey;

// Fills all 32 bytes with one value, so the expected hex can be written as Rep("33", 32) for
// KwkOf(0x33).
SecretKey KwkOf(uint8_t fill) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(fill);
  return SecretKey(bytes);
}

const api::Device kDevice{"u", "d"};
constexpr int64_t kTime = 1000;  // {1: 1000} is a1 01 19 03e8

// Fields 1 to 4 as protobuf: user, device, time and device key, each a wrapper message with its
// value in field 1. The time 1000 is the varint e8 07 (104 + 7 * 128). The key wrapper is 0x24 =
// 36 bytes long: two for its inner tag and length, then the 34-byte key, which is 01 01 followed
// by 32 fill bytes.
const std::string kCommonWire =
    "0a03 0a0175 1203 0a0164 1a03 08e807 2224 0a22 0101" + Rep("11", 32);
// The same four fields as canonical map entries. The map head is left out because it counts the
// entries of the whole message: a test puts a5, a7 or a9 in front, depending on how many fields
// follow. 5822 is the head of a 34-byte string.
const std::string kCommonMap =
    "01 a1016175 02 a1016164 03 a1011903e8 04 a101 5822 0101" + Rep("11", 32);

TEST(PostDeviceKeyRequest, LibraryRequestKnownAnswers) {
  const api::PostRequest plain_request = api::MakePostDeviceKeyRequest(
      kDevice, kTime, KeyOf("11"), SigOf(0x5a), KwkOf(0x33), "", api::PostOptions());
  const PostDeviceKeyRequest& plain = plain_request.message();
  // Field 5 true (28 01), the signature (32 42 0A 40), the key-wrapping key
  // (3A 22 0A 20), no token, and both options written as 0 (48 00, 50 00)
  // though absent from the hash.
  EXPECT_EQ(Wire(plain), Compact(kCommonWire + " 2801 3242 0a40" + Rep("5a", 64) + " 3a22 0a20" +
                                 Rep("33", 32) + " 4800 5000"));
  // Seven entries: the four common ones plus 5, 6 and 7. The two false options take up four bytes
  // on the wire but add no entry here, and the empty token is left out of both forms.
  ExpectDizu(plain, "a7 " + kCommonMap + " 05 f5 06 a101 5840" + Rep("5a", 64) + " 07 a101 5820" +
                        Rep("33", 32));

  api::PostOptions ephemeral;
  ephemeral.is_ephemeral = true;
  const api::PostRequest with_token_request = api::MakePostDeviceKeyRequest(
      kDevice, kTime, KeyOf("11"), SigOf(0x5a), KwkOf(0x33), "t", ephemeral);
  const PostDeviceKeyRequest& with_token = with_token_request.message();
  // A non-empty token adds field 8 (42 03, holding 0a 01 74), and the ephemeral option turns 48 00
  // into 48 01. The anonymous option stays false and is still written as 50 00.
  EXPECT_EQ(Wire(with_token), Compact(kCommonWire + " 2801 3242 0a40" + Rep("5a", 64) +
                                      " 3a22 0a20" + Rep("33", 32) + " 4203 0a0174 4801 5000"));
  // Nine entries: keys 8 and 9 join the seven above, while the false option 10 stays out of the
  // hash.
  ExpectDizu(with_token, "a9 " + kCommonMap + " 05 f5 06 a101 5840" + Rep("5a", 64) +
                             " 07 a101 5820" + Rep("33", 32) + " 08 a1016174 09 f5");

  // Every field present and every flag true: twelve entries, head AC.
  PostDeviceKeyRequest all = with_token;
  all.set_is_anonymous(true);
  all.mutable_spare_fields();
  all.set_spare_bytes("z");
  EXPECT_EQ(Encoding(all).substr(0, 2), "ac");
  // The last 18 hex digits are nine bytes, so this pins the tail of the map: keys 9, 10, 14 and 15
  // in ascending order, with the empty spare message as a0 and "z" as 41 7a.
  EXPECT_EQ(Encoding(all).substr(Encoding(all).size() - 18), Compact("09 f5 0a f5 0e a0 0f 417a"));
}

// The registration carries the key-wrapping key: it leaves only in a wiping
// buffer, and a moved-from request holds nothing.
TEST(PostDeviceKeyRequest, KeyWrappingKeyStaysInWipingHolders) {
  api::PostRequest request = api::MakePostDeviceKeyRequest(kDevice, kTime, KeyOf("11"), SigOf(0x5a),
                                                           KwkOf(0x33), "", api::PostOptions());
  // The body comes back in a SecretBuffer, and comparing its hex with the message's own wire form
  // shows that Serialize neither drops nor adds bytes.
  const tarnik::SecretBuffer body = request.Serialize();
  EXPECT_EQ(Hex(std::string(body.view())), Wire(request.message()));

  api::PostRequest moved(std::move(request));
  EXPECT_EQ(moved.message().kwk().value(), std::string(32, '\x33'));
  EXPECT_FALSE(request.message().has_kwk());  // NOLINT(bugprone-use-after-move): what is left
  // The target of the assignment already holds a different key (0x44), so the check after it
  // proves that the old key was replaced and not kept or merged.
  api::PostRequest assigned = api::MakePostDeviceKeyRequest(
      kDevice, kTime, KeyOf("11"), SigOf(0x5a), KwkOf(0x44), "", api::PostOptions());
  assigned = std::move(moved);
  EXPECT_EQ(assigned.message().kwk().value(), std::string(32, '\x33'));
  // A size of 0 means that every field is gone from the source, not just the key-wrapping key.
  EXPECT_EQ(moved.message().ByteSizeLong(), 0u);  // NOLINT(bugprone-use-after-move)
  // Checked at compile time: a copy constructor would allow a second holder of the key-wrapping
  // key to appear unnoticed.
  static_assert(!std::is_copy_constructible_v<api::PostRequest>);
}

// Unlike the registration, which leaves out an empty token, these two requests carry the token
// wrapper even when the token is "".
TEST(KeyWrappingKeyAndRevocationRequests, TokenFieldIsPresentWhenEmpty) {
  const halcyxd::v1::GetKeyWrappingKeyRequest get = api::MakeGetKeyWrappingKeyRequest(kDevice, "");
  // Field 3 is 1a 02 0a 00: the wrapper is present and its empty value is written explicitly. In
  // the hash the empty value disappears but the wrapper stays, which gives 03 a0.
  EXPECT_EQ(Wire(get), Compact("0a03 0a0175 1203 0a0164 1a02 0a00"));
  ExpectDizu(get, "a3 01 a1016175 02 a1016164 03 a0");
  ExpectDizu(api::MakeGetKeyWrappingKeyRequest(kDevice, "tok"),
             "a3 01 a1016175 02 a1016164 03 a101 63746f6b");

  const halcyxd::v1::RevokeDeviceKeyRequest revoke =
      api::MakeRevokeDeviceKeyRequest(kDevice, kTime, KeyOf("11"), KeyOf("22"), SigOf(0x5a), "");
  // Field 5 is the key to revoke, field 6 the signature and field 7 the token. The order of the
  // two KeyOf arguments matters: 11 is the device key in field 4, 22 the key being revoked.
  EXPECT_EQ(Wire(revoke), Compact(kCommonWire + " 2a24 0a22 0101" + Rep("22", 32) + " 3242 0a40" +
                                  Rep("5a", 64) + " 3a02 0a00"));
  ExpectDizu(revoke, "a7 " + kCommonMap + " 05 a101 5822 0101" + Rep("22", 32) + " 06 a101 5840" +
                         Rep("5a", 64) + " 07 a0");
}

TEST(DeviceKeyResponses, UnknownFieldsOnlyRoundTripAndHashEmpty) {
  // Field 3 as a varint and field 23 as bytes: defined by none of the three.
  const std::string unknown = Unhex("1805 ba0101 61");
  // The input uses numbers that these types don't define, so parsing must succeed, keep the bytes
  // for writing back, and leave the hash at that of an empty message (a0).
  halcyxd::v1::PostDeviceKeyResponse post;
  halcyxd::v1::GetKeyWrappingKeyResponse get;
  halcyxd::v1::RevokeDeviceKeyResponse revoke;
  ASSERT_TRUE(post.ParseFromString(unknown));
  ASSERT_TRUE(get.ParseFromString(unknown));
  ASSERT_TRUE(revoke.ParseFromString(unknown));
  EXPECT_EQ(Unhex(Wire(post)), unknown);
  EXPECT_EQ(Unhex(Wire(get)), unknown);
  EXPECT_EQ(Unhex(Wire(revoke)), unknown);
  ExpectDizu(post, "a0");
  ExpectDizu(get, "a0");
  ExpectDizu(revoke, "a0");

  // The counterpart with known fields: a present but empty key wrapper and spare message each add
  // an entry (01 a0 and 0e a0), while empty spare bytes add none, hence the head a2.
  halcyxd::v1::GetKeyWrappingKeyResponse spare;
  spare.mutable_kwk();
  spare.mutable_spare_fields();
  spare.set_spare_bytes("");
  ExpectDizu(spare, "a2 01 a0 0e a0");
}

TEST(KeyWrappingKeyReply, OnlyAPresentKeyOfExactly32BytesIsAccepted) {
  const std::string key(32, '\x7e');
  halcyxd::v1::GetKeyWrappingKeyResponse good;
  good.mutable_kwk()->set_value(key);
  // The key is read both from a message already parsed and from its wire bytes, and the two paths
  // must give the same key.
  const SecretKey read = api::ReadKeyWrappingKey(good);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(read.data()), read.size()), key);
  EXPECT_EQ(api::ParseKeyWrappingKey(Unhex(Wire(good))), read);

  // Presence is checked before size. With no body, or with field 1 sent as a varint (08 01, which
  // the parser sets aside as unknown), there is no kwk and a ClientException results. Once the
  // wrapper is present, even as 0a 00, the value goes to the size check and a CryptoException
  // results. The lengths nest: for 31 bytes the outer 0x21 = 33 is the inner tag and length plus
  // 0x1f = 31.
  struct Case {
    const char* name;
    std::string wire;   // the reply body
    bool client_error;  // true: "empty kwk"; false: the size check
  } cases[] = {
      {"no field 1", "", true},
      {"field 1 with another wire type", Unhex("0801"), true},
      {"present but empty", Unhex("0a00"), false},
      {"present, empty value", Unhex("0a02 0a00"), false},
      {"31 bytes", Unhex("0a21 0a1f" + Rep("51", 31)), false},
      {"33 bytes", Unhex("0a23 0a21" + Rep("51", 33)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      api::ParseKeyWrappingKey(c.wire);
      ADD_FAILURE() << "accepted";
    } catch (const ClientException& e) {
      EXPECT_TRUE(c.client_error);
      EXPECT_EQ(e.code(), 2);
      EXPECT_EQ(e.reason(), 112);
      EXPECT_EQ(e.message(), "GetKeyWrappingKey: empty kwk");
    } catch (const tarnik::CryptoException& e) {
      EXPECT_FALSE(c.client_error);
      EXPECT_EQ(e.code(), 31);
      const std::string text = e.what();
      EXPECT_NE(text.find("from_string: SecretKey k"), std::string::npos) << text;
      // Sizes only: none of the key's bytes reach the text.
      EXPECT_EQ(text.find("QQ"), std::string::npos);
    }
  }

  try {
    // The outer length promises five bytes but only two follow, so the protobuf parse itself
    // fails. That is reported as a third exception type, apart from a missing or wrong-sized key.
    api::ParseKeyWrappingKey(Unhex("0a05 0a03"));
    ADD_FAILURE() << "parsed";
  } catch (const ProtobufParseException& e) {
    EXPECT_EQ(e.code(), 6001);
    EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.GetKeyWrappingKeyResponse");
  }
}

TEST(PostDeviceKeySignature, RoundTripWithTheRegistrationRecord) {
  const signing::KeyPair key = FixedKey(0x61);
  // Zero and negative times take different paths in the encoding: 0 leaves an empty time wrapper
  // (a0) and -1 uses the negative-integer head. Signing and verifying have to agree on both.
  for (const int64_t time : {kTime, int64_t{0}, int64_t{-1}}) {
    SCOPED_TRACE(time);
    const api::PostRequest post = api::MakeSignedPostDeviceKeyRequest(
        kDevice, time, key, KwkOf(0x33), "tok", api::PostOptions());
    const PostDeviceKeyRequest& request = post.message();
    EXPECT_NO_THROW(api::VerifyPostDeviceKeyRequest(request));
    // The signature covers the registration record, not the request.
    const tarnik::Hash32 record_hash =
        device_key_records::PostDeviceKeyHash("u", "d", time, key.public_key);
    // Verifies without the request API, using the record hash and the label directly, so an error
    // made alike in signing and in VerifyPostDeviceKeyRequest would still be noticed.
    EXPECT_NO_THROW(signing::verify_hash(key.public_key,
                                         constants::kLabel1SharedClientSigPostDeviceKey,
                                         record_hash, tarnik::ByteSpan(request.sig().value())));
    // The request carries the key in its full 34-byte form, including the two leading tag bytes,
    // not just the 32 bytes after them.
    EXPECT_EQ(request.device_key().value(),
              std::string(reinterpret_cast<const char*>(key.public_key.data()), 34));
  }
}

// Each case changes one aspect of a validly signed request. Code 8 is a signature that doesn't
// match or has the wrong length. The key is decoded as well, so a short key gives 31, the same
// code as a key-wrapping key of the wrong size, and a changed tag byte gives 24. Code 0 marks
// fields outside the signed record, which holds only user, device, time and device key.
TEST(PostDeviceKeySignature, WhatTheSignatureCovers) {
  const signing::KeyPair key = FixedKey(0x62);
  const api::PostRequest post =
      api::MakeSignedPostDeviceKeyRequest(kDevice, kTime, key, KwkOf(0x33), "", api::PostOptions());
  const PostDeviceKeyRequest& signed_request = post.message();
  const std::string other_key(reinterpret_cast<const char*>(FixedKey(0x63).public_key.data()), 34);
  struct Case {
    const char* name;
    std::function<void(PostDeviceKeyRequest&)> change;
    int code;  // 0: still verifies
  } cases[] = {
      {"signature one byte short",
       [](PostDeviceKeyRequest& r) { r.mutable_sig()->mutable_value()->pop_back(); }, 8},
      {"signature one byte long",
       [](PostDeviceKeyRequest& r) { r.mutable_sig()->mutable_value()->push_back('\0'); }, 8},
      {"signature absent", [](PostDeviceKeyRequest& r) { r.clear_sig(); }, 8},
      {"flipped signature byte",
       [](PostDeviceKeyRequest& r) { (*r.mutable_sig()->mutable_value())[5] ^= 1; }, 8},
      {"other user", [](PostDeviceKeyRequest& r) { r.mutable_uid()->set_value("v"); }, 8},
      {"other device", [](PostDeviceKeyRequest& r) { r.mutable_device_id()->set_value("e"); }, 8},
      {"other time",
       [](PostDeviceKeyRequest& r) { r.mutable_client_time()->set_unix_nanos(kTime + 1); }, 8},
      {"time absent", [](PostDeviceKeyRequest& r) { r.clear_client_time(); }, 8},
      {"other key", [&](PostDeviceKeyRequest& r) { r.mutable_device_key()->set_value(other_key); },
       8},
      {"key one byte short",
       [](PostDeviceKeyRequest& r) { r.mutable_device_key()->mutable_value()->pop_back(); }, 31},
      {"key tagged as X25519",
       [](PostDeviceKeyRequest& r) { (*r.mutable_device_key()->mutable_value())[1] = 3; }, 24},
      {"flag 5 false", [](PostDeviceKeyRequest& r) { r.set_flag_5(false); }, 0},
      {"other key-wrapping key",
       [](PostDeviceKeyRequest& r) { r.mutable_kwk()->set_value(std::string(32, 'k')); }, 0},
      {"token added", [](PostDeviceKeyRequest& r) { r.mutable_access_token()->set_value("t"); }, 0},
      {"options flipped",
       [](PostDeviceKeyRequest& r) {
         r.set_is_ephemeral(true);
         r.set_is_anonymous(true);
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the changes from adding up, so a result can be blamed on
    // the one named change.
    PostDeviceKeyRequest r = signed_request;
    c.change(r);
    EXPECT_EQ(CryptoCode([&] { api::VerifyPostDeviceKeyRequest(r); }), c.code);
  }
}

TEST(RevocationHash, CoversTheFirstFiveFieldsAsTheyStand) {
  const halcyxd::v1::RevokeDeviceKeyRequest request =
      api::MakeRevokeDeviceKeyRequest(kDevice, kTime, KeyOf("11"), KeyOf("22"), SigOf(0x5a), "t");
  // Written out by hand as a map of fields 1 to 5 only. The request's signature and token, fields
  // 6 and 7, are missing, so the head is a5 and not a7.
  const std::string record = "a5 " + kCommonMap + " 05 a101 5822 0101" + Rep("22", 32);
  const tarnik::Hash32 hash = api::RevocationHash(request);
  EXPECT_EQ(Hex(std::string(hash.begin(), hash.end())), types_test::Sha256Hex(Unhex(record)));
  EXPECT_EQ(hash,
            device_key_records::RevokeDeviceKeyHash("u", "d", kTime, KeyOf("11"), KeyOf("22")));

  // Neither the signature nor the token enters it; an absent field stays out.
  halcyxd::v1::RevokeDeviceKeyRequest changed = request;
  // The signature is replaced by five characters, not a well-formed 64 bytes. The hash doesn't
  // look at the field, so neither its value nor its length matters.
  changed.mutable_sig()->set_value("other");
  changed.mutable_accesstoken()->set_value("other");
  EXPECT_EQ(api::RevocationHash(changed), hash);
  changed.clear_uid();
  const tarnik::Hash32 without_uid = api::RevocationHash(changed);
  // The expected record is the old one with its head and first entry cut off and the head a4 put
  // in front. The other entries keep their keys 2 to 5: removing a field doesn't renumber the
  // rest.
  EXPECT_EQ(
      Hex(std::string(without_uid.begin(), without_uid.end())),
      types_test::Sha256Hex(Unhex("a4" + record.substr(std::string("a5 01 a1016175").size()))));
}

}  // namespace
}  // namespace halcyx
