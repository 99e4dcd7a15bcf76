/*
 * Checks phone call binding messages against byte strings written out by hand, in two forms: the
 * protobuf bytes that travel and the map encoding that is hashed. One sample request, made from a
 * key of repeated 11 bytes and the ids u, h and c, is checked alone first. Its two expected
 * strings are then embedded in what the signing request and the binding record should give, so a
 * change to the request's layout shows up in several tests at once.
 */
#include "protocol/phone_binding/phone_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/types_test_util.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::ExpectDizu;
using types_test::KeyOf;
using types_test::Rep;
using types_test::SigOf;
using types_test::Unhex;
using types_test::Wire;
namespace pb = phone_binding;
using halcyxd::v1::PhoneCallBindingRequestDIZU;
using halcyxd::v1::SignKeyForPhoneCallRequest;
using halcyxd::v1::SignKeyForPhoneCallResponse;

// {1: {3: {1: key}}, 2: {1: "u"}, 3: {1: "h"}, 4: {1: "c"}}: the key sits
// under the transport's own field number 3.
const std::string kRequestMap =
    "a4 01 a1 03 a101 5822 0101" + Rep("11", 32) + " 02 a1016175 03 a1016168 04 a1016163";
// Lengths nest from the inside out: the 34 key bytes give 0x22, their tag and length make it 36
// (0x24), and one more level makes it 38 (0x26). The whole request is 55 bytes, the 0x37 in front
// of it inside a signing request.
const std::string kRequestWire =
    "0a26 1a24 0a22 0101" + Rep("11", 32) + " 1203 0a0175 1a03 0a0168 2203 0a0163";

TEST(PhoneCallBindingRequest, KnownAnswers) {
  const PhoneCallBindingRequestDIZU request = pb::MakeBindingRequest({KeyOf("11"), "u", "h", "c"});
  ExpectDizu(request, kRequestMap);
  EXPECT_EQ(Wire(request), Compact(kRequestWire));

  PhoneCallBindingRequestDIZU session_only;
  session_only.mutable_call_session_id()->set_value("c");
  ExpectDizu(session_only, "a1 04 a1 01 61 63");
  EXPECT_EQ(Wire(session_only), Compact("2203 0a0163"));

  // Presence of a submessage counts even with nothing in it: key 1 holds an empty map, where a
  // request without a transport hashes as plain a0.
  PhoneCallBindingRequestDIZU empty_transport;
  empty_transport.mutable_transport();
  ExpectDizu(empty_transport, "a1 01 a0");
  EXPECT_EQ(Wire(empty_transport), "0a00");

  // Spare values are hashed as keys 14 (0e) and 15 (0f), in ascending order within each map.
  PhoneCallBindingRequestDIZU spare;
  spare.mutable_spare_fields_unused();
  spare.mutable_transport()->mutable_spare_fields();
  spare.mutable_transport()->set_spare_bytes("z");
  ExpectDizu(spare, "a2 01 a2 0e a0 0f 417a 0e a0");
}

template <typename Message>
void ExpectEmpty(const char* name) {
  SCOPED_TRACE(name);
  const Message m;
  EXPECT_EQ(Wire(m), "");
  ExpectDizu(m, "a0");
}

TEST(PhoneCallBindingMessages, EmptyMessagesHashAsTheEmptyMap) {
  ExpectEmpty<halcyxd::v1::PhoneCallBindingRequestDIZUTransport>("transport");
  ExpectEmpty<PhoneCallBindingRequestDIZU>("request");
  ExpectEmpty<SignKeyForPhoneCallRequest>("signing request");
  ExpectEmpty<halcyxd::v1::PhoneCallBindingDIZU>("binding");
}

TEST(SignKeyForPhoneCallRequest, LibraryRequestKnownAnswer) {
  const SignKeyForPhoneCallRequest request =
      pb::MakeSignKeyForPhoneCallRequest(pb::MakeBindingRequest({KeyOf("11"), "u", "h", "c"}),
                                         SigOf(0x5a), /*flag=*/false, SemVer{1, 2, 3});
  EXPECT_EQ(Wire(request), Compact("0a37 " + kRequestWire + " 1242 0a40" + Rep("5a", 64) +
                                   " 1a06 080110021803 2000 3001"));
  // Keys 1, 2, 3 and 6 make a4. Flag 4 is false, so it is on the wire as 2000 but has no key here.
  ExpectDizu(request, "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                          " 03 a3 0101 0202 0303 06 f5");

  // A true flag 4 brings a fifth key, which turns the leading a4 into a5. With no version argument
  // the message takes g_semversion.
  const SignKeyForPhoneCallRequest flagged = pb::MakeSignKeyForPhoneCallRequest(
      pb::MakeBindingRequest({KeyOf("11"), "u", "h", "c"}), SigOf(0x5a), /*flag=*/true);
  EXPECT_TRUE(flagged.flag_4());
  EXPECT_EQ(flagged.semver().patch(), g_semversion.patch);
  EXPECT_EQ(flagged.strings_5_size(), 0);
  EXPECT_EQ(types_test::Encoding(flagged).substr(0, 2), "a5");
}

TEST(SignKeyForPhoneCallRequest, ScalarAndRepeatedEdges) {
  struct Case {
    const char* name;
    std::function<void(SignKeyForPhoneCallRequest&)> fill;
    const char* wire;
    const char* encoding;
  } cases[] = {
      {"flag 4 false is written, not hashed",
       [](SignKeyForPhoneCallRequest& r) { r.set_flag_4(false); }, "2000", "a0"},
      {"flag 6 true", [](SignKeyForPhoneCallRequest& r) { r.set_flag_6(true); }, "3001",
       "a1 06 f5"},
      {"two strings in field 5",
       [](SignKeyForPhoneCallRequest& r) {
         r.add_strings_5("a");
         r.add_strings_5("bc");
       },
       "2a01 61 2a02 6263", "a1 05 82 6161 626263"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignKeyForPhoneCallRequest r;
    c.fill(r);
    EXPECT_EQ(Wire(r), Compact(c.wire));
    ExpectDizu(r, c.encoding);
  }
}

TEST(SignKeyForPhoneCallResponse, ChainMapIsField5) {
  SignKeyForPhoneCallResponse with_map;
  (*with_map.mutable_x509_certificate_chains())["k"];
  // Indexing the map inserted "k" with an empty value, and both halves of the entry are written: 3
  // bytes for the key and 2 for the value make the 5 in 2a05.
  EXPECT_EQ(Wire(with_map), Compact("2a05 0a016b 1200"));
}

TEST(PhoneCallBindingRecord, KnownAnswer) {
  const PhoneCallBindingRequestDIZU request = pb::MakeBindingRequest({KeyOf("11"), "u", "h", "c"});
  // Each time sits in a map of its own under key 3: 1000 is 19 03e8 and 2000 is 19 07d0.
  ExpectDizu(pb::MakeBinding(request, SigOf(0x5a), {1000, 2000}, KeyOf("22")),
             "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                 " 03 a2 01 a10119 03e8 02 a10119 07d0 04 a101 5822 0101" + Rep("22", 32));
}

}  // namespace
}  // namespace halcyx
