/*
 * Pins the exact bytes of the meeting binding messages in two forms: the protobuf wire and the map
 * encoding that is hashed. The forms differ on purpose: a scalar that is set is written to the
 * wire even when zero or empty, while the map drops it, yet a sub-message that is set stays in the
 * map as a0. SmallParty feeds MakeBindingRequest, whose result is nested in the signing request
 * and in the binding record, so kRequestMap and kRequestWire reappear inside the larger vectors
 * and must change together with SmallParty. The response tests run the other way, parsing
 * hand-written bytes and checking what is kept.
 */
#include "protocol/meeting_binding/meeting_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/dizu/dizu.h"
#include "protocol/types_test_util.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::Encoding;
using types_test::ExpectDizu;
using types_test::Hex;
using types_test::KeyOf;
using types_test::Rep;
using types_test::SigOf;
using types_test::Unhex;
using types_test::Wire;
namespace mb = meeting_binding;
using halcyxd::v1::MeetingBindingRequestDIZU;
using halcyxd::v1::SignKeyForMeetingRequest;
using halcyxd::v1::SignKeyForMeetingResponse;

// The party of the known-answer vectors: one-character texts and a fixed key.
mb::BindingParty SmallParty() { return {"u", "d", KeyOf("11"), "m", "x", "\x07"}; }

// {1: {1: "u"}, 2: {1: "d"}, 3: {1: bytes(34)}, 4: {1: "m"}, 5: {1: "x"},
//  6: {1: h'07'}}
const std::string kRequestMap = "a6 01 a1016175 02 a1016164 03 a101 5822 0101" + Rep("11", 32) +
                                " 04 a101616d 05 a1016178 06 a1014107";
// Each field is a wrapper message: 0a03 opens field 1 with 3 bytes, and 0a0175 inside it is the
// text "u". The key wrapper is 0x24 = 36 bytes, a two-byte header plus the 34-byte key. The total
// is 63 bytes, the 3f length used where this request is nested.
const std::string kRequestWire = "0a03 0a0175 1203 0a0164 1a24 0a22 0101" + Rep("11", 32) +
                                 " 2203 0a016d 2a03 0a0178 3203 0a0107";

TEST(MeetingBindingRequest, KnownAnswer) {
  const MeetingBindingRequestDIZU request = mb::MakeBindingRequest(SmallParty());
  ExpectDizu(request, kRequestMap);
  EXPECT_EQ(Wire(request), Compact(kRequestWire));
}

TEST(MeetingBindingRequest, EmptyValuesStayPresentAsEmptyMaps) {
  mb::BindingParty party;  // empty texts; the all-zero key still has 34 bytes
  const MeetingBindingRequestDIZU request = mb::MakeBindingRequest(party);
  ExpectDizu(request, "a6 01 a0 02 a0 03 a101 5822" + Rep("00", 34) + " 04 a0 05 a0 06 a0");
  // On the wire each wrapper holds its empty value, written because it is set.
  EXPECT_EQ(Wire(request), Compact("0a02 0a00 1202 0a00 1a24 0a22" + Rep("00", 34) +
                                   " 2202 0a00 2a02 0a00 3202 0a00"));
}

