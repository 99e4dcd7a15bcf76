#include "protocol/phone_binding/phone_binding.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "protocol/dizu/dizu.h"
#include "protocol/types_test_util.h"
#include "tarnik/cpp/constants.h"
#include "tarnik/cpp/crypto_exception.h"
#include "tarnik/cpp/symmetric.h"

namespace halcyx {
namespace {

using types_test::Compact;
using types_test::CryptoCode;
using types_test::ExpectDizu;
using types_test::FixedKey;
using types_test::KeyOf;
using types_test::Rep;
using types_test::SigBytes;
using types_test::SigOf;
using types_test::Unhex;
using types_test::Wire;
namespace pb = phone_binding;
namespace signing = tarnik::signing;
using halcyxd::v1::PhoneCallBindingRequestDIZU;
using halcyxd::v1::SignKeyForPhoneCallRequest;
using halcyxd::v1::SignKeyForPhoneCallResponse;

// {1: {3: {1: key}}, 2: {1: "u"}, 3: {1: "h"}, 4: {1: "c"}}: the key sits
// under the transport's own field number 3.
const std::string kRequestMap =
    "a4 01 a1 03 a101 5822 0101" + Rep("11", 32) + " 02 a1016175 03 a1016168 04 a1016163";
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

  PhoneCallBindingRequestDIZU empty_transport;
  empty_transport.mutable_transport();
  ExpectDizu(empty_transport, "a1 01 a0");
  EXPECT_EQ(Wire(empty_transport), "0a00");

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
  ExpectDizu(request, "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                          " 03 a3 0101 0202 0303 06 f5");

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

TEST(SignKeyForPhoneCallRequest, IncompleteVersionIsNotInitialised) {
  SignKeyForPhoneCallRequest request;
  EXPECT_TRUE(request.IsInitialized());
  request.mutable_semver()->set_major(1);
  request.mutable_semver()->set_minor(0);
  EXPECT_FALSE(request.IsInitialized());
  std::string partial;
  ASSERT_TRUE(request.SerializePartialToString(&partial));
  SignKeyForPhoneCallRequest parsed;
  EXPECT_FALSE(parsed.ParseFromString(partial));
  EXPECT_TRUE(parsed.ParsePartialFromString(partial));
}

TEST(SignKeyForPhoneCallResponse, ReaderAndHashing) {
  const std::function<void(SignKeyForPhoneCallResponse&)> drops[] = {
      [](SignKeyForPhoneCallResponse& r) { r.clear_lifespan(); },
      [](SignKeyForPhoneCallResponse& r) { r.clear_sig(); },
      [](SignKeyForPhoneCallResponse& r) { r.clear_server_key(); },
      [](SignKeyForPhoneCallResponse& r) { r.clear_other_server_keys(); },
  };
  SignKeyForPhoneCallResponse complete;
  complete.mutable_lifespan();
  complete.mutable_sig();
  complete.mutable_server_key();
  complete.mutable_other_server_keys();
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("without field " + std::to_string(i + 1));
    SignKeyForPhoneCallResponse r = complete;
    drops[i](r);
    try {
      pb::ParseSignKeyForPhoneCallResponse(Unhex(Wire(r)));
      ADD_FAILURE() << "accepted";
    } catch (const ProtobufMissingFieldException& e) {
      EXPECT_EQ(e.code(), 6002);
      EXPECT_EQ(e.message(), "some field(s) in protobuf message are empty");
    }
  }
  EXPECT_TRUE(pb::ParseSignKeyForPhoneCallResponse(Unhex(Wire(complete)))
                  .x509_certificate_chains()
                  .empty());

  // The certificate-chain map is field 5 here.
  SignKeyForPhoneCallResponse with_map;
  (*with_map.mutable_x509_certificate_chains())["k"];
  EXPECT_EQ(Wire(with_map), Compact("2a05 0a016b 1200"));

  try {
    pb::ParseSignKeyForPhoneCallResponse(Unhex("0a"));
    ADD_FAILURE() << "parsed";
  } catch (const ProtobufParseException& e) {
    EXPECT_EQ(e.message(), "parsing message error: halcyxd.v1.SignKeyForPhoneCallResponse");
  }

  for (const SignKeyForPhoneCallResponse* r : {&complete, &with_map}) {
    try {
      dizu::DizuHash(*r);
      ADD_FAILURE() << "hashed";
    } catch (const dizu::DizuDisabledException& e) {
      EXPECT_STREQ(e.what(), "DIZU disabled for message: halcyxd.v1.SignKeyForPhoneCallResponse");
    }
  }
}

TEST(PhoneCallBindingRecord, KnownAnswer) {
  const PhoneCallBindingRequestDIZU request = pb::MakeBindingRequest({KeyOf("11"), "u", "h", "c"});
  ExpectDizu(pb::MakeBinding(request, SigOf(0x5a), {1000, 2000}, KeyOf("22")),
             "a4 01 " + kRequestMap + " 02 a101 5840" + Rep("5a", 64) +
                 " 03 a2 01 a10119 03e8 02 a10119 07d0 04 a101 5822 0101" + Rep("22", 32));
}

TEST(PhoneCallBindingSignatures, RequestRoundTripAndRefusals) {
  const signing::KeyPair device = FixedKey(0x51);
  const PhoneCallBindingRequestDIZU request =
      pb::MakeBindingRequest({device.public_key, "u", "h", "c"});
  const signing::DetachedSig sig = pb::SignBindingRequest(device, request);
  EXPECT_NO_THROW(pb::VerifyBindingRequest(request, SigBytes(sig)));
  EXPECT_NO_THROW(signing::verify_hash(device.public_key,
                                       constants::kLabel1SharedServerSigPhoneCallBindingRequest,
                                       dizu::DizuHash(request), sig));

  PhoneCallBindingRequestDIZU other_call = request;
  other_call.mutable_call_session_id()->set_value("d");
  PhoneCallBindingRequestDIZU short_key = request;
  short_key.mutable_transport()->mutable_device_public_key()->mutable_value()->pop_back();
  std::string flipped = SigBytes(sig);
  flipped[63] ^= 0x80;
  struct Case {
    const char* name;
    const PhoneCallBindingRequestDIZU* request;
    std::string sig;
    int code;
  } cases[] = {
      {"one byte short", &request, SigBytes(sig).substr(1), 8},
      {"one byte long", &request, SigBytes(sig) + "x", 8},
      {"flipped byte", &request, flipped, 8},
      {"other call", &other_call, SigBytes(sig), 8},
      {"key one byte short", &short_key, SigBytes(sig), 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CryptoCode([&] { pb::VerifyBindingRequest(*c.request, c.sig); }), c.code);
  }
}

TEST(PhoneCallBindingSignatures, ServerSignatureUnderItsOwnLabel) {
  const signing::KeyPair device = FixedKey(0x52);
  const signing::KeyPair server = FixedKey(0x53);
  const PhoneCallBindingRequestDIZU request =
      pb::MakeBindingRequest({device.public_key, "u", "h", "c"});
  const signing::DetachedSig user_sig = pb::SignBindingRequest(device, request);
  const types::LifespanBounds span{1'000'000'000, 2'000'000'000};
  const tarnik::Hash32 hash =
      dizu::DizuHash(pb::MakeBinding(request, user_sig, span, server.public_key));
  const std::vector<server_keys::VerifiedServerKey> candidates = {
      {server.public_key, {0, 10'000'000'000}}};

  const std::string good =
      SigBytes(signing::sign_hash(server, constants::kLabel1SharedServerSigPhoneCallBinding, hash));
  EXPECT_EQ(pb::VerifyServerSignature(candidates, request, user_sig, span, good).key,
            server.public_key);

  // The meeting-binding label over the same hash is another statement.
  const std::string meeting_label =
      SigBytes(signing::sign_hash(server, constants::kLabel1SharedServerSigMeetingBinding, hash));
  EXPECT_EQ(CryptoCode([&] {
              pb::VerifyServerSignature(candidates, request, user_sig, span, meeting_label);
            }),
            8);
  EXPECT_EQ(CryptoCode([&] {
              pb::VerifyServerSignature(candidates, request, user_sig, span, good.substr(0, 32));
            }),
            8);
}

}  // namespace
}  // namespace halcyx