TEST(SignKeyForMeetingRequest, LibraryRequestKnownAnswer) {
  const SignKeyForMeetingRequest request = mb::MakeSignKeyForMeetingRequest(
      mb::MakeBindingRequest(SmallParty()), SigOf(0x5a), /*is_leader=*/false, SemVer{1, 2, 3});
  // Field 4 false is written (20 00) but not hashed; field 8 true is both.
  EXPECT_EQ(Wire(request), Compact("0a3f " + kRequestWire + " 1242 0a40" + Rep("5a", 64) +
                                   " 1a06 080110021803 2000 4001"));
  // a4 counts keys 1, 2, 3 and 8. Adding is_leader = true would make it a5, as the leader case
  // below checks.
  ExpectDizu(request, "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                          " 03 a3 0101 0202 0303 08 f5");

  // Leaving out the version argument falls back to g_semversion, so the checks compare with that
  // global instead of fixed numbers.
  const SignKeyForMeetingRequest leader = mb::MakeSignKeyForMeetingRequest(
      mb::MakeBindingRequest(SmallParty()), SigOf(0x5a), /*is_leader=*/true);
  EXPECT_TRUE(leader.is_leader());
  EXPECT_EQ(leader.semver().major(), g_semversion.major);
  EXPECT_EQ(leader.semver().minor(), g_semversion.minor);
  EXPECT_EQ(leader.semver().patch(), g_semversion.patch);
  EXPECT_EQ(Encoding(leader).substr(0, 2), "a5");  // key 4 joins the map
  EXPECT_EQ(leader.strings_6_size(), 0);
  EXPECT_FALSE(leader.has_spare_fields());
  EXPECT_FALSE(leader.has_spare_bytes());
}

// Elements of a repeated field are kept even when empty: one empty string gives the array 81 60. A
// lone scalar at its default vanishes from the map.
TEST(SignKeyForMeetingRequest, ScalarAndRepeatedEdges) {
  struct Case {
    const char* name;
    std::function<void(SignKeyForMeetingRequest&)> fill;
    const char* wire;
    const char* encoding;
  } cases[] = {
      {"empty", [](SignKeyForMeetingRequest&) {}, "", "a0"},
      {"one string in field 6", [](SignKeyForMeetingRequest& r) { r.add_strings_6("a"); },
       "3201 61", "a1 06 81 6161"},
      {"one empty string in field 6", [](SignKeyForMeetingRequest& r) { r.add_strings_6(""); },
       "3200", "a1 06 81 60"},
      {"leader false, flag 8 false",
       [](SignKeyForMeetingRequest& r) {
         // Setting false marks the field as present, so both tags reach the wire (2000 4000)
         // although the map stays empty.
         r.set_is_leader(false);
         r.set_flag_8(false);
       },
       "2000 4000", "a0"},
      {"empty sub-messages",
       [](SignKeyForMeetingRequest& r) {
         // Calling the mutable accessor is enough to mark a sub-message as present, with no
         // content needed.
         r.mutable_req();
         r.mutable_sig();
       },
       "0a00 1200", "a2 01 a0 02 a0"},
      {"spare fields and bytes",
       [](SignKeyForMeetingRequest& r) {
         r.mutable_spare_fields();
         r.set_spare_bytes("\x01");
       },
       "7200 7a01 01", "a2 0e a0 0f 4101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignKeyForMeetingRequest r;
    c.fill(r);
    EXPECT_EQ(Wire(r), Compact(c.wire));
    ExpectDizu(r, c.encoding);
  }
}

TEST(MeetingBindingRecords, BindingKnownAnswers) {
  const MeetingBindingRequestDIZU request = mb::MakeBindingRequest(SmallParty());
  const halcyxd::v1::MeetingBindingDIZU binding =
      mb::MakeBinding(request, SigOf(0x5a), {1000, 2000}, KeyOf("22"));
  // {1: request, 2: {1: sig}, 3: {1: {1: 1000}, 2: {1: 2000}}, 4: {1: key}}
  const std::string tail = " 02 a101 5840" + Rep("5a", 64) +
                           " 03 a2 01 a10119 03e8 02 a10119 07d0" + " 04 a101 5822 0101" +
                           Rep("22", 32);
  ExpectDizu(binding, "a4 01 " + kRequestMap + tail);
  // BindingHash takes the parts directly; it must agree with hashing the assembled record, or the
  // two ways of naming a binding would drift apart.
  EXPECT_EQ(mb::BindingHash(request, SigOf(0x5a), {1000, 2000}, KeyOf("22")),
            dizu::DizuHash(binding));

  // A start of 0 still hashes the start entry, as the empty map.
  ExpectDizu(mb::MakeBinding(request, SigOf(0x5a), {0, 2000}, KeyOf("22")),
             "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                 " 03 a2 01 a0 02 a10119 07d0 04 a101 5822 0101" + Rep("22", 32));

  halcyxd::v1::MeetingBindingSigned empty_signed;
  ExpectDizu(empty_signed, "a0");
  // An empty record is still hashed, as the SHA-256 of the single byte a0.
  EXPECT_EQ(types_test::DigestHex(empty_signed), types_test::Sha256Hex("\xa0"));
  halcyxd::v1::MeetingBindingSigned signed_binding;
  *signed_binding.mutable_binding() = binding;
  signed_binding.mutable_sig()->set_value("s");
  // The whole binding map sits under key 1 unchanged, and the one-byte signature "s" becomes 41 73
  // under key 2.
  ExpectDizu(signed_binding, "a2 01 a4 01 " + kRequestMap + tail + " 02 a1014173");
}

// Field 11 may arrive unpacked (tag 58) or packed (tag 5a) and is written back unpacked. In 5a03
// 010403 the values 1 and 3 are kept, while 4 lies outside the enum's 0 to 3 and moves to the
// unknown fields, so it comes out last as 5804. Nothing is lost, but the order can change.
TEST(SignKeyForMeetingResponse, AttestationTypesKeepOnlyEnumValues) {
  struct Case {
    const char* name;
    const char* input;
    std::vector<int> kept;
    const char* reserialised;  // known values first, then the unknown bytes
  } cases[] = {
      {"unpacked", "5801 5804 5803", {1, 3}, "5801 5803 5804"},
      {"packed", "5a03 010403", {1, 3}, "5801 5803 5804"},
      {"both forms append in order", "5802 5a02 0005", {2, 0}, "5802 5800 5805"},
      {"two-byte value", "5a02 8001", {}, "58 8001"},
      {"negative value", "58 ffffffffffffffffff01", {}, "58 ffffffffffffffffff01"},
      {"all four values", "5a04 00010203", {0, 1, 2, 3}, "5800 5801 5802 5803"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignKeyForMeetingResponse r;
    ASSERT_TRUE(r.ParseFromString(Unhex(c.input)));
    std::vector<int> kept(r.cached_idp_attestation_types().begin(),
                          r.cached_idp_attestation_types().end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(Wire(r), Compact(c.reserialised));
  }

  SignKeyForMeetingResponse r;
  ASSERT_TRUE(r.ParseFromString(Unhex("5a03 010403")));
  const CachedIDPAttestationTypes types = mb::CachedAttestationTypes(r);
  // With 1 and 3 kept, the answer is true exactly where the second flag is true; the unknown 4
  // adds no further combination.
  EXPECT_FALSE(types.IsCached(false, false));
  EXPECT_TRUE(types.IsCached(false, true));
  EXPECT_FALSE(types.IsCached(true, false));
  EXPECT_TRUE(types.IsCached(true, true));
}

TEST(SignKeyForMeetingResponse, ChainMapEntriesCarryKeyAndValue) {
  SignKeyForMeetingResponse r;
  (*r.mutable_x509_certificate_chains())[""];
  // Entry record 3A: key 0A 00 and value 12 00, written although both are empty.
  EXPECT_EQ(Wire(r), Compact("3a04 0a00 1200"));

  // Two entries under one key: the later wins.
  SignKeyForMeetingResponse parsed;
  // Each entry is 0b = 11 bytes: 4 for the key "fp" and 7 for the chain.
  ASSERT_TRUE(parsed.ParseFromString(
      Unhex("3a0b 0a026670 1205 0a03 0a0161"      // "fp" -> chain of certificate "a"
            "3a0b 0a026670 1205 0a03 0a0162")));  // "fp" -> chain of certificate "b"
  ASSERT_EQ(parsed.x509_certificate_chains().size(), 1u);
  // The first certificate being "b" shows that the later chain replaced the earlier one; a merge
  // would have left "a" in front.
  EXPECT_EQ(parsed.x509_certificate_chains().at("fp").certificates(0).pem(), "b");
}

}  // namespace
}  // namespace halcyx
